/*
 * Checks hkdfSha256 against the RFC 5869 SHA-256 vectors and at the edges of its accepted input.
 */
#include "platform/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.h"

namespace tolvane::crypto {
namespace {

// Both ends are included, so 0x00 to 0x0c gives 13 bytes. The counter is an int because a uint8_t
// would wrap after 0xff and the loop would never end.
Bytes sequence(std::uint8_t from, std::uint8_t to) {
  Bytes out;
  for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct HkdfVector {
  const char* name;
  Bytes ikm;
  Bytes salt;
  Bytes info;
  std::size_t length;
  const char* okm;
};

// 42 bytes need two 32-byte blocks and 82 need three, so both lengths also test cutting the last
// block short.
TEST(HkdfSha256Test, Rfc5869Vectors) {
  const HkdfVector vectors[] = {
      {"basic", Bytes(22, 0x0b), sequence(0x00, 0x0c), sequence(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long_inputs", sequence(0x00, 0x4f), sequence(0x60, 0xaf), sequence(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty_salt_and_info", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(toHex(hkdfSha256(v.ikm, v.salt, v.info, v.length)), v.okm);
  }
}

TEST(HkdfSha256Test, RejectsOutOfRangeRequests) {
  Bytes key(32, 1);
  EXPECT_THROW(hkdfSha256(key, {}, {}, 0), CryptoError);
  // One byte past the limit, 8161, must throw; the last check shows that 8160 itself is accepted.
  EXPECT_THROW(hkdfSha256(key, {}, {}, 255 * 32 + 1), CryptoError);
  EXPECT_THROW(hkdfSha256({}, {}, {}, 32), CryptoError);
  EXPECT_EQ(hkdfSha256(key, {}, {}, 255 * 32).size(), 255u * 32);
}

}  // namespace
}  // namespace tolvane::crypto
