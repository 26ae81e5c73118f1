/*
 * Runs a table of texts through the splitter and compares the exact word lists, order included.
 */
#include "platform/language/english_words.h"

#include <gtest/gtest.h>

namespace tolvane::language {
namespace {

TEST(EnglishWordsTest, SegmentsWordsAndDropsSpacesAndPunctuation) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Apostrophes and decimal points stay inside a word, while hyphens split it. The literal "a\xFF"
  // "b" is in two parts because the hex escape would otherwise swallow the b.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"hello world", {"hello", "world"}},
      {"Hello, world!", {"Hello", "world"}},
      {"it's a state-of-the-art model", {"it's", "a", "state", "of", "the", "art", "model"}},
      {"pay 3.50 dollars", {"pay", "3.50", "dollars"}},
      {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC", {"\xE6\x97\xA5\xE6\x9C\xAC"}},
      {"line\none\ttwo", {"line", "one", "two"}},
      {"...!?", {}},
      // Bad bytes become U+FFFD, which is no word.
      {"a\xFF" "b", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(englishWords(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace tolvane::language
