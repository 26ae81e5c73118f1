/*
 * Pins the filters' results and error messages with tables that pair an expression with the text
 * it must give. A row may expect an error instead, and then the wording counts too, since it
 * follows what Python or Jinja would say. Most tables take single expressions; the last one takes
 * whole templates, because it has to keep a generator in a variable and use it twice. Neighbouring
 * rows often differ in one argument, which shows what that argument changes.
 */
#include <gtest/gtest.h>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::expect_expressions;

// default replaces undefined values only, so none stays None unless the boolean flag is set. int
// reads strings in base 10, so '0x1A' falls back to 0 and needs base 16 or 0 to give 26, while
// '010' in base 0 gives 10, not octal 8. The string 'inf' falls back to 0, but an infinite number
// is an error. The smallest integer is written as a subtraction because its digits without the
// sign do not fit into 64 bits.
TEST(RendererFilterTest, DefaultAbsAndConversions) {
  expect_expressions({
      {"undefined_name | default('x')", "x"},
      {"none | default('x')", "None"},
      {"'' | default('x', true)", "x"},
      {"'' | d('x', boolean=false)", ""},
      {"undefined_name | default", ""},
      {"undefined_name | default(default_value=[1])", "[1]"},
      {"1 | default(1, 2, 3)", E1 "default() takes at most 2 arguments (3 given)"},
      {"1 | default(1, default_value=2)", E1 "default() got multiple values for argument 'default_value'"},
      {"1 | default(nope=2)", E1 "default() got an unexpected keyword argument 'nope'"},
      {"-3 | abs", "3"},
      {"-2.5 | abs", "2.5"},
      {"true | abs", "1"},
      {"'3' | abs", E1 "bad operand type for abs(): 'str'"},
      {"(-9223372036854775807 - 1) | abs", E1 "integers beyond 64 bits are not supported"},
      {"'42' | int", "42"},
      {"' 0x1A ' | int", "0"},
      {"'0x1A' | int(base=16)", "26"},
      {"'0x1A' | int(0, 0)", "26"},
      {"'010' | int(base=0)", "10"},
      {"'4.9' | int", "4"},
      {"'-4.9' | int", "-4"},
      {"'1e3' | int", "1000"},
      {"'1_000' | int", "1000"},
      {"'abc' | int(7)", "7"},
      {"'inf' | int", "0"},
      {"1e300 | int", E1 "integers beyond 64 bits are not supported"},
      {"(1e308 * 10) | int", E1 "cannot convert float infinity to integer"},
      {"'\xD9\xA3' | int", E1 "converting non-ASCII digits to a number is not supported"},
      {"none | int", "0"},
      {"undefined_name | int", E1 "'undefined_name' is undefined"},
      {"'3.5' | float", "3.5"},
      {"'nan' | float", "nan"},
      {"'x' | float", "0.0"},
      {"none | float", "0.0"},
      {"'x' | float(1)", "1"},
      {"undefined_name | float", E1 "'undefined_name' is undefined"},
      {"3 | float", "3.0"},
  });
}

// indent skips empty lines unless blank is set, leaves the first line alone unless told otherwise,
// and turns CR LF into LF. Replacing the empty string inserts at each gap: 'ab' gives -a-b-, and a
// count of 2 stops after -a-b. The case filters refuse the accented letters used here but let the
// Japanese characters through, which have no case. escape works on the printed form of a list, so
// the quotes around its items are escaped too, and it leaves text marked safe as it is.
TEST(RendererFilterTest, TextFilters) {
  expect_expressions({
      {"'a\\nb\\n\\nc' | indent(2)", "a\n  b\n\n  c"},
      {"'a\\nb\\n\\nc' | indent(2, blank=true)", "a\n  b\n  \n  c"},
      {"'a\\nb' | indent(2, true)", "  a\n  b"},
      {"'x' | indent('> ', true)", "> x"},
      {"'a\\r\\nb\\n' | indent(1)", "a\n b\n"},
      {"5 | indent", E1 "indent expects a string, not 'int'"},
      {"'a' | indent(-3, true)", "a"},
      {"'aaa' | replace('a', 'b', 2)", "bba"},
      {"'ab' | replace('', '-')", "-a-b-"},
      {"'ab' | replace('', '-', 2)", "-a-b"},
      {"'' | replace('', '-')", "-"},
      {"'ab' | replace('a')", E1 "replace() is missing a required argument"},
      {"3 | replace(3, 4)", "4"},
      {"'aaa' | replace('a', 'b', none)", "bbb"},
      {"'h\xC3\xA9llo w\xC3\xB6rld' | upper", E1 "Unicode case mapping of non-ASCII letters is not supported"},
      {"'na\xC3\xAFve' | lower", E1 "Unicode case mapping of non-ASCII letters is not supported"},
      {"'\xE6\x97\xA5\xE6\x9C\xAC' | upper", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"none | upper", "NONE"},
      {"'a' | upper(1)", E1 "case() takes at most 0 arguments (1 given)"},
      {"'hELLO' | capitalize", "Hello"},
      {"'hello wORLD-x (ab' | title", "Hello World-X (Ab"},
      {"\"they're\" | title", "They're"},
      {"'  x  ' | trim", "x"},
      {"'xxaxx' | trim('x')", "a"},
      {"'\xE3\x80\x80x\xC2\xA0' | trim", "x"},
      {"'<b>' | escape", "&lt;b&gt;"},
      {"'<a href=\"x\">' | e", "&lt;a href=&#34;x&#34;&gt;"},
      {"('<b>' | safe) | escape", "<b>"},
      {"\"'&'\" | escape", "&#39;&amp;&#39;"},
      {"['<'] | escape", "[&#39;&lt;&#39;]"},
      {"(1 | string) ~ 'x'", "1x"},
      {"[1] | string", "[1]"},
  });
}

// Keys keep their order unless sort_keys is set, and sorting fails when strings and integers are
// mixed. Keys such as none, true or 1.5 become strings, but a tuple is refused. Non-ASCII text is
// written as it is; with ensure_ascii, U+1F600 lies above U+FFFF and becomes two escapes: 0xF600
// remains after taking off 0x10000, its upper ten bits give d83d and its lower ten de00. Control
// character 1 is escaped while 7f stays raw. With indent, an empty dictionary still prints as {}.
TEST(RendererFilterTest, Tojson) {
  expect_expressions({
      {"{'b': 1, 'a': [1.5, none]} | tojson", "{\"b\": 1, \"a\": [1.5, null]}"},
      {"{'b': 1, 'a': 2} | tojson(sort_keys=true)", "{\"a\": 2, \"b\": 1}"},
      {"{1: 'x', 'a': 'y'} | tojson(sort_keys=true)", E1 "'<' not supported between instances of 'str' and 'int'"},
      {"{1: 'x', 'a': 'y'} | tojson", "{\"1\": \"x\", \"a\": \"y\"}"},
      {"{none: 1, true: 2, 1.5: 3} | tojson", "{\"null\": 1, \"true\": 2, \"1.5\": 3}"},
      {"{(1, 2): 1} | tojson", E1 "keys must be str, int, float, bool or None, not tuple"},
      {"[1.0, 'nan' | float, 'a\\x01'] | tojson", "[1.0, NaN, \"a\\u0001\"]"},
      {"range(3) | tojson", E1 "Object of type range is not JSON serializable"},
      {"undefined_name | tojson", E1 "Object of type Undefined is not JSON serializable"},
      {"[[1], {}] | tojson(indent=1)", "[\n [\n  1\n ],\n {}\n]"},
      {"{'a': [1, 2]} | tojson(indent='\\t')", "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}"},
      {"[1, {'a': 2}] | tojson(separators=(',', ':'))", "[1,{\"a\":2}]"},
      {"[1] | tojson(separators=[','])", E1 "tojson separators must be a pair of strings"},
      {"[1] | tojson(separators=(1, 2))", E1 "tojson() expects a string, not 'int'"},
      {"'\xC3\xA9' | tojson", "\"\xC3\xA9\""},
      {"'\xC3\xA9' | tojson(ensure_ascii=true)", "\"\\u00e9\""},
      {"'\xF0\x9F\x98\x80' | tojson(ensure_ascii=true)", "\"\\ud83d\\ude00\""},
      {"'a\"b\\\\c/\\n\\x7f' | tojson", "\"a\\\"b\\\\c/\\n\x7f\""},
      {"('<' | safe) | tojson", "\"<\""},
      {"[true, false, 1e16, -0.0] | tojson", "[true, false, 1e+16, -0.0]"},
  });
}

// first and last of an empty list give an undefined value, which prints as nothing and fails only
// when used, as in + 1. Reversing a string gives a string, but a list gives a generator with no
// length that cannot be printed or reversed. Sorting is stable in both directions: x and z share k
// = 1, so the reverse order is xzy, not zxy. 'a,n' sorts by a, then by n. An unknown filter name
// in map goes unnoticed while there are no items to apply it to.
TEST(RendererFilterTest, SequenceFilters) {
  expect_expressions({
      {"'abc' | first", "a"},
      {"[] | first", ""},
      {"([] | first) + 1", E1 "No first item, sequence was empty."},
      {"'abc' | last", "c"},
      {"([] | last) + 1", E1 "No last item, sequence was empty."},
      {"5 | last", E1 "'int' object is not reversible"},
      {"([1] | reverse) | last", E1 "'generator' object is not reversible"},
      {"5 | first", E1 "'int' object is not iterable"},
      {"'h\xC3\xA9llo' | length", "5"},
      {"{'a': 1, 'b': 2} | count", "2"},
      {"undefined_name | length", "0"},
      {"(range(3) | reverse) | length", E1 "object of type 'generator' has no len()"},
      {"5 | length", E1 "object of type 'int' has no len()"},
      {"{'a': 1} | items | list", "[('a', 1)]"},
      {"none | items", E1 "Can only get item pairs from a mapping."},
      {"undefined_name | items | list", "[]"},
      {"{'a': 1, 'b': 2} | list", "['a', 'b']"},
      {"'ab' | list", "['a', 'b']"},
      {"'abc' | reverse", "cba"},
      {"[1, 2, 3] | reverse | list", "[3, 2, 1]"},
      {"[1, 2, 3] | reverse", E1 "printing a generator is not supported"},
      {"5 | reverse", E1 "argument must be iterable"},
      {"[1, 2] | join(', ')", "1, 2"},
      {"[{'n': 'a'}, {'n': 'b'}] | join('-', attribute='n')", "a-b"},
      {"[none, true] | join", "NoneTrue"},
      {"['<', ('<' | safe)] | join", "<<"},
      {"['b', 'a', 'B'] | sort", "['a', 'b', 'B']"},
      {"['b', 'a', 'B'] | sort(case_sensitive=true)", "['B', 'a', 'b']"},
      {"[3, 1, 2] | sort(reverse=true)", "[3, 2, 1]"},
      {"[{'k': 1, 'i': 'x'}, {'k': 0, 'i': 'y'}, {'k': 1, 'i': 'z'}] | sort(attribute='k') | map(attribute='i') "
       "| join",
       "yxz"},
      {"[{'k': 1, 'i': 'x'}, {'k': 0, 'i': 'y'}, {'k': 1, 'i': 'z'}] | sort(attribute='k', reverse=true) "
       "| map(attribute='i') | join",
       "xzy"},
      {"[{'a': 2, 'n': 'b'}, {'a': 1, 'n': 'c'}, {'a': 2, 'n': 'a'}] | sort(attribute='a,n') | map(attribute='n') "
       "| join",
       "cab"},
      {"['\xC3\xA9', 'a'] | sort", E1 "Unicode case mapping of non-ASCII letters is not supported"},
      {"['\xC3\xA9', 'a'] | sort(case_sensitive=true)", "['a', '\xC3\xA9']"},
      {"[1, 'a'] | sort", E1 "'<' not supported between instances of 'str' and 'int'"},
      {"[1, 2, 2, 1] | unique | list", "[1, 2]"},
      {"['a', 'A'] | unique | list", "['a']"},
      {"['a', 'A'] | unique(case_sensitive=true) | list", "['a', 'A']"},
      {"[[1], [1]] | unique", E1 "unhashable type: 'list'"},
      {"[{'x': 1}, {'x': 1}, {'x': 2}] | unique(attribute='x') | list", "[{'x': 1}, {'x': 2}]"},
      {"[1, 2] | map('string') | join(',')", "1,2"},
      {"['a', 'b'] | map('upper') | list", "['A', 'B']"},
      {"[{'a': 1}, {}] | map(attribute='a', default=0) | list", "[1, 0]"},
      {"[1] | map(attribute='a', x=1)", E1 "Unexpected keyword argument 'x'"},
      {"[1] | map", E1 "map requires a filter argument"},
      {"[] | map | list", "[]"},
      {"[] | map('nosuch') | list", "[]"},
      {"[1] | map('nosuch')", E1 "No filter named 'nosuch'."},
      {"[1, 2, 3, 4] | select('odd') | list", "[1, 3]"},
      {"[0, 1, '', 'a'] | select | list", "[1, 'a']"},
      {"[0, 1, '', 'a'] | reject | list", "[0, '']"},
      {"[1, 3] | select('==', 3) | list", "[3]"},
      {"[1, 5, 9] | select('gt', 4) | list", "[5, 9]"},
      {"[1] | select('nosuch')", E1 "No test named 'nosuch'."},
      {"[1] | selectattr", E1 "Missing parameter for attribute name"},
      {"[{'x': 1}, {'x': 2}] | selectattr('x', 'eq', 2) | list", "[{'x': 2}]"},
      {"[{'x': 1}, {'x': 2}] | rejectattr('x', 'eq', 2) | list", "[{'x': 1}]"},
      {"[{'x': 1}, {'y': 2}] | selectattr('x', 'defined') | list", "[{'x': 1}]"},
      {"[[5, 6]] | selectattr(0, 'odd') | list", "[[5, 6]]"},
      {"[{'a': [{'b': 7}]}] | map(attribute='a.0.b') | list", "[7]"},
      {"[{}] | map(attribute='a.\xC3\xA9')", E1 "non-ASCII attribute paths are not supported"},
      {"[{}] | map(attribute='a.99999999999999999999')", E1 "integers beyond 64 bits are not supported"},
  });
}

// A generator held in a variable keeps its position between uses, so a second list comes out
// empty. The test 2 in g reads up to the match, taking 1 and 2 and leaving [3]; first takes just
// one item. An empty generator still counts as true in an if, because its truth does not depend on
// its items, though it is not the value true itself.
TEST(RendererFilterTest, GeneratorsAreConsumedOnce) {
  testing::expect_templates({
      {"{% set g = [1, 2, 3] | reverse %}{{ g | list }}{{ g | list }}", "[3, 2, 1][]"},
      {"{% set g = [1, 2, 3] | select %}{{ 2 in g }}{{ g | list }}", "True[3]"},
      {"{% set g = [1, 2] | select %}{{ g | first }}{{ g | list }}", "1[2]"},
      {"{% set g = [] | select %}{{ g is true }}{% if g %}always{% endif %}", "Falsealways"},
  });
}

}  // namespace
}  // namespace nerrin
