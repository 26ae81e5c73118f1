/*
 * Checks the length of random output, including zero, and that two 32-byte draws differ, where a
 * chance match is negligible.
 */
#include "platform/crypto/random.h"

#include <gtest/gtest.h>

namespace tolvane::crypto {
namespace {

TEST(RandomBytesTest, FillsRequestedLengthWithFreshBytes) {
  EXPECT_TRUE(randomBytes(0).empty());
  Bytes a = randomBytes(32);
  Bytes b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
}

}  // namespace
}  // namespace tolvane::crypto
