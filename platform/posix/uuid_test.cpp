/*
 * Checks the fixed bits of random identifiers, the round trip through text, and the refusal of bad
 * text.
 */
#include "platform/posix/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(UuidTest, RandomIsVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid uuid = Uuid::random();
    // Index 14 is the first digit of the third group, the high half of byte 6.
    EXPECT_EQ(uuid.lowercase()[14], '4');
    // Index 19 is the high half of byte 8; with its top bits fixed at 10 it can only be 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(uuid.lowercase()[19]), std::string::npos);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, TextRoundTripsInBothCases) {
  const std::string text = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Uuid uuid = Uuid::parse(text);
  EXPECT_EQ(uuid.lowercase(), text);
  EXPECT_EQ(uuid.uppercase(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(Uuid::parse(uuid.uppercase()), uuid);
}

TEST(UuidTest, ParseRefusesMalformedText) {
  // In order: empty, one character short, a letter in place of the first separator, and a final
  // 'g' that is no hexadecimal digit.
  for (const char* text : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bxd9cb-469f-a165-70867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    EXPECT_THROW(Uuid::parse(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace tolvane
