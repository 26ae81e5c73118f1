/*
 * Converts bytes to and from hex text, throwing on malformed text, and compares byte runs without
 * revealing where they differ.
 */
#include "platform/crypto/bytes.h"

#include <openssl/crypto.h>

#include "platform/crypto/crypto_error.h"

namespace tolvane::crypto {

namespace {

// Answers -1 for a non-digit, so fromHex can test both halves of a pair at once.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  // For 0xab the high half, 10, gives 'a' and the low half, 11, gives 'b'.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Bytes fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    throw CryptoError(CryptoError::Code::invalidInput, "hex text has an odd number of digits");
  }
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = hexValue(hex[2 * i]);
    int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      throw CryptoError(CryptoError::Code::invalidInput, "hex text contains a non-hex character");
    }
    // "7f" gives 7 << 4 | 15 = 127.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is not passed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvane::crypto
