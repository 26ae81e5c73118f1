/*
 * Tests the string helpers for stripping, case mapping, number reading and splitting into code
 * points. Several tests run a table of inputs through a loop and stream the text into the failure
 * message, which shows the row at fault. Where a helper must fail rather than return false,
 * RuntimeFailure is caught and its message compared.
 */
#include "engine/template/string_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nerrin {
namespace {

// Turns a thrown failure into its message, so that accepted and refused texts can be compared in
// the same way.
std::string caseless_outcome(std::string_view text) {
  try {
    require_caseless(text);
    return "passes";
  } catch (const RuntimeFailure& failure) {
    return failure.message;
  }
}

TEST(PyStripTest, WhiteSpaceAndCharacterSets) {
  const CharSet space;
  EXPECT_EQ(py_strip("  a b  ", space, true, true), "a b");
  EXPECT_EQ(py_strip("  a b  ", space, true, false), "a b  ");
  EXPECT_EQ(py_strip("  a b  ", space, false, true), "  a b");
  EXPECT_EQ(py_strip("abcba", CharSet("ab"), true, true), "c");
  EXPECT_EQ(py_strip("abab", CharSet("ab"), true, true), "");
  // White space of several bytes (U+3000 and U+00A0) and the control byte 1C are stripped, but
  // U+200B, the zero-width space in the next check, is not.
  EXPECT_EQ(py_strip("\xE3\x80\x80x\xC2\xA0\x1C", space, true, true), "x");
  EXPECT_EQ(py_strip("\xE2\x80\x8Bx", space, true, true), "\xE2\x80\x8Bx");
  EXPECT_EQ(py_strip("\xC3\xA9x\xC3\xA9", CharSet("\xC3\xA9"), true, true), "x");
}

TEST(RequireCaselessTest, RefusesCasedNonAsciiLetters) {
  for (const char* text : {"abc", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xCA\xBC", "1 + 2"}) {
    EXPECT_EQ(caseless_outcome(text), "passes") << text;
  }
  // Covers lower-case, title-case and letter-number categories and two entries of the extra table,
  // U+00AA and U+24B6. The last literal is split because an e straight after \x9F would be read as
  // another hex digit.
  for (const char* text : {"\xC3\xA9", "\xC7\x85", "\xE2\x85\xAB", "\xC2\xAA", "\xE2\x92\xB6", "stra\xC3\x9F" "e"}) {
    EXPECT_EQ(caseless_outcome(text), "Unicode case mapping of non-ASCII letters is not supported") << text;
  }
}

TEST(PyCaseMappingTest, AsciiOnly) {
  EXPECT_EQ(py_capitalize("hELLO"), "Hello");
  EXPECT_EQ(py_title("o'neil mc-2x"), "O'Neil Mc-2X");
  EXPECT_EQ(py_title("hello wORLD"), "Hello World");
  EXPECT_EQ(py_upper("a\xE6\x97\xA5z"), "A\xE6\x97\xA5Z");
  EXPECT_EQ(py_lower("ABC"), "abc");
}

TEST(PyParseIntTest, ReadsAndDeclines) {
  // value is compared only for accepted texts, so refused rows just hold 0 there.
  struct Case {
    const char* text;
    std::int64_t base;
    bool accepted;
    std::int64_t value;
  };
  const Case cases[] = {
      {" 42 ", 10, true, 42},          {"+0x_1f", 0, true, 31},       {"0b101", 2, true, 5},
      {"z", 36, true, 35},             {"9223372036854775807", 10, true, 9223372036854775807},
      {"-17", 10, true, -17},          {"000", 0, true, 0},           {"0_0", 0, true, 0},
      {"010", 10, true, 10},           {"0x1f", 10, false, 0},        {"1__0", 10, false, 0},
      {"_10", 10, false, 0},           {"10_", 10, false, 0},         {"", 10, false, 0},
      {"12", 1, false, 0},             {"12", 37, false, 0},          {"010", 0, false, 0},
      {"1.5", 10, false, 0},           {"0x", 0, false, 0},
  };
  for (const Case& c : cases) {
    std::int64_t value = 0;
    EXPECT_EQ(py_parse_int(c.text, c.base, &value), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // Both have the magnitude 2^63, one more than the largest accepted. ADD_FAILURE is reached only
  // if nothing is thrown.
  for (const char* text : {"9223372036854775808", "-9223372036854775808"}) {
    std::int64_t value = 0;
    try {
      py_parse_int(text, 10, &value);
      ADD_FAILURE() << text;
    } catch (const RuntimeFailure& failure) {
      EXPECT_EQ(failure.message, "integers beyond 64 bits are not supported");
    }
  }
  std::int64_t value = 0;
  try {
    // U+0663 is a decimal digit in Unicode but not in ASCII, so this throws instead of returning
    // false.
    py_parse_int("\xD9\xA3", 10, &value);
    ADD_FAILURE();
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message, "converting non-ASCII digits to a number is not supported");
  }
}

TEST(PyParseFloatTest, ReadsAndDeclines) {
  // Exponents beyond the range of double are accepted and give infinity or 0.
  const std::pair<const char*, double> accepted[] = {
      {"1_000.5", 1000.5}, {".5", 0.5}, {"5.", 5.0}, {"1E+5", 100000.0}, {"-2.5e-1", -0.25},
      {"InFiNiTy", std::numeric_limits<double>::infinity()}, {"1e999", std::numeric_limits<double>::infinity()},
      {"1e-999", 0.0}, {" 3 ", 3.0},
  };
  for (const auto& [text, expected] : accepted) {
    double value = 0;
    EXPECT_TRUE(py_parse_float(text, &value)) << text;
    EXPECT_EQ(value, expected) << text;
  }
  double nan = 0;
  EXPECT_TRUE(py_parse_float("-nan", &nan));
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(nan));
  for (const char* text : {".", "e5", "1e", "1_e5", "0x10", "1.5.2", "", "1._5", "--1"}) {
    double value = 0;
    EXPECT_FALSE(py_parse_float(text, &value)) << text;
  }
}

TEST(CodePointsTest, OneStringPerCharacter) {
  const std::vector<Value> parts = code_points("a\xC3\xA9\xE6\x97\xA5");
  // Ends the test on a wrong count, before the indexing below.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].str(), "a");
  EXPECT_EQ(parts[1].str(), "\xC3\xA9");
  EXPECT_EQ(parts[2].str(), "\xE6\x97\xA5");
}

}  // namespace
}  // namespace nerrin
