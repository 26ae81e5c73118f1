/*
 * Checks the regex wrapper against subjects whose multibyte characters make byte offsets and
 * character counts differ. Most checks turn the byte ranges of `findAll` back into text through
 * `pieces` and compare whole lists, so a match that starts or ends inside a character shows up as
 * a wrong string. The refusal cases go through both `find` and `findAll`.
 */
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
  // Letters match as a run but numbers one at a time, so "42" gives two pieces. The accented
  // letter takes two bytes and must stay whole.
  EXPECT_EQ(pieces(letters, "caf\xC3\xA9 42"), (std::vector<std::string>{"caf\xC3\xA9", "4", "2"}));
  const Regex pair(R"((\w+)=(\d+)?)");
  const auto m = pair.find("x a=");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->groups.size(), 2u);
  // Index 0 is the first capture, not the whole match: in "x a=" the match is bytes 2 to 4 and the
  // capture "a" is 2 to 3.
  EXPECT_EQ(m->groups[0], std::make_pair(std::size_t{2}, std::size_t{3}));
  EXPECT_FALSE(m->groups[1].has_value());
  EXPECT_TRUE(Regex("(?<=a)b").search("ab"));
  EXPECT_TRUE(Regex("ABC", true).search("xabcx"));
}

// The subject is three bytes long, but the matches sit at offsets 0, 2 and 3; stepping by single
// bytes would also try offset 1, inside the first character.
TEST(RegexTest, EmptyMatchesStepOverWholeCharacters) {
  // An empty match at each position, stepping over the two-byte character.
  EXPECT_EQ(Regex("x*").findAll("\xC3\xA9" "a").size(), 3u);
}

TEST(RegexTest, InvalidUtf8IsRefusedWithItsOffsetAndBadPatternsThrow) {
  const Regex letters(R"(\p{L}+)");
  const struct {
    const char* what;
    std::string subject;
    std::size_t offset;
  } cases[] = {
      {"a stray continuation byte", "ab\x80" "c", 2},
      {"0xFF", "\xFF" "a", 0},
      {"a truncated sequence at the end", "caf\xC3", 3},
      {"an overlong slash", "x\xC0\xAF", 1},
      {"a surrogate", "ok \xED\xA0\x80", 3},
      // Past the first match: the whole subject is checked before any match.
      {"invalid after several words", "one two three \xFE", 14},
  };
  for (const auto& c : cases) {
    for (const bool all : {false, true}) {
      try {
        if (all) letters.findAll(c.subject);
        else letters.find(c.subject);
        ADD_FAILURE() << c.what << " was matched";
      } catch (const InvalidUtf8Error& error) {
        EXPECT_EQ(error.offset(), c.offset) << c.what;
        EXPECT_EQ(error.domain(), InvalidUtf8Error::kDomain);
      }
    }
  }
  EXPECT_THROW(Regex("(unclosed"), std::logic_error);
}

TEST(RegexTest, MatchesAfterTheFirstCoverMultibyteTextExactly) {
  // Later matches skip the encoding check; they must still land on the same
  // characters as a checked search from each offset.
  const Regex words(R"(\p{L}+|\p{N}|[^\s\p{L}\p{N}]+)");
  const std::string text = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80! \xE6\x97\xA5\xE6\x9C\xAC 7";
  EXPECT_EQ(pieces(words, text), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80!",
                                                            "\xE6\x97\xA5\xE6\x9C\xAC", "7"}));
}

}  // namespace
}  // namespace tolvane
