/*
 * Checks the "is" tests through whole templates, so each row covers parsing, argument binding,
 * evaluation and printing together. A row expects either the printed boolean or the complete error
 * text with its line prefix.
 */
#include <gtest/gtest.h>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::expect_expressions;

// The pairs that look alike matter most here: true is a number but not an integer, 1 is not true,
// and a dict's keys are iterable but not a sequence. An undefined name still passes as a sequence.
TEST(RendererTestTest, KindTests) {
  expect_expressions({
      {"undefined_name is defined", "False"},
      {"undefined_name is undefined", "True"},
      {"none is none", "True"},
      {"none is defined", "True"},
      {"('a' | safe) is string", "True"},
      {"true is number", "True"},
      {"true is integer", "False"},
      {"1.5 is float", "True"},
      {"1 is true", "False"},
      {"0 is false", "False"},
      {"false is boolean", "True"},
      {"{} is mapping", "True"},
      {"namespace() is mapping", "False"},
      {"'ab' is iterable", "True"},
      {"'ab' is sequence", "True"},
      {"{'a': 1}.keys() is sequence", "False"},
      {"{'a': 1}.keys() is iterable", "True"},
      {"range(2) is sequence", "True"},
      {"5 is iterable", "False"},
      {"x is sequence", "True"},
      {"x is not defined", "True"},
  });
}

// Covers both ways to pass an argument, with and without parentheses, the aliases equalto and
// greaterthan, and the failures for a missing, surplus or wrongly named argument.
TEST(RendererTestTest, ComparisonAndArithmeticTests) {
  expect_expressions({
      {"3 is eq 3.0", "True"},
      {"3 is equalto(3)", "True"},
      {"3 is ne 4", "True"},
      {"3 is eq(b=3)", E1 "test() got an unexpected keyword argument 'b'"},
      {"3 is in([1, 3])", "True"},
      {"3 is in(seq=[1, 3])", "True"},
      {"'b' is in 'abc'", "True"},
      {"1 is lt 'a'", E1 "'<' not supported between instances of 'int' and 'str'"},
      {"2 is ge 2", "True"},
      {"1 is greaterthan 0", "True"},
      {"10 is divisibleby(0)", E1 "integer division or modulo by zero"},
      {"10 is divisibleby 5", "True"},
      {"10 is divisibleby(num=5)", "True"},
      {"-3 is odd", "True"},
      {"3.0 is odd", "True"},
      {"3.5 is odd", "False"},
      {"4 is even", "True"},
      {"'a' is odd", E1 "printf-style '%' string formatting is not supported"},
      {"3 is odd(1)", E1 "test() takes at most 0 arguments (1 given)"},
      {"3 is eq", E1 "test() is missing a required argument"},
  });
}

}  // namespace
}  // namespace nerrin
