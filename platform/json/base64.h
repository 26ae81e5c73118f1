// Strict RFC 4648 base64 (standard alphabet, padded) and base64url (URL-safe
// alphabet, unpadded). Decoders refuse anything a canonical encoder would not
// produce: missing or extra padding, whitespace, characters outside the
// alphabet and non-zero trailing bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::json {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

// Convenience for text payloads.
inline std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline std::string base64UrlEncode(std::string_view bytes) {
  return base64UrlEncode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tolvane::json
