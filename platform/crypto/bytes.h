#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text) {
  auto view = asBytes(text);
  return Bytes(view.begin(), view.end());
}

// Lower-case hexadecimal, two digits per byte.
std::string toHex(ByteView bytes);

// Accepts upper- and lower-case digits; throws CryptoError(invalidInput) on an
// odd length or a non-hex character.
Bytes fromHex(std::string_view hex);

// Compares in time that depends only on the lengths, for tags and digests.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace tolvane::crypto
