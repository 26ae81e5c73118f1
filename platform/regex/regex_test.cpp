#include "platform/regex/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

std::vector<std::string> pieces(const Regex& regex, std::string_view subject) {
  std::vector<std::string> out;
  for (const auto& m : regex.findAll(subject)) out.emplace_back(subject.substr(m.begin, m.end - m.begin));
  return out;
}

TEST(RegexTest, UnicodeClassesAndGroups) {
  const Regex letters(R"(\p{L}+|\p{N})");
  EXPECT_EQ(pieces(letters, "caf\xC3\xA9 42"), (std::vector<std::string>{"caf\xC3\xA9", "4", "2"}));
  const Regex pair(R"((\w+)=(\d+)?)");
  const auto m = pair.find("x a=");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->groups.size(), 2u);
  EXPECT_EQ(m->groups[0], std::make_pair(std::size_t{2}, std::size_t{3}));
  EXPECT_FALSE(m->groups[1].has_value());
  EXPECT_TRUE(Regex("(?<=a)b").search("ab"));
  EXPECT_TRUE(Regex("ABC", true).search("xabcx"));
}

TEST(RegexTest, EmptyMatchesStepOverWholeCharacters) {
  // An empty match at each position, stepping over the two-byte character.
  EXPECT_EQ(Regex("x*").findAll("\xC3\xA9" "a").size(), 3u);
}

TEST(RegexTest, InvalidUtf8IsNoMatchAndBadPatternsThrow) {
  EXPECT_FALSE(Regex("a").search("\xFF" "a"));
  EXPECT_THROW(Regex("(unclosed"), std::logic_error);
}

}  // namespace
}  // namespace tolvane
