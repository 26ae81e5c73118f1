/*
 * Checks the three readings of an integer in both forms that callers can use. The first test feeds
 * text, where anything but a whole signed 64-bit decimal has to come back absent from all three
 * functions. The second feeds 64-bit integers through one table that sets the cardinal, ordinal
 * and year of the same number side by side, so a change to one reading shows up against the
 * others.
 */
#include "packages/voxmere/lexora/number_words.h"

#include <gtest/gtest.h>

namespace tolvane::voxmere::lexora::number_words {
namespace {

TEST(NumberToWordsTest, TextFormsRejectWhatIsNotAWholeInteger) {
  // Signs without digits, separators and surrounding spaces are refused rather than skipped.
  // U+0663 is a digit in Unicode but not in ASCII, and 9223372036854775808 is one more than a
  // signed 64-bit integer can hold.
  for (const char* text : {"", "+", "-", "1,000", "1.5", " 1", "\u0663", "9223372036854775808", "1 "}) {
    EXPECT_EQ(cardinal(std::string_view(text)), std::nullopt) << text;
    EXPECT_EQ(ordinal(std::string_view(text)), std::nullopt) << text;
    EXPECT_EQ(year(std::string_view(text)), std::nullopt) << text;
  }
  // A sign on zero leaves no trace, so "-0" must not become "minus zero".
  for (const char* zero : {"0", "-0", "+0"}) EXPECT_EQ(cardinal(std::string_view(zero)), "zero");
  EXPECT_EQ(cardinal(std::string_view("007")), "seven");
  // The largest accepted value has seven groups of three digits. The group 036 must read
  // "thirty-six", with no word for its missing hundreds.
  EXPECT_EQ(cardinal(std::string_view("9223372036854775807")),
            "nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six "
            "billion eight hundred fifty-four million seven hundred seventy-five thousand eight hundred seven");
}

// In the ordinal column just the last number word changes, even after a hyphen: 21 gives
// "twenty-first" and 1900 gives "one thousand nine hundredth".
TEST(NumberToWordsTest, ReadingsTable) {
  struct Case {
    std::int64_t n;
    const char* cardinal;
    const char* ordinal;
    const char* year;
  };
  // Years from 1000 to 9999 mostly split into two pairs: 1905 is 19 and 05, hence "nineteen
  // oh-five", and a zero second pair reads "hundred", as in 1900. The rows 2000 and 2001 keep the
  // cardinal, while 2010 splits again into "twenty ten". Rows below 1000 and from 10000 up repeat
  // the cardinal, and -1999 splits its magnitude after "minus".
  const Case cases[] = {
      {0, "zero", "zeroth", "zero"},
      {12, "twelve", "twelfth", "twelve"},
      {15, "fifteen", "fifteenth", "fifteen"},
      {20, "twenty", "twentieth", "twenty"},
      {21, "twenty-one", "twenty-first", "twenty-one"},
      {40, "forty", "fortieth", "forty"},
      {99, "ninety-nine", "ninety-ninth", "ninety-nine"},
      {100, "one hundred", "one hundredth", "one hundred"},
      {101, "one hundred one", "one hundred first", "one hundred one"},
      {110, "one hundred ten", "one hundred tenth", "one hundred ten"},
      {999, "nine hundred ninety-nine", "nine hundred ninety-ninth", "nine hundred ninety-nine"},
      {1000, "one thousand", "one thousandth", "ten hundred"},
      {1001, "one thousand one", "one thousand first", "ten oh-one"},
      {1100, "one thousand one hundred", "one thousand one hundredth", "eleven hundred"},
      {1900, "one thousand nine hundred", "one thousand nine hundredth", "nineteen hundred"},
      {1905, "one thousand nine hundred five", "one thousand nine hundred fifth", "nineteen oh-five"},
      {2000, "two thousand", "two thousandth", "two thousand"},
      {2001, "two thousand one", "two thousand first", "two thousand one"},
      {2010, "two thousand ten", "two thousand tenth", "twenty ten"},
      {2105, "two thousand one hundred five", "two thousand one hundred fifth", "twenty-one oh-five"},
      {9999, "nine thousand nine hundred ninety-nine", "nine thousand nine hundred ninety-ninth",
       "ninety-nine ninety-nine"},
      {10000, "ten thousand", "ten thousandth", "ten thousand"},
      {12345, "twelve thousand three hundred forty-five", "twelve thousand three hundred forty-fifth",
       "twelve thousand three hundred forty-five"},
      {200000, "two hundred thousand", "two hundred thousandth", "two hundred thousand"},
      {1000000, "one million", "one millionth", "one million"},
      {1000001, "one million one", "one million first", "one million one"},
      {2000000000, "two billion", "two billionth", "two billion"},
      {1000000000000000000, "one quintillion", "one quintillionth", "one quintillion"},
      {-5, "minus five", "minus fifth", "minus five"},
      {-44, "minus forty-four", "minus forty-fourth", "minus forty-four"},
      {-1999, "minus one thousand nine hundred ninety-nine", "minus one thousand nine hundred ninety-ninth",
       "minus nineteen ninety-nine"},
  };
  // The 64-bit overloads return plain strings, so no row can be absent; the number is printed to
  // identify a failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(cardinal(c.n), c.cardinal) << c.n;
    EXPECT_EQ(ordinal(c.n), c.ordinal) << c.n;
    EXPECT_EQ(year(c.n), c.year) << c.n;
  }
}

}  // namespace
}  // namespace tolvane::voxmere::lexora::number_words
