#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/dtype.h"

namespace nerrin::testing {

// Writes real safetensors files for tests: tensors in insertion order, packed
// back to back in the data region, header padded with spaces to 8 bytes.
class SafetensorsWriter {
 public:
  void add(const std::string& name, DType dtype, std::vector<std::int64_t> shape, std::string_view bytes);
  void add_f32(const std::string& name, std::vector<std::int64_t> shape, std::span<const float> values);
  // A raw header entry, written as given (for malformed headers).
  void add_raw_entry(const std::string& name, const std::string& entry_json);
  void set_metadata(const std::string& metadata_json) { metadata_ = metadata_json; }
  // Extra bytes appended to the data region that no tensor covers.
  void append_data(std::string_view bytes) { data_.append(bytes); }

  std::string header() const;
  std::string file_bytes() const;
  void write(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::string metadata_;
  std::string data_;
};

// A safetensors file from a header text and a data region, unchecked.
std::string safetensors_bytes(std::string_view header_json, std::string_view data);
void write_binary_file(const std::string& path, std::string_view bytes);

std::string json_quote(std::string_view text);

// Raw little-endian bytes of values, as stored in tensors.
template <typename T>
std::string raw_bytes(std::span<const T> values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size_bytes());
}
template <typename T>
std::string raw_bytes(const std::vector<T>& values) {
  return raw_bytes(std::span<const T>(values));
}

// Round to nearest even; used to write BF16 and F16 tensors.
std::uint16_t float_to_bf16(float value);
std::uint16_t float_to_f16(float value);

}  // namespace nerrin::testing
