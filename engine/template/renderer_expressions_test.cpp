/*
 * Pairs of expression source and expected text go through expect_expressions, one table per group
 * of operators. A row whose expectation opens with E1 wants the expression to fail with that
 * message; the other rows give the printed form, which also shows the result's type, as in 0.5
 * against 2. Several pairs of rows sit on either side of a limit, so moving a limit or changing a
 * conversion shows up in one of the two.
 */
#include <gtest/gtest.h>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::expect_expressions;

// Power groups from the left here: 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64, not 2 ** 9 = 512. Integer
// results that leave the signed 64-bit range must fail rather than wrap or turn into floats.
TEST(RendererEvalTest, IntegerArithmeticRefusesOverflow) {
  // The lowest integer is written as -9223372036854775807 - 1 because its magnitude does not fit
  // as a positive literal; negating it or dividing it by -1 would give 2**63. Floor division
  // rounds down and the remainder takes the divisor's sign: 7 // -2 is -4 and 7 % -2 is -1, since
  // -2 * -4 - 1 = 7. True division goes through doubles, so 2**53 is accepted and 2**53 + 1, which
  // a double cannot hold, is refused.
  expect_expressions({
      {"1 + 2 * 3 ** 2", "19"},
      {"2 ** 3 ** 2", "64"},
      {"9223372036854775807 + 1", E1 "integers beyond 64 bits are not supported"},
      {"-(-9223372036854775807 - 1)", E1 "integers beyond 64 bits are not supported"},
      {"-9223372036854775807 - 2", E1 "integers beyond 64 bits are not supported"},
      {"4611686018427387904 * 2", E1 "integers beyond 64 bits are not supported"},
      {"2 ** 62", "4611686018427387904"},
      {"2 ** 63", E1 "integers beyond 64 bits are not supported"},
      {"3 ** 0", "1"},
      {"7 // -2", "-4"},
      {"7 % -2", "-1"},
      {"-7 % 2", "1"},
      {"5 % -1", "0"},
      {"(-9223372036854775807 - 1) // -1", E1 "integers beyond 64 bits are not supported"},
      {"1 // 0", E1 "integer division or modulo by zero"},
      {"1 % 0", E1 "integer division or modulo by zero"},
      {"1 / 2", "0.5"},
      {"9007199254740993 / 1", E1 "dividing integers beyond 2**53 is not supported"},
      {"9007199254740992 / 1", "9007199254740992.0"},
      {"1 / 0", E1 "division by zero"},
      {"2 ** -1", "0.5"},
      {"0 ** -1", E1 "0.0 cannot be raised to a negative power"},
      {"true + true", "2"},
      {"-true", "-1"},
      {"+false", "0"},
  });
}

// Overflow differs by operator: 1e308 * 10 gives inf, while 10.0 ** 400 is an error.
TEST(RendererEvalTest, FloatArithmetic) {
  // Unary minus binds tighter than %, so -7.5 % 2 is (-7.5) % 2: the quotient -3.75 floors to -4,
  // and -7.5 + 8 leaves 0.5. A zero remainder takes the divisor's sign too, which turns -0.0 into
  // 0.0.
  expect_expressions({
      {"7.5 // 2", "3.0"},
      {"-7.5 % 2", "0.5"},
      {"7.5 % -2", "-0.5"},
      {"-0.0 % 2", "0.0"},
      {"1.0 / 0", E1 "float division by zero"},
      {"1.0 // 0", E1 "float floor division by zero"},
      {"1.0 % 0", E1 "float modulo by zero"},
      {"0.0 ** -1", E1 "0.0 cannot be raised to a negative power"},
      {"(-8) ** (1/3)", E1 "complex powers are not supported"},
      {"10.0 ** 400", E1 "numerical result out of range"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"-(0.0)", "-0.0"},
      {"1e308 * 10", "inf"},
  });
}

// An undefined name joins as empty text with ~ but fails with +. Adding a plain string to a safe
// one escapes the plain side, so '<' becomes &lt;.
TEST(RendererEvalTest, StringsListsAndMixedOperands) {
  // The repeat limits are inclusive: 67108864 characters pass and one more fails. A negative count
  // yields an empty string instead of an error.
  expect_expressions({
      {"'a' ~ undefined_name ~ 1", "a1"},
      {"'a' + undefined_name", E1 "'undefined_name' is undefined"},
      {"'ab' + 1", E1 "unsupported operand type(s) for +: 'str' and 'int'"},
      {"'%s' % 1", E1 "printf-style '%' string formatting is not supported"},
      {"[1, 2] + (3,)", E1 "unsupported operand type(s) for +: 'list' and 'tuple'"},
      {"[1, 2] + [3]", "[1, 2, 3]"},
      {"(1,) + (2,)", "(1, 2)"},
      {"3 * 'ab'", "ababab"},
      {"'ab' * 3", "ababab"},
      {"'ab' * -2", ""},
      {"[0] * 3", "[0, 0, 0]"},
      {"('x' * 67108864) | length", "67108864"},
      {"'x' * 67108865", E1 "repeated string is too large"},
      {"[0] * 4194305", E1 "repeated list is too large"},
      {"'a' - 'b'", E1 "unsupported operand type(s) for -: 'str' and 'str'"},
      {"none * 2", E1 "unsupported operand type(s) for *: 'NoneType' and 'int'"},
      {"'<' + ('b' | safe)", "&lt;b"},
      {"+'a'", E1 "bad operand type for unary +: 'str'"},
      {"-none", E1 "bad operand type for unary -: 'NoneType'"},
      {"-undefined_name", E1 "'undefined_name' is undefined"},
  });
}

// Integers and floats compare by exact value. Converting 9007199254740993 to a double first would
// round it to 9007199254740992 and make the two equal.
TEST(RendererEvalTest, ComparisonsAndEquality) {
  // A chain tests neighbouring pairs and stops at the first false one. 1 < 3 < 2 ends on 3 < 2,
  // whereas comparing the result of 1 < 3 with 2 would print True. In 1 > 2 < 'x' the mixed
  // comparison is not reached, so no error appears. A list and a tuple may be tested for equality
  // but not ordered.
  expect_expressions({
      {"1 == 1.0", "True"},
      {"true == 1", "True"},
      {"1.0 == true", "True"},
      {"(0.0 / 1) == 0", "True"},
      {"[1] == (1,)", "False"},
      {"{'a': 1, 'b': 2} == {'b': 2, 'a': 1}", "True"},
      {"9007199254740993 > 9007199254740992.0", "True"},
      {"9007199254740993 == 9007199254740992.0", "False"},
      {"'ab' < 'b'", "True"},
      {"[1, 2] < [1, 3]", "True"},
      {"[1] < [1, 0]", "True"},
      {"(1,) < [2]", E1 "'<' not supported between instances of 'tuple' and 'list'"},
      {"1 < 'a'", E1 "'<' not supported between instances of 'int' and 'str'"},
      {"x < 1", E1 "'x' is undefined"},
      {"1 < 2 < 3", "True"},
      {"1 < 3 < 2", "False"},
      {"0 < 1 < 'x'", E1 "'<' not supported between instances of 'int' and 'str'"},
      {"1 > 2 < 'x'", "False"},
      {"'' in 'abc'", "True"},
      {"'bc' in 'abc'", "True"},
      {"1 in 'abc'", E1 "'in <string>' requires string as left operand, not int"},
      {"1 in none", E1 "argument of type 'NoneType' is not iterable"},
      {"1 in undefined_variable", "False"},
      {"[1] in {}", E1 "unhashable type: 'list'"},
      {"'a' not in ['a']", "False"},
      {"'k' in {'k': 1}.keys()", "True"},
      {"not a == b", "False"},
      {"undefined_name == other_undefined", "True"},
  });
}

// An inline if without else yields an undefined value that prints as nothing and fails once it is
// used in arithmetic.
TEST(RendererEvalTest, ConditionalsBooleansAndLiterals) {
  // The operators and/or return an operand and skip the right side when the left decides, so
  // undefined_name.x is not evaluated after none. A repeated dict key keeps one entry with the
  // last value.
  expect_expressions({
      {"x if false", ""},
      {"(x if false) + 1",
       E1 "the inline if-expression on line 1 evaluated to false and no else section was defined."},
      {"'a' if 0 else 'b' if 1 else 'c'", "b"},
      {"0 or 'x'", "x"},
      {"1 and 0", "0"},
      {"none and undefined_name.x", "None"},
      {"{'a': 1, 'a': 2}", "{'a': 2}"},
      {"{[1]: 2}", E1 "unhashable type: 'list'"},
      {"{(1, [2]): 3}", E1 "unhashable type: 'tuple'"},
      {"()", "()"},
      {"(1,)", "(1,)"},
      {"[1, 2,]", "[1, 2]"},
      {"{'a': 1,}", "{'a': 1}"},
      {"'a' \"b\"", "ab"},
      {"undefined_name", ""},
      {"loop", ""},
      {"range", E1 "printing a function object is not supported"},
  });
}

// String positions count code points, not bytes: [1:3] takes the two-byte letter and the l after
// it, three bytes in all.
TEST(RendererEvalTest, SlicesAndIndexing) {
  // Out-of-range bounds are clamped: [5:0:-1] on three items starts at index 2, takes 3 and 2, and
  // stops before index 0. The largest 64-bit step is there because adding it to index 1 would
  // overflow.
  expect_expressions({
      {"'h\xC3\xA9llo'[1:3]", "\xC3\xA9l"},
      {"[1, 2, 3][::-1]", "[3, 2, 1]"},
      {"[1, 2, 3][-5:2]", "[1, 2]"},
      {"[1, 2, 3][1:]", "[2, 3]"},
      {"[1, 2, 3][:-1]", "[1, 2]"},
      {"[1, 2, 3, 4][::2]", "[1, 3]"},
      {"(1, 2, 3)[5:0:-1]", "(3, 2)"},
      {"'abc'[none:2]", "ab"},
      {"range(3)[1:]", E1 "slicing a range is not supported"},
      {"'abc'[::0]", E1 "slice step cannot be zero"},
      {"'abc'['a':]", E1 "slice indices other than integers or None are not supported"},
      {"{}[1:]", E1 "slicing a 'dict' object is not supported"},
      {"nothing[1:]", E1 "'nothing' is undefined"},
      {"'abc'[1:2:9223372036854775807]", "b"},
      {"x.0", E1 "'x' is undefined"},
  });
}

}  // namespace
}  // namespace nerrin
