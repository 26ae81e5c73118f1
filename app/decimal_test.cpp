/*
 * Checks Decimal through its public functions: text in and out, refused text, ordering by value,
 * and the way to and from double. Most cases sit in tables, and the failing input is streamed into
 * the message to tell the rows apart.
 */
#include "app/decimal.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace decimal_test {

TEST(DecimalTest, ParsesAndPrintsPlainText) {
  struct Case {
    std::string_view input, printed;
  };
  // The rows cover trailing and leading zeros, a negative zero that loses its sign, both exponent
  // directions and the full 38 digits.
  const Case cases[] = {
      {"2.5", "2.5"},   {"2.50", "2.5"},      {"-0.01", "-0.01"}, {"1200", "1200"},     {"1.2e3", "1200"},
      {"0", "0"},       {"-0.000", "0"},      {"+7", "7"},        {"12.345E-2", "0.12345"},
      {"007.10", "7.1"}, {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
  };
  for (const auto& c : cases) {
    auto d = Decimal::parse(c.input);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(d) << c.input;
    EXPECT_EQ(d->toString(), c.printed) << c.input;
  }
}

TEST(DecimalTest, RejectsMalformedText) {
  // A point needs digits on both sides, an exponent needs its own digits, and spaces are not
  // skipped.
  const std::string_view cases[] = {"", "-", ".", "1.", ".5", "1e", "1e+", "1.2.3", "1,5", " 1", "1 ", "0x10", "nan",
                                    "inf", "1e99999",
                                    "123456789012345678901234567890123456789"};  // 39 digits
  for (auto text : cases) EXPECT_FALSE(Decimal::parse(text)) << text;
}

TEST(DecimalTest, ComparesByValue) {
  EXPECT_EQ(*Decimal::parse("2.5"), *Decimal::parse("2.50"));
  EXPECT_EQ(*Decimal::parse("100"), Decimal(100));
  EXPECT_NE(*Decimal::parse("2.5"), *Decimal::parse("2.05"));
  struct Case {
    std::string_view lower, higher;
  };
  // 9.99 and 10 differ in the position of the leading digit, 2.5 and 2.51 only in length; the
  // negative pairs check that the order is reversed.
  const Case cases[] = {{"2.5", "2.51"}, {"-3", "-2.99"}, {"-1", "0"}, {"0", "0.001"}, {"9.99", "10"}, {"-10", "-9.99"}};
  for (const auto& c : cases) {
    EXPECT_LT(*Decimal::parse(c.lower), *Decimal::parse(c.higher)) << c.lower << " < " << c.higher;
    EXPECT_GT(*Decimal::parse(c.higher), *Decimal::parse(c.lower)) << c.higher << " > " << c.lower;
  }
}

TEST(DecimalTest, ConvertsFromAndToDouble) {
  EXPECT_EQ(Decimal::fromDouble(0.1)->toString(), "0.1");
  EXPECT_EQ(Decimal::fromDouble(12.34)->toString(), "12.34");
  EXPECT_EQ(Decimal::fromDouble(-5.0)->toString(), "-5");
  EXPECT_FALSE(Decimal::fromDouble(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(Decimal::fromDouble(std::numeric_limits<double>::infinity()));
  // Exact equality is meant: the parsed digits must round to the same double as the literal.
  EXPECT_EQ(Decimal::parse("19.99")->toDouble(), 19.99);
  EXPECT_EQ(Decimal::parse("-0.5")->toDouble(), -0.5);
}

}  // namespace decimal_test
}  // namespace tolvane
