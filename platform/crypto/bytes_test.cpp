/*
 * Checks hex conversion both ways, its refusal of malformed text, and comparison by content and
 * length.
 */
#include "platform/crypto/bytes.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.h"

namespace tolvane::crypto {
namespace {

TEST(HexTest, RoundTripsAndAcceptsBothCases) {
  Bytes bytes = {0x00, 0x01, 0xab, 0xff, 0x7f};
  EXPECT_EQ(toHex(bytes), "0001abff7f");
  EXPECT_EQ(fromHex("0001abff7f"), bytes);
  EXPECT_EQ(fromHex("0001ABFF7F"), bytes);
  EXPECT_EQ(fromHex(""), Bytes{});
}

TEST(HexTest, RejectsMalformedText) {
  // "0", "abc" and " 00" fail on their odd length; the others have even length and fail on a
  // character, "0x00" on its x.
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(fromHex(bad), CryptoError);
  }
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  // A shared prefix is not enough.
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2}));
}

}  // namespace
}  // namespace tolvane::crypto
