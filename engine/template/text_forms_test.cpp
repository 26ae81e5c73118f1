/*
 * Checks the text forms at two levels. Floats and HTML escaping are tested by calling the
 * functions directly, while repr is tested through rendered expressions, where a list around a
 * string makes it print with its quotes and escapes.
 */
#include "engine/template/text_forms.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::expect_expressions;

// Starts from an empty string so that the result holds nothing but the number's own text.
std::string float_text(double x) {
  std::string out;
  append_float(out, x);
  return out;
}

// The rows sit on both sides of each layout boundary: 1e15 against 1e16, and 0.0001 against 1e-5.
// The smallest and largest doubles, signed zeros, infinities and NaN cover the ends of the range
// and the special branches.
TEST(AppendFloatTest, ShortestDigitsThatReadBack) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {3.14, "3.14"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << text;
}

// Covers quote choice, each escape width and the kinds that refuse to print. The expected strings
// are C++ literals too, so a doubled backslash in a row stands for one in the output.
TEST(AppendReprTest, ValuesPrintInTheirReprForm) {
  expect_expressions({
      {"[1, 'a', none, true, 1.0]", "[1, 'a', None, True, 1.0]"},
      {"(1,)", "(1,)"},
      {"range(0, 10, 2)", "range(0, 10, 2)"},
      {"range(3, 5)", "range(3, 5)"},
      {"{}", "{}"},
      {"namespace(x=1)", "<Namespace {'x': 1}>"},
      {"[\"it's\"]", "[\"it's\"]"},
      {"['a\\'b\"c']", "['a\\'b\"c']"},
      {"['\\t\\\\']", "['\\t\\\\']"},
      {"['\\x01\\x7f']", "['\\x01\\x7f']"},
      {"['\\xa0\\u2028\\ue000\\U0010ffff']", "['\\xa0\\u2028\\ue000\\U0010ffff']"},
      {"['\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC']", "['\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC']"},
      {"['\\u00ad']", "['\\xad']"},
      {"[('a' | safe)]", "[Markup('a')]"},
      {"{'a': none}", "{'a': None}"},
      {"['']", "['']"},
      {"[[1] | reverse]", E1 "printing a generator is not supported"},
      {"[undefined_name]", "[Undefined]"},
      {"[range]", E1 "printing a function object is not supported"},
      {"none", "None"},
      {"true", "True"},
      {"-5", "-5"},
      {"1e-4", "0.0001"},
      {"1e-5", "1e-05"},
  });
}

// The second check makes sure that multi-byte characters pass through whole, since the escaper
// works byte by byte.
TEST(HtmlEscapeTest, EscapesTheFiveCharacters) {
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(html_escape("\xC3\xA9 plain"), "\xC3\xA9 plain");
}

}  // namespace
}  // namespace nerrin
