/*
 * Feeds parseUserId() a table of accepted and refused texts, then one text that a C string could
 * not carry.
 */
#include "platform/posix/user_id.h"

#include <gtest/gtest.h>

namespace tolvane::posix {
namespace {

TEST(UserIdTest, OnlyPlainDecimalIdsInRangeParse) {
  struct Case {
    const char* text;
    std::optional<uid_t> expected;
  };
  // 4294967295 and 4294967296 both have ten digits and so reach the range check, while 99999999999
  // has eleven and already fails on length.
  const Case cases[] = {
      {"0", 0u},
      {"1000", 1000u},
      {"61234", 61234u},
      {"4294967294", 4294967294u},  // the largest real id
      {"4294967295", std::nullopt},  // (uid_t)-1, "no id"
      {"4294967296", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1000xyz", std::nullopt},
      {"xyz1000", std::nullopt},
      {"-1", std::nullopt},
      {"+1000", std::nullopt},
      {" 1000", std::nullopt},
      {"1000 ", std::nullopt},
      {"1000\n", std::nullopt},
      {"01000", std::nullopt},
      {"00", std::nullopt},
      {"0x3e8", std::nullopt},
      {"1e3", std::nullopt},
      {"1,000", std::nullopt},
  };
  // The quotes in the failure message make leading and trailing blanks visible.
  for (const auto& c : cases) EXPECT_EQ(parseUserId(c.text), c.expected) << '"' << c.text << '"';
  // An embedded NUL is not the end of the text.
  EXPECT_EQ(parseUserId(std::string_view("1000\0" "5", 6)), std::nullopt);
}

}  // namespace
}  // namespace tolvane::posix
