/*
 * Builds safetensors files in memory: an 8-byte little-endian header length, a JSON header, then
 * the tensor bytes. Adding a tensor appends its bytes to one buffer and records a JSON entry with
 * their offsets, so the data lies in call order. The header is assembled only when it is asked
 * for. Two converters round floats to 16-bit formats, to nearest with ties to even.
 */
#include "engine/testing/safetensors_writer.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace nerrin::testing {

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

void SafetensorsWriter::add(const std::string& name, DType dtype, std::vector<std::int64_t> shape,
                            std::string_view bytes) {
  std::string entry = "{\"dtype\":" + json_quote(dtype_name(dtype)) + ",\"shape\":[";
  for (std::size_t i = 0; i < shape.size(); ++i) entry += (i ? "," : "") + std::to_string(shape[i]);
  // Offsets count from the start of the data, so they must be taken before the append below: 16
  // bytes added after 8 get [8,24].
  entry += "],\"data_offsets\":[" + std::to_string(data_.size()) + "," + std::to_string(data_.size() + bytes.size()) + "]}";
  data_.append(bytes);
  entries_.emplace_back(name, std::move(entry));
}

void SafetensorsWriter::add_f32(const std::string& name, std::vector<std::int64_t> shape, std::span<const float> values) {
  add(name, DType::F32, std::move(shape), raw_bytes(values));
}

// Takes the JSON as it is and appends no data, so its offsets are up to the caller.
void SafetensorsWriter::add_raw_entry(const std::string& name, const std::string& entry_json) {
  entries_.emplace_back(name, entry_json);
}

std::string SafetensorsWriter::header() const {
  std::string text = "{";
  bool first = true;
  if (!metadata_.empty()) {
    text += "\"__metadata__\":" + metadata_;
    first = false;
  }
  for (const auto& [name, entry] : entries_) {
    text += (first ? "" : ",") + json_quote(name) + ":" + entry;
    first = false;
  }
  text += "}";
  // Pads with spaces, which JSON allows, so that the data starts at a multiple of 8: 61 characters
  // get 3 spaces.
  text.append((8 - text.size() % 8) % 8, ' ');
  return text;
}

std::string SafetensorsWriter::file_bytes() const { return safetensors_bytes(header(), data_); }

void SafetensorsWriter::write(const std::string& path) const { write_binary_file(path, file_bytes()); }

std::string safetensors_bytes(std::string_view header_json, std::string_view data) {
  std::string out(8, '\0');
  std::uint64_t length = header_json.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(length >> (8 * i) & 0xFF);
  out.append(header_json);
  out.append(data);
  return out;
}

void write_binary_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this check covers it too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::uint16_t float_to_bf16(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // The set mantissa bit keeps a NaN from turning into infinity when its payload lies only in the
  // dropped bits.
  if (std::isnan(value)) return static_cast<std::uint16_t>(bits >> 16 | 0x40);
  // Adds just under half a unit, or exactly half if the kept part is odd: 0x3F808000 gives 0x3F80,
  // but 0x3F818000 gives 0x3F82.
  bits += 0x7FFF + (bits >> 16 & 1);
  return static_cast<std::uint16_t>(bits >> 16);
}

std::uint16_t float_to_f16(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint16_t sign = static_cast<std::uint16_t>(bits >> 16 & 0x8000);
  float magnitude = std::fabs(value);
  if (std::isnan(value)) return static_cast<std::uint16_t>(sign | 0x7E00);
  // 65520 is halfway between the largest finite half, 65504, and 65536, and the tie goes to
  // infinity.
  if (magnitude >= 65520.0f) return static_cast<std::uint16_t>(sign | 0x7C00);
  if (magnitude < 0x1p-14f) {
    // Subnormal: a multiple of 2^-24, rounded to nearest even by rint.
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(std::nearbyint(magnitude * 0x1p24f)));
  }
  std::uint32_t m = std::bit_cast<std::uint32_t>(magnitude);
  // Rounds before the exponent is read, so that a mantissa carry moves into it. The 112 is the
  // difference of the biases, 127 - 15: 1.0 gets exponent 15 and becomes 0x3C00.
  std::uint32_t rounded = m + 0xFFF + (m >> 13 & 1);
  std::uint32_t exponent = (rounded >> 23) - 112;
  return static_cast<std::uint16_t>(sign | exponent << 10 | (rounded >> 13 & 0x3FF));
}

}  // namespace nerrin::testing
