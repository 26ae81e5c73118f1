/*
 * Takes a tiny signature from DER to raw and back, then checks that malformed DER and a wrong raw
 * length are refused.
 */
#include "platform/crypto/ecdsa_signature.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.h"

namespace tolvane::crypto {
namespace {

TEST(EcdsaSignatureTest, DerConversionRejectsMalformedInput) {
  // r = 1, s = 2 in canonical DER.
  Bytes canonical = fromHex("3006020101020102");
  Bytes raw = ecdsaDerToRaw(canonical);
  // Each value is right-aligned in its 32-byte half, so the low bytes are at 31 and 63.
  EXPECT_EQ(raw[31], 1);
  EXPECT_EQ(raw[63], 2);
  EXPECT_EQ(ecdsaRawToDer(raw), canonical);

  struct Case {
    const char* name;
    const char* der;
  };
  // In negative_r the value byte 0x81 has its top bit set, which DER reads as a minus sign.
  // r_too_large declares 0x21 = 33 bytes, one more than a raw half holds.
  const Case cases[] = {
      {"padded_integer", "300702020001020102"},
      {"trailing_byte", "300602010102010200"},
      {"truncated", "30060201010201"},
      {"negative_r", "3006020181020102"},
      {"r_too_large", "3026022101" "00000000000000000000000000000000000000000000000000000000000000" "00" "020102"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ecdsaDerToRaw(fromHex(c.der)), CryptoError);
  }
  EXPECT_THROW(ecdsaRawToDer(Bytes(63, 1)), CryptoError);
}

}  // namespace
}  // namespace tolvane::crypto
