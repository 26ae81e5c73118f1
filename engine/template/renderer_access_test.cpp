/*
 * Checks attribute and subscript access by rendering small templates and expressions and comparing
 * the output or the error text. Many rows come in pairs: a bare lookup that prints nothing, and
 * the same lookup used in an operation, which brings out the message stored in the undefined
 * value. The cases follow the order of rules in getattr and getitem, so a change to that order
 * shows up here.
 */
#include <gtest/gtest.h>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::expect_expressions;
using testing::expect_templates;

// Separates the two kinds of refusal. Unsafe and double-underscore names give undefined values
// that fail on use, while unsupported names fail as soon as they are looked up. Calling a mutator
// directly is reported as an unsupported method instead.
TEST(RendererGetattrTest, SandboxRefusals) {
  expect_templates({
      {"{{ messages.append }}", ""},
      {"{{ messages.append + 1 }}", E1 "access to attribute 'append' of 'list' object is unsafe."},
      {"{{ messages.pop + 1 }}", E1 "access to attribute 'pop' of 'list' object is unsafe."},
      {"{{ {}.update + 1 }}", E1 "access to attribute 'update' of 'dict' object is unsafe."},
      {"{{ {}.setdefault('a', 1) }}", E1 "unsupported method '.setdefault()'"},
      {"{{ messages.append(1) }}", E1 "unsupported method '.append()'"},
      {"{{ 'abc'.__class__ }}", ""},
      {"{{ ('abc'.__class__).x }}", E1 "'str object' has no attribute '__class__'"},
      {"{{ messages.__class__.__mro__ }}", E1 "'list object' has no attribute '__class__'"},
      {"{{ {}['__class__'] + 1 }}", E1 "'dict object' has no attribute '__class__'"},
      {"{{ (1).real }}", E1 "attribute 'real' of a number is not supported"},
      {"{{ (1.5).as_integer_ratio }}", E1 "attribute 'as_integer_ratio' of a number is not supported"},
      {"{{ true.bit_length }}", E1 "attribute 'bit_length' of a number is not supported"},
      {"{{ ([1] | reverse).gi_frame }}", E1 "attribute 'gi_frame' of a generator is not supported"},
      {"{{ ([1] | reverse).send }}", E1 "attribute 'send' of a generator is not supported"},
      {"{{ {}.keys().mapping }}", E1 "attribute 'mapping' of a dict view is not supported"},
      {"{{ {}.items().isdisjoint }}", E1 "attribute 'isdisjoint' of a dict view is not supported"},
      {"{% macro m() %}{% endmacro %}{{ m.arguments }}", E1 "attribute 'arguments' of a macro is not supported"},
      {"{% macro m() %}{% endmacro %}{{ m.caller }}", E1 "attribute 'caller' of a macro is not supported"},
      {"{{ undefined_name.x }}", E1 "'undefined_name' is undefined"},
      {"{{ none.x }}", ""},
      {"{{ range.x + 1 }}", E1 "'function object' has no attribute 'x'"},
  });
}

// The two rows with the key 'keys' pin down that a dot prefers the method and a subscript prefers
// the entry.
TEST(RendererGetattrTest, AttributesOfEachKind) {
  expect_expressions({
      {"{'a': 1}.a", "1"},
      {"{'keys': 1}.keys", E1 "printing a builtin_function_or_method object is not supported"},
      {"{'keys': 1}['keys']", "1"},
      {"range(1, 10, 2).start", "1"},
      {"range(1, 10, 2).stop", "10"},
      {"(1, 2).count(1)", "1"},
      {"[1, 2].index", E1 "printing a builtin_function_or_method object is not supported"},
      {"[1, 2].nope + 1", E1 "'list object' has no attribute 'nope'"},
      {"namespace(a=1).a", "1"},
      {"namespace(a=1)['a']", "1"},
  });
}

// Covers negative, boolean and out-of-range positions, multi-byte characters and the markup flag.
// The row {1: 'one'}[1.0] shows that dict lookup treats equal numbers as the same key, and the [1]
// key shows that an unhashable key reads as missing.
TEST(RendererGetitemTest, IndexesAndKeys) {
  expect_expressions({
      {"[1, 2][-1]", "2"},
      {"[1, 2][5]", ""},
      {"[1, 2][5] + 1", E1 "'list object' has no attribute 5"},
      {"[1, 2][true]", "2"},
      {"'h\xC3\xA9llo'[1]", "\xC3\xA9"},
      {"'abc'[-4]", ""},
      {"('a' | safe)[0]", "a"},
      {"[('a' | safe)[0]]", "[Markup('a')]"},
      {"{'a': 1}['b'] + 1", E1 "'dict object' has no attribute 'b'"},
      {"{(1, 2): 3}[(1, 2)]", "3"},
      {"{1: 'one'}[1.0]", "one"},
      {"{'a': 1}[[1]] + 1", E1 "'dict object' has no attribute [1]"},
      {"range(5)[2]", "2"},
      {"'abc'['upper']()", E1 "unsupported call expression"},
      {"undefined_name[0]", E1 "'undefined_name' is undefined"},
  });
}

}  // namespace
}  // namespace nerrin
