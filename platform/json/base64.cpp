#include "platform/json/base64.h"

#include <array>

namespace tolvane::json {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeDecodeTable(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr DecodeTable kStandardDecode = makeDecodeTable(kStandard);
constexpr DecodeTable kUrlDecode = makeDecodeTable(kUrl);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  std::size_t full = in.size() / 3;
  std::size_t rest = in.size() % 3;
  out.resize(full * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1)));
  char* o = out.data();
  const std::uint8_t* p = in.data();
  for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
    std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{p[0]} << 16;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

// Decodes `text` whose length has already been checked: every group of four is
// complete except a final group of `tail` (2 or 3) characters, or 0.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, std::size_t tail, const DecodeTable& table) {
  std::size_t full = (text.size() - tail) / 4;
  std::vector<std::uint8_t> out(full * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < full; ++i, s += 4, o += 3) {
    std::uint8_t a = table[s[0]], b = table[s[1]], c = table[s[2]], d = table[s[3]];
    bad |= a | b | c | d;
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // kInvalid is the only table value with the top bits set.
  if (bad & 0xC0) return std::nullopt;
  if (tail == 2) {
    std::uint8_t a = table[s[0]], b = table[s[1]];
    if ((a | b) & 0xC0) return std::nullopt;
    if (b & 0x0F) return std::nullopt;  // bits past the last byte must be zero
    o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  } else if (tail == 3) {
    std::uint8_t a = table[s[0]], b = table[s[1]], c = table[s[2]];
    if ((a | b | c) & 0xC0) return std::nullopt;
    if (c & 0x03) return std::nullopt;
    o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    o[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64UrlEncode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t tail = 0;
  if (!text.empty() && text.back() == '=') {
    // "xx==" or "xxx=": strip the padding and decode the short group.
    std::size_t padding = text[text.size() - 2] == '=' ? 2 : 1;
    text.remove_suffix(padding);
    tail = 4 - padding;
  }
  return decode(text, tail, kStandardDecode);
}

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
  std::size_t tail = text.size() % 4;
  if (tail == 1) return std::nullopt;
  return decode(text, tail, kUrlDecode);
}

}  // namespace tolvane::json
