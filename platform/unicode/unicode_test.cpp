#include "platform/unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::unicode {
namespace {

// Family emoji: man ZWJ woman ZWJ girl, one grapheme of five code points.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
// "e" followed by COMBINING ACUTE ACCENT, and its composed form U+00E9.
const std::string kDecomposedE = "e\xCC\x81";
const std::string kComposedE = "\xC3\xA9";
// Regional indicators for a flag.
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";

TEST(IsValidUtf8Test, AcceptsWellFormedAndRejectsIllFormed) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "hello", true},
      {"empty", "", true},
      {"two_byte", kComposedE, true},
      {"four_byte", kFamily, true},
      {"lone_continuation", "\x80", false},
      {"truncated", "\xE2\x80", false},
      {"overlong_slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above_max", "\xF4\x90\x80\x80", false},
      {"invalid_byte", "a\xFF" "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.name;
  }
}

TEST(NfcTest, ComposesAndReorders) {
  EXPECT_EQ(nfc(kDecomposedE), kComposedE);
  EXPECT_EQ(nfc("caf" + kDecomposedE), "caf" + kComposedE);
  EXPECT_EQ(nfc("plain ascii"), "plain ascii");
  // ANGSTROM SIGN is a singleton that composes to A WITH RING ABOVE.
  EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85");
  // Hangul jamo L V compose to one syllable.
  EXPECT_EQ(nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
  // Combining marks below (220) sort before marks above (230): dot below, then acute.
  EXPECT_EQ(nfc("a\xCC\x81\xCC\xA3"), "\xE1\xBA\xA1\xCC\x81");
  EXPECT_TRUE(isNfc(kComposedE));
  EXPECT_FALSE(isNfc(kDecomposedE));
  EXPECT_TRUE(isNfc("ascii"));
}

TEST(GraphemeCountTest, CountsUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"combining_mark", kDecomposedE + "x", 2},
      {"zwj_sequence", kFamily, 1},
      {"flag", kFlag + kFlag, 2},
      {"crlf", "a\r\nb", 3},
      {"hangul_jamo", "\xE1\x84\x80\xE1\x85\xA1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.name;
  }
}

TEST(TruncateGraphemesTest, NeverSplitsACluster) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"zero", "abc", 0, ""},
      {"fewer_than_n", "abc", 10, "abc"},
      {"exact", "abc", 3, "abc"},
      {"ascii_prefix", "abcdef", 2, "ab"},
      {"keeps_combining_mark", kDecomposedE + "xyz", 1, kDecomposedE},
      {"keeps_zwj_sequence", kFamily + "tail", 1, kFamily},
      {"keeps_flag", kFlag + kFlag, 1, kFlag},
      {"empty", "", 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateGraphemes(c.text, c.n), c.expected) << c.name;
  }
}

TEST(CaseFoldTest, AppliesFullFolding) {
  EXPECT_EQ(caseFold("HeLLo"), "hello");
  EXPECT_EQ(caseFold("Stra\xC3\x9F" "e"), "strasse");           // sharp s expands
  EXPECT_EQ(caseFold("\xCE\xA3\xCF\x82"), "\xCF\x83\xCF\x83");  // capital and final sigma
  EXPECT_EQ(caseFold("\xC3\x89"), kComposedE);                   // E WITH ACUTE
  EXPECT_EQ(caseFold(""), "");
}

TEST(AppendUtf8Test, EncodesScalarsAndReplacesTheRest) {
  struct Row {
    char32_t codePoint;
    std::string utf8;
  };
  const Row rows[] = {{U'a', "a"},           {0x7F, "\x7F"},          {0x80, "\xC2\x80"},       {0x139, "\xC4\xB9"},
                      {0x65E5, "\xE6\x97\xA5"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0xD800, "\xEF\xBF\xBD"},
                      {0x110000, "\xEF\xBF\xBD"}};
  for (const Row& r : rows) {
    std::string out = "x";
    appendUtf8(out, r.codePoint);
    EXPECT_EQ(out, "x" + r.utf8) << static_cast<unsigned>(r.codePoint);
  }
}

TEST(ToLowerTest, LowerCasesWithoutFolding) {
  EXPECT_EQ(toLower("HeLLo"), "hello");
  EXPECT_EQ(toLower("STRA\xC3\x9F" "E"), "stra\xC3\x9F" "e");  // sharp s stays: lower-casing is not folding
  EXPECT_EQ(toLower("\xC3\x89"), kComposedE);                     // E WITH ACUTE
  EXPECT_EQ(toLower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // capital sigma, alpha
  EXPECT_EQ(toLower(""), "");
}

TEST(TrimWhitespaceTest, RemovesUnicodeWhitespaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii", " \t\n hello world \r\n", "hello world"},
      {"no_break_space", "\xC2\xA0name\xC2\xA0", "name"},
      {"ideographic_space", "\xE3\x80\x80name\xE2\x80\x83", "name"},  // U+3000, EM SPACE
      {"line_separator", "\xE2\x80\xA8name", "name"},
      {"all_space", " \xC2\xA0 ", ""},
      {"empty", "", ""},
      {"zero_width_space_is_not_whitespace", "\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},
      {"inner_space_kept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhitespace(c.text), c.expected) << c.name;
  }
}

TEST(UnicodeTest, Utf8PrefixLengthNeverCutsASequence) {
  const std::string euro = "a\xE2\x82\xAC";  // "a€": 1 + 3 bytes
  EXPECT_EQ(unicode::utf8PrefixLength(euro, 10), 4u);
  EXPECT_EQ(unicode::utf8PrefixLength(euro, 4), 4u);
  EXPECT_EQ(unicode::utf8PrefixLength(euro, 3), 1u);
  EXPECT_EQ(unicode::utf8PrefixLength(euro, 2), 1u);
  EXPECT_EQ(unicode::utf8PrefixLength(euro, 1), 1u);
  EXPECT_EQ(unicode::utf8PrefixLength(euro, 0), 0u);
  // Stray continuation bytes are cut at the limit rather than walked back over.
  EXPECT_EQ(unicode::utf8PrefixLength(std::string(8, '\x80'), 5), 5u);
}

}  // namespace
}  // namespace tolvane::unicode
