/*
 * Checks compiling and searching of regular expressions through the Regex interface alone. Small
 * helpers turn a pattern and a UTF-8 text into one comparable value: an error text, a first match,
 * a whole-text verdict or a list of pieces. Tables of patterns then run through a helper, and a
 * failing row prints its pattern. Later tests cover the depth limit, moves, tokenizer split
 * patterns and repeats that invite heavy backtracking.
 */
#include "engine/text/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

// Turns both outcomes into one string to compare. Only Error is caught, so an exception of another
// type still fails the test.
std::string compile_error(std::string_view pattern) {
  try {
    Regex::compile(pattern);
  } catch (const Error& e) {
    return e.what();
  }
  return "compiled";
}

// The first match in text, as UTF-8, or nothing.
std::optional<std::string> first_match(std::string_view pattern, std::string_view text) {
  const Regex re = Regex::compile(pattern);
  const std::u32string wide = unicode::decode_utf8(text);
  std::size_t begin = 0;
  std::size_t end = 0;
  // An empty match returns an empty string, which differs from nullopt, meaning that nothing
  // matched at all.
  if (!re.search(wide, 0, &begin, &end)) return std::nullopt;
  return unicode::encode_utf8(std::u32string_view(wide).substr(begin, end - begin));
}

// Whether the pattern matches the whole text from position 0.
bool matches_whole(std::string_view pattern, std::string_view text) {
  const Regex re = Regex::compile(pattern);
  const std::u32string wide = unicode::decode_utf8(text);
  std::size_t begin = 0;
  std::size_t end = 0;
  // The search is not anchored and keeps its own order of preference, so this judges the match it
  // picks: a|ab on ab gives false, because a is picked first.
  return re.search(wide, 0, &begin, &end) && begin == 0 && end == wide.size();
}

// Consecutive matches, each search starting where the last match ended.
std::vector<std::string> all_matches(const Regex& re, std::string_view text) {
  const std::u32string wide = unicode::decode_utf8(text);
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  while (re.search(wide, start, &begin, &end)) {
    // An empty match is not recorded and the start moves on by one; otherwise the same position
    // would match again forever. Text that no match covers leaves no trace in the result.
    if (begin == end) {
      if (begin >= wide.size()) break;
      start = begin + 1;
      continue;
    }
    out.push_back(unicode::encode_utf8(std::u32string_view(wide).substr(begin, end - begin)));
    start = end;
  }
  return out;
}

TEST(RegexCompileTest, EveryCompileMessage) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // Offsets count the code points consumed when the error is raised. In [a-\d] the d is read
  // before the range end proves invalid, giving 5; in the non-ASCII literal row the two-byte
  // letter counts once, also giving 5. The unbalanced and UTF-8 rows carry no offset because they
  // do not go through the parser's error().
  const std::vector<Case> cases = {
      {"*a", "regex: nothing to repeat at offset 1 in /*a/"},
      {"a|+", "regex: nothing to repeat at offset 3 in /a|+/"},
      {"a**", "regex: nothing to repeat at offset 3 in /a**/"},
      {"a{2}+", "regex: nothing to repeat at offset 5 in /a{2}+/"},
      {"(ab", "regex: unexpected end of pattern at offset 3 in /(ab/"},
      {"a\\", "regex: unexpected end of pattern at offset 2 in /a\\/"},
      {"[ab", "regex: unexpected end of pattern at offset 3 in /[ab/"},
      {"(?", "regex: unexpected end of pattern at offset 2 in /(?/"},
      {"(?i)x", "regex: unsupported group syntax (?i...) at offset 3 in /(?i)x/"},
      {"(?<=a)", "regex: unsupported group syntax (?<...) at offset 3 in /(?<=a)/"},
      {"(?P<n>a)", "regex: unsupported group syntax (?P...) at offset 3 in /(?P<n>a)/"},
      {"(?i:[a])", "regex: character class in a case-insensitive group is not supported at offset 5 in /(?i:[a])/"},
      {"[a&&b]", "regex: class intersection is not supported at offset 4 in /[a&&b]/"},
      {"[\\w]", "regex: unsupported escape in class at offset 3 in /[\\w]/"},
      {"[a[b]]", "regex: nested character classes are not supported at offset 3 in /[a[b]]/"},
      {"[a-[]", "regex: nested character classes are not supported at offset 4 in /[a-[]/"},
      {"[a-\\d]", "regex: invalid range end at offset 5 in /[a-\\d]/"},
      {"[z-a]", "regex: invalid class range at offset 4 in /[z-a]/"},
      {"(?i:\xC3\xA9)", "regex: non-ASCII literal in a case-insensitive group is not supported at offset 5 in /(?i:\xC3\xA9)/"},
      {"(?i:\\s)", "regex: class escape in a case-insensitive group is not supported at offset 6 in /(?i:\\s)/"},
      {"\\w", "regex: unsupported escape \\w at offset 2 in /\\w/"},
      {"\\1", "regex: unsupported escape \\1 at offset 2 in /\\1/"},
      {"\\b", "regex: unsupported escape \\b at offset 2 in /\\b/"},
      {"\\A", "regex: unsupported escape \\A at offset 2 in /\\A/"},
      {"a{2,1}", "regex: invalid repeat range at offset 6 in /a{2,1}/"},
      {"^*", "regex: quantifier on an assertion at offset 2 in /^*/"},
      {"(?=a){2}", "regex: quantifier on an assertion at offset 8 in /(?=a){2}/"},
      {"$?", "regex: quantifier on an assertion at offset 2 in /$?/"},
      {"a{100001}", "regex: repeat count too large at offset 8 in /a{100001}/"},
      {"\\pL", "regex: expected '{' after \\p at offset 3 in /\\pL/"},
      {"\\p", "regex: unexpected end of pattern at offset 2 in /\\p/"},
      {"\\p{L", "regex: unexpected end of pattern at offset 4 in /\\p{L/"},
      {"\\p{\xC3\xA9}", "regex: unsupported property name at offset 4 in /\\p{\xC3\xA9}/"},
      {"\\p{Han}", "regex: unsupported property \\p{Han} at offset 7 in /\\p{Han}/"},
      {"\\P{^Greek}", "regex: unsupported property \\p{Greek} at offset 10 in /\\P{^Greek}/"},
      {"\\x4g", "regex: invalid hex escape at offset 4 in /\\x4g/"},
      {"\\x{4g}", "regex: invalid hex escape at offset 5 in /\\x{4g}/"},
      {"\\u12", "regex: unexpected end of pattern at offset 4 in /\\u12/"},
      {"a)", "nerrin: regex: unbalanced ')'"},
      {"(a))", "nerrin: regex: unbalanced ')'"},
      {"a\xE2\x82", "nerrin: unicode: input is not valid UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.pattern), c.message) << c.pattern;
}

TEST(RegexCompileTest, AcceptedSyntax) {
  // Several of these look malformed but have a defined reading: a{x, a{ and a{,} are literal text,
  // and the spaces in \p{ L u } are dropped. (ab)*+ passes where (ab)* would not, because it is
  // possessive. a{100000} sits exactly on the count limit.
  for (const char* pattern : {"", "a|", "(?:a)", "(?i:a(?:b))", "(?=a)", "(?!a)", "a{100000}", "a{,2}", "a{x", "a{,}",
                              "a{", "[]a]", "[^]a]", "[a-]", "[-a]", "[a&b]", "\\x{}", "\\u00e9", "\\.", "\\ ",
                              "[\\d-z]", "a*?", "a*+", "a++", "a?+", "a{2}?", "(ab)*+", "\\p{ L u }", "[\\x41-\\x5A]"}) {
    EXPECT_EQ(compile_error(pattern), "compiled") << pattern;
  }
}

TEST(RegexSearchTest, EmptyPatternsAndBranches) {
  EXPECT_EQ(first_match("", "abc"), "");
  // The empty branch matches at position 0, and an earlier start beats a longer match later, so
  // the a at 1 is not reported.
  EXPECT_EQ(first_match("a|", "xa"), "");
  EXPECT_EQ(first_match("a|", "ax"), "a");
  const Regex re = Regex::compile("b");
  std::size_t begin = 7;
  std::size_t end = 7;
  EXPECT_TRUE(re.search(U"abcb", 2, &begin, &end));
  EXPECT_EQ(begin, 3u);
  EXPECT_EQ(end, 4u);
  EXPECT_FALSE(re.search(U"ab", 3, &begin, &end));
  EXPECT_FALSE(Regex().search(U"ab", 3, &begin, &end));
  // \x{} is code point 0. The text is built from a list because a plain literal, converted through
  // a pointer, would end at the zero.
  EXPECT_TRUE(Regex::compile("\\x{}").search(std::u32string{U'a', 0}, 0, &begin, &end));
  EXPECT_EQ(begin, 1u);
  EXPECT_TRUE(Regex().search(U"ab", 1, &begin, &end));
  EXPECT_EQ(begin, 1u);
  EXPECT_EQ(end, 1u);
}

TEST(RegexSearchTest, LeftmostFirstPriority) {
  struct Case {
    const char* pattern;
    const char* text;
    std::optional<std::string> match;
  };
  // (?:a|ab)(?:c|bcd) on abcd takes a, fails on c, then takes bcd. (?:ab){0,5}?b on ababab finds
  // no b after any number of iterations from position 0, so it matches at 1. \s+(?!\S) on three
  // spaces before b gives one back and keeps two. The last rows show \d taking a non-ASCII digit
  // and \s taking the no-break space. One literal is split before its 4, which would otherwise be
  // read into the hex escape.
  const std::vector<Case> cases = {
      {"a|ab", "ab", "a"},
      {"ab|a", "ab", "ab"},
      {"a*", "aaa", "aaa"},
      {"a*?", "aaa", ""},
      {"a+?", "aaa", "a"},
      {"a*a", "aaa", "aaa"},
      {"a*+a", "aaa", std::nullopt},
      {"(?:ab)*+ab", "ababab", std::nullopt},
      {"(?:ab){0,5}ab", "ababab", "ababab"},
      {"(?:ab){0,5}?b", "ababab", "b"},
      {"(?:a|ab)(?:c|bcd)", "abcd", "abcd"},
      {"a{,2}", "aaa", "aa"},
      {"a{2,}", "aaaa", "aaaa"},
      {"a{2}", "a aa", "aa"},
      {"a{x", "a{x", "a{x"},
      {"x{,}", "x{,}", "x{,}"},
      {"(?:a*){3}", "", std::nullopt},
      {"(?:a*){3}", "b", std::nullopt},
      {"(?:a|b){1,9}c", "ababc", "ababc"},
      {"(?:ab){2,3}?", "ababab", "abab"},
      {"[^a]+", "aabca", "bc"},
      {"[]a]+", "]a]b", "]a]"},
      {"[^]a]+", "]ab", "b"},
      {"[a-]+", "b-a-", "-a-"},
      {"[\\d-z]+", "a1-z", "1-z"},
      {"[\\x41-\\x43]+", "xABCD", "ABC"},
      {"\\x{1F600}", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\\u00e9", "caf\xC3\xA9", "\xC3\xA9"},
      {"\\t\\n", "a\t\n", "\t\n"},
      {".+", "ab\ncd", "ab"},
      {"^b", "a\nb", "b"},
      {"a$", "a\nb", "a"},
      {"b$", "b\n", "b"},
      {"(?=ab)a", "aab", "a"},
      {"a(?!b)", "abac", "a"},
      {"\\s+(?!\\S)", "a   b", "  "},
      {"\\d+", "x\xD9\xA3" "4", "\xD9\xA3" "4"},
      {"\\D+", "12ab3", "ab"},
      {"\\S+", " \xC2\xA0xy ", "xy"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_match(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
}

// The text side is folded too, so the literals s and k accept long s and the Kelvin sign although
// the parser refuses non-ASCII literals there. The curly apostrophe is no case variant of the
// straight one. The last line shows that the flag does not reach a neighbouring group.
TEST(RegexSearchTest, CaseInsensitiveGroups) {
  EXPECT_TRUE(matches_whole("(?i:'s|'t)", "'S"));
  EXPECT_TRUE(matches_whole("(?i:'s|'t)", "'t"));
  EXPECT_TRUE(matches_whole("(?i:s)", "\xC5\xBF"));   // long s
  EXPECT_TRUE(matches_whole("(?i:k)", "\xE2\x84\xAA"));  // Kelvin sign
  EXPECT_TRUE(matches_whole("(?i:a(?:b))", "AB"));
  EXPECT_TRUE(matches_whole("(?i:.)", "\xC3\xA9"));
  EXPECT_FALSE(matches_whole("(?i:'s)", "\xE2\x80\x99s"));
  EXPECT_FALSE(matches_whole("(?:a)(?i:b)", "AB"));
}

TEST(RegexSearchTest, PropertiesAndTheirSpellings) {
  const std::vector<std::string> uppercase = {"\\p{Lu}", "\\p{Uppercase_Letter}", "\\p{uppercase letter}",
                                              "\\p{UPPERCASE-LETTER}", "[\\p{lu}]"};
  for (const std::string& p : uppercase) {
    EXPECT_TRUE(matches_whole(p, "A")) << p;
    EXPECT_TRUE(matches_whole(p, "\xE1\xB2\x89")) << p;  // U+1C89, new in 16.0.0
    EXPECT_FALSE(matches_whole(p, "a")) << p;
  }
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The samples sit near category borders. U+2160 is a letter number, so \p{N} takes it and \p{Nd}
  // does not. U+01C5 is titlecase and counts as cased, while the ideograph U+4E00 is a letter
  // without case.
  const std::vector<Case> cases = {
      {"\\p{^L}", "1", true},   {"\\p{^L}", "x", false},  {"\\P{L}", "1", true},  {"\\P{L}", "x", false},
      {"\\P{^L}", "x", true},   {"\\P{^L}", "1", false},  {"\\p{L}", "\xE4\xB8\x80", true},
      {"\\p{N}", "\xE2\x85\xA0", true},  {"\\p{Nd}", "\xE2\x85\xA0", false},
      {"\\p{P}", "\xE2\x80\x94", true}, {"\\p{S}", "\xE2\x82\xAC", true}, {"\\p{Z}", "\xE2\x80\xA8", true},
      {"\\p{C}", "\xC2\xAD", true},      {"\\p{Cn}", "\xCD\xB8", true},  {"\\p{M}", "\xCC\x81", true},
      {"\\p{LC}", "\xC7\x85", true},     {"\\p{Cased_Letter}", "\xE4\xB8\x80", false},
      {"[^\\s\\p{L}\\p{N}]", "!", true}, {"[^\\s\\p{L}\\p{N}]", " ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_whole(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
}

// A repeated group recurses once per iteration, so how deep a match can go is
// decided when compiling: a search never fails on long input.
TEST(RegexSearchTest, RepeatedGroupsAreBoundedWhenCompiling) {
  // The limit is 1024. In (?:(?:a|b){40}){40} the inner repeat costs 1 + 40 * 3 = 121 and passes,
  // but the outer one costs 1 + 40 * 123 = 4921. The last row fails only on its sum, so its offset
  // is the end of the pattern.
  const std::pair<const char*, const char*> refused[] = {
      {"(ab)*", "regex: unbounded repeat of a group is not supported at offset 5 in /(ab)*/"},
      {"(?:a|b)+?", "regex: unbounded repeat of a group is not supported at offset 9 in /(?:a|b)+?/"},
      {"(?:ab){3,}", "regex: unbounded repeat of a group is not supported at offset 10 in /(?:ab){3,}/"},
      {"(?:ab){600}", "regex: pattern nests too deeply at offset 11 in /(?:ab){600}/"},
      {"(?:(?:a|b){40}){40}", "regex: pattern nests too deeply at offset 19 in /(?:(?:a|b){40}){40}/"},
      {"(?:ab){400}(?:cd){400}", "regex: pattern nests too deeply at offset 22 in /(?:ab){400}(?:cd){400}/"},
  };
  for (const auto& [pattern, message] : refused) {
    try {
      Regex::compile(pattern);
      ADD_FAILURE() << pattern << " compiled";
    } catch (const Error& e) {
      // Both sides are const char*, so EXPECT_EQ would compare addresses.
      EXPECT_STREQ(e.what(), message);
    }
  }
  std::string deep(2000, '(');
  deep += std::string(2000, ')');
  try {
    Regex::compile(deep);
    ADD_FAILURE() << "deep nesting compiled";
  } catch (const Error& e) {
    // The 1025th '(' is the first past the limit and is consumed before the check. Only the start
    // of the message is compared, because the 4000-character pattern follows it.
    EXPECT_EQ(std::string(e.what()).rfind("regex: pattern nests too deeply at offset 1025", 0), 0u) << e.what();
  }

  // Within the limit a bounded group repeat matches to its bound on any input.
  std::string ab500;
  for (int i = 0; i < 500; ++i) ab500 += "ab";
  // The text has one ab more than the bound, so the match must stop at 500. The cost is 1 + 500 *
  // 2 = 1001, just inside the limit.
  EXPECT_EQ(first_match("(ab){0,500}", ab500 + "ab")->size(), ab500.size());
  EXPECT_EQ(first_match("(?:ab){0,500}?$", ab500)->size(), ab500.size());
  // Possessive groups and single-code-point repeats have no limit.
  EXPECT_EQ(first_match("(?:ab)*+", ab500 + ab500)->size(), 2 * ab500.size());
  // Twice the largest count allowed in braces, to show that * is not capped by that number.
  const std::string many_a(200000, 'a');
  EXPECT_EQ(first_match("a*", many_a)->size(), many_a.size());
  EXPECT_EQ(first_match("a*?$", many_a)->size(), many_a.size());
  // Real pre-tokenizer patterns stay far inside the limit.
  EXPECT_NO_THROW(Regex::compile(
      "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|"
      "'ll|'d)?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|"
      "'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"));
}

TEST(RegexTest, MovedFromRegexIsEmpty) {
  Regex a = Regex::compile("x+");
  Regex b = std::move(a);
  std::size_t begin = 0;
  std::size_t end = 0;
  EXPECT_TRUE(b.search(U"axx", 0, &begin, &end));
  EXPECT_EQ(begin, 1u);
  EXPECT_TRUE(a.search(U"axx", 0, &begin, &end));  // empty pattern
  EXPECT_EQ(end, 0u);
  // Assigning into the moved-from object must make it fully usable again: xx ends at 3.
  a = std::move(b);
  EXPECT_TRUE(a.search(U"axx", 0, &begin, &end));
  EXPECT_EQ(end, 3u);
}

// The split patterns of byte-level, Llama-3-style and Qwen2-style tokenizers.
constexpr const char* kByteLevelPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";
// Unlike in the byte-level pattern, contractions ignore case, a word may take one leading
// character that is not a line break, letter or number, and digits come in groups of up to three
// without a leading space.
constexpr const char* kLlama3Pattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Differs from kLlama3Pattern only in \p{N} without a count, which makes each digit a piece of its
// own.
constexpr const char* kQwen2Pattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

TEST(RegexSplitPatternTest, SplitsSampleTexts) {
  const std::string sample = "Hello world's 12345 test!!\n\n  x";
  // The whitespace before x splits because \s+(?!\S) gives back its last space, which then joins
  // x. The byte-level pattern keeps the line breaks in that whitespace piece; in the other two
  // they already went with !!, leaving a single space.
  EXPECT_EQ(all_matches(Regex::compile(kByteLevelPattern), sample),
            (std::vector<std::string>{"Hello", " world", "'s", " 12345", " test", "!!", "\n\n ", " x"}));
  EXPECT_EQ(all_matches(Regex::compile(kLlama3Pattern), sample),
            (std::vector<std::string>{"Hello", " world", "'s", " ", "123", "45", " test", "!!\n\n", " ", " x"}));
  EXPECT_EQ(all_matches(Regex::compile(kQwen2Pattern), sample),
            (std::vector<std::string>{"Hello", " world", "'s", " ", "1", "2", "3", "4", "5", " test", "!!\n\n", " ",
                                      " x"}));

  // Upper case and a tab tell the patterns apart: the byte-level one splits 'M and leaves the tab
  // alone, while the Llama-3 one keeps 'M whole and attaches the tab to now.
  const std::string mixed = "I'M here\tnow, caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD!\r\n";
  EXPECT_EQ(all_matches(Regex::compile(kByteLevelPattern), mixed),
            (std::vector<std::string>{"I", "'", "M", " here", "\t", "now", ",", " caf\xC3\xA9",
                                      " \xE4\xBD\xA0\xE5\xA5\xBD", "!", "\r\n"}));
  EXPECT_EQ(all_matches(Regex::compile(kLlama3Pattern), mixed),
            (std::vector<std::string>{"I", "'M", " here", "\tnow", ",", " caf\xC3\xA9", " \xE4\xBD\xA0\xE5\xA5\xBD",
                                      "!\r\n"}));
  EXPECT_EQ(all_matches(Regex::compile(kQwen2Pattern), "x  \n\n y"),
            (std::vector<std::string>{"x", "  \n\n", " y"}));
}

// Patterns whose repeats overlap used to retry every split of a long run of
// one letter: exponential in the repeats. Past its step allowance a search
// remembers what failed, and still finds the same leftmost match.
TEST(RegexTest, OverlappingRepeatsOnLongRunsFinishWithTheSameAnswers) {
  const std::string run(4000, 'a');
  struct Case {
    const char* pattern;
    std::string text;
    std::optional<std::string> match;
  };
  // The rows check that remembered failures do not hide a real match. In a*a*a*a*c|a*b the first
  // branch fails over the whole run and the second must still take all of it. The row that finds x
  // has to fail from each of the 4000 starts before it.
  const Case cases[] = {
      {"a*a*a*a*a*a*a*a*b", run, std::nullopt},
      {"a*a*a*a*a*a*a*a*b", run + "b", run + "b"},
      {"a*a*a*a*c|a*b", run + "b", run + "b"},
      {"(?:a*a*a*a*a*c)|x", run + "x", "x"},
      {"a*?a*?a*?a*?b", "xx" + run, std::nullopt},
      {"(?=a*a*a*a*b)a", run + "b", "a"},
      {"(?:a|aa){0,8}a*a*a*c", run, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_match(c.pattern, c.text), c.match) << c.pattern;
}

}  // namespace
}  // namespace nerrin
