/*
 * Pins the Unicode tables and the functions built on them to fixed expectations. The table tests
 * check the structure that the category lookup depends on, and later tests go through categories,
 * UTF-8 reading and writing, normalization and decomposition. Inputs for invalid text are byte
 * strings, because the decoder has to see the raw bytes, while normalization cases are spelled as
 * code points and encoded by u8.
 */
#include "engine/text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/text/unicode_tables.h"

namespace nerrin::unicode {
namespace {

std::string u8(std::u32string_view text) { return encode_utf8(text); }

// FAIL() returns from the enclosing function, so this helper has to return void. The exact message
// is compared, which also tells this error from the tokenizer's own UTF-8 error.
void expect_invalid_utf8(std::string_view text) {
  try {
    decode_utf8(text);
    FAIL() << "decoded invalid text";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nerrin: unicode: input is not valid UTF-8");
  }
}

// category() takes the last range that starts at or below the code point and does not look at that
// range's end. A gap would therefore give a wrong category silently, which is why full, gapless
// coverage is asserted here.
TEST(UnicodeTablesTest, TablesHaveTheirRecordCountsAndCoverEveryCodePoint) {
  EXPECT_EQ(kCategoryRangesCount, 4099u);
  EXPECT_EQ(kDecompositionsCount, 2060u);
  EXPECT_EQ(kCombiningClassesCount, 333u);
  EXPECT_EQ(kCompositionsCount, 940u);

  EXPECT_EQ(kCategoryRanges[0].a, 0u);
  EXPECT_EQ(kCategoryRanges[kCategoryRangesCount - 1].b, 0x10FFFFu);
  // Each range must begin right after its predecessor ends, and neighbours must differ in
  // category, so no range could be merged with the next one.
  for (std::size_t i = 1; i < kCategoryRangesCount; ++i) {
    ASSERT_EQ(kCategoryRanges[i].a, kCategoryRanges[i - 1].b + 1) << i;
    ASSERT_NE(kCategoryRanges[i].c, kCategoryRanges[i - 1].c) << i;
  }
  // A zero in the third field marks a decomposition into a single code point; the other 1025 of
  // the 2060 records hold a pair.
  std::size_t singletons = 0;
  for (std::size_t i = 0; i < kDecompositionsCount; ++i) singletons += kDecompositions[i].c == 0;
  EXPECT_EQ(singletons, 1035u);
  // Below 0x100 category() reads a separate array instead of the ranges. The plain linear scan
  // finds the range independently, and -1 remains if none contains the code point, so the two
  // tables cannot drift apart unnoticed.
  for (char32_t c = 0; c < 0x100; ++c) {
    int searched = -1;
    for (std::size_t i = 0; i < kCategoryRangesCount && searched < 0; ++i) {
      if (kCategoryRanges[i].a <= c && c <= kCategoryRanges[i].b) searched = static_cast<int>(kCategoryRanges[i].c);
    }
    ASSERT_EQ(kLatin1Categories[c], searched) << static_cast<std::uint32_t>(c);
  }
}

// The fields mean different things per table: first, last and category for ranges; source and its
// one or two parts for decompositions; first, last and class for combining classes; both parts and
// their composite for compositions.
TEST(UnicodeTablesTest, FirstAndLastRecordsOfEachTable) {
  auto same = [](const UnicodeRecord& r, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return r.a == a && r.b == b && r.c == c;
  };
  EXPECT_TRUE(same(kCategoryRanges[0], 0x0000, 0x001F, Cc));
  EXPECT_TRUE(same(kCategoryRanges[1], 0x0020, 0x0020, Zs));
  EXPECT_TRUE(same(kCategoryRanges[2], 0x0021, 0x0023, Po));
  EXPECT_TRUE(same(kCategoryRanges[3], 0x0024, 0x0024, Sc));
  EXPECT_TRUE(same(kCategoryRanges[kCategoryRangesCount - 4], 0xF0000, 0xFFFFD, Co));
  EXPECT_TRUE(same(kCategoryRanges[kCategoryRangesCount - 1], 0x10FFFE, 0x10FFFF, Cn));
  EXPECT_TRUE(same(kDecompositions[0], 0x00C0, 0x0041, 0x0300));
  EXPECT_TRUE(same(kDecompositions[kDecompositionsCount - 1], 0x2FA1D, 0x2A600, 0));
  EXPECT_TRUE(same(kCombiningClasses[0], 0x0300, 0x0314, 230));
  EXPECT_TRUE(same(kCombiningClasses[1], 0x0315, 0x0315, 232));
  EXPECT_TRUE(same(kCombiningClasses[kCombiningClassesCount - 1], 0x1E94A, 0x1E94A, 7));
  EXPECT_TRUE(same(kCompositions[0], 0x003C, 0x0338, 0x226E));
  EXPECT_TRUE(same(kCompositions[kCompositionsCount - 1], 0x115B9, 0x115AF, 0x115BB));
}

// The samples reach all three paths of category(): the array below 0x100, the range search, and
// the early Cn above 0x10FFFF. U+1C89 was assigned in Unicode 16, so older table data would fail
// here.
TEST(UnicodeCategoryTest, CategoriesOfSampleCodePoints) {
  struct Case {
    char32_t c;
    int category;
  };
  const std::vector<Case> cases = {
      {0x110000, Cn}, {0xFFFFFFFF, Cn}, {0x20, Zs},    {U'A', Lu},    {U'z', Ll},    {U'7', Nd},
      {0x1C89, Lu},   {0x0378, Cn},     {0x01C5, Lt},  {0x0300, Mn},  {0x4E00, Lo},  {0xD800, Cs},
      {0xE000, Co},   {0x10FFFF, Cn},   {0x00AD, Cf},  {0x2028, Zl},  {0x2029, Zp},  {0x1F600, So},
      {0x00A7, Po},   {0x20AC, Sc},     {0x2160, Nl},  {0x00B2, No},  {0x005F, Pc},  {0x2010, Pd},
  };
  for (const Case& c : cases) EXPECT_EQ(category(c.c), c.category) << std::hex << static_cast<std::uint32_t>(c.c);
}

// U+0085 is a control character by category, so it needs the explicit test in is_space(); from
// U+00A0 on, the three separator categories decide.
TEST(UnicodeCategoryTest, IsSpaceFollowsWhiteSpaceProperty) {
  for (char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x2028u, 0x2029u,
                     0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // U+200B, U+180E and U+FEFF look like blanks but have category Cf, and U+001F lies just outside
  // the accepted control range.
  for (char32_t c : {0x08u, 0x1Fu, 0x61u, 0x200Bu, 0x180Eu, 0xFEFFu, 0x110000u}) {
    EXPECT_FALSE(is_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Utf8SequenceLengthTest, ValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},
      {"\xEF\xBF\xBF", 3},
      {"\xC0\x80", 0},          // overlong
      {"\xC1\xBF", 0},          // overlong lead
      {"\xE0\x80\x80", 0},      // overlong three-byte
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},
      {"\xE2\x82", 0},  // truncated
      {"\xC3\x41", 0},
  };
  // Every sequence with length 0 must also make decode_utf8 fail, which keeps the reporting and
  // the throwing interface in agreement.
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
    if (c.length == 0) expect_invalid_utf8(c.bytes);
  }
}

// The pair of results separates text that merely stops early from text that is wrong. For E2 82
// two of three bytes are there; for F0 8F only the lead counts, because the second byte after F0
// must be at least 0x90.
TEST(Utf8ValidPrefixTest, ReportsHowMuchOfASequenceIsThere) {
  struct Case {
    std::string bytes;
    std::size_t valid;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"\xE2\x82", 2, 3}, {"\xE2\x41", 1, 3}, {"\x80", 0, 1},     {"a", 1, 1},
      {"\xE2\x82\xAC", 3, 3}, {"\xF0\x9F", 2, 4}, {"\xF0\x8F", 1, 4}, {"\xFF", 0, 1},
  };
  for (const Case& c : cases) {
    // No sequence has length 99, so the check fails if the function leaves the output unwritten.
    std::size_t expected = 99;
    EXPECT_EQ(utf8_valid_prefix(c.bytes, 0, &expected), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(expected, c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(DecodeUtf8Test, DecodesAndEncodesRoundTrip) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(decode_utf8(text), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
  EXPECT_TRUE(decode_utf8("").empty());
  std::size_t length = 0;
  // Offset 3 is the start of the euro sign: "a" takes one byte and U+00E9 two.
  EXPECT_EQ(decode_utf8_at(text, 3, &length), 0x20ACu);
  EXPECT_EQ(length, 3u);
  // A valid beginning does not help: the cut-off sequence at the end rejects the whole text.
  expect_invalid_utf8("ok\xE2\x82");
}

// The values sit on both sides of each length boundary. U+D800 comes out as ED A0 80, a sequence
// the decoder refuses, so callers have to keep surrogates out themselves.
TEST(AppendUtf8Test, WritesEveryLengthWithoutChecking) {
  std::string out;
  append_utf8(out, 0x7F);
  append_utf8(out, 0x80);
  append_utf8(out, 0x7FF);
  append_utf8(out, 0x800);
  append_utf8(out, 0xD800);
  append_utf8(out, 0x10000);
  append_utf8(out, 0x10FFFF);
  EXPECT_EQ(out, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\xA0\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
}

TEST(NfcTest, ComposesDecomposesAndReorders) {
  struct Case {
    std::u32string input;
    std::u32string output;
  };
  // In the last case U+1E9B splits into U+017F and U+0307, and U+0323 sorts between them. U+017F
  // has no composite with U+0323, so it joins U+0307 again and the text ends up as it began.
  const std::vector<Case> cases = {
      {U"A\u030A", U"\u00C5"},
      {U"\u212B", U"\u00C5"},                    // singleton, then recomposed
      {U"\u1100\u1161\u11A8", U"\uAC01"},        // Hangul LV + T
      {U"\uAC00\u11A8", U"\uAC01"},              // LV syllable + T
      {U"\u0958", U"\u0915\u093C"},              // excluded composite stays decomposed
      {U"a\u0323\u0307", U"\u1EA1\u0307"},       // class 220 before 230
      {U"a\u0307\u0323", U"\u1EA1\u0307"},
      {U"\U00011938", U"\U00011938"},            // newer than the normalization data
      {U"\u0344", U"\u0308\u0301"},              // non-starter decomposition
      {U"e\u0301\u0301", U"\u00E9\u0301"},       // second mark blocked by the first
      {U"\u00E9", U"\u00E9"},
      {U"\uD55C\uAE00", U"\uD55C\uAE00"},
      {U"\u1E9B\u0323", U"\u1E9B\u0323"},
  };
  for (const Case& c : cases) EXPECT_EQ(nfc(u8(c.input)), u8(c.output)) << u8(c.input);
  EXPECT_EQ(nfc(""), "");
}

// Combining marks start at U+0300, whose lead byte is 0xCC, so text with smaller bytes has nothing
// to compose and is returned unread. The stray bytes 80 and C0 therefore survive, while E2 forces
// decoding and the error.
TEST(NfcTest, LowBytesPassThroughUncheckedOthersMustBeValid) {
  EXPECT_EQ(nfc("plain ASCII"), "plain ASCII");
  EXPECT_EQ(nfc("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(nfc("\x80\xC0 stray"), "\x80\xC0 stray");
  try {
    nfc("\xE2\x82");
    FAIL() << "accepted invalid text";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nerrin: unicode: input is not valid UTF-8");
  }
}

// decompose() appends to its output, hence the clear() between calls. U+1E69 must be taken apart
// down to the base letter, a Hangul syllable into its jamo, and a character without a
// decomposition yields itself.
TEST(DecomposeTest, FullCanonicalDecomposition) {
  std::u32string out;
  decompose(0x1E69, out);  // s with dot below and dot above
  EXPECT_EQ(out, (std::u32string{U's', 0x0323, 0x0307}));
  out.clear();
  decompose(0xAC01, out);
  EXPECT_EQ(out, (std::u32string{0x1100, 0x1161, 0x11A8}));
  out.clear();
  decompose(U'x', out);
  EXPECT_EQ(out, U"x");
}

TEST(UnicodeReferenceTest, NamesTheReproducedTokenizer) { EXPECT_STREQ(reference(), "tokenizers 0.23.3"); }

}  // namespace
}  // namespace nerrin::unicode
