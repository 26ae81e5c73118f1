/*
 * Checks method calls as a template sees them: each entry pairs an expression with the text it
 * must print or the error it must raise. The expressions run through expect_expressions(), so
 * parsing, argument binding and the methods are tested together. Some cases fix behavior that is
 * easy to break, such as which parameters take keywords and which white space a limited split
 * keeps.
 */
#include <gtest/gtest.h>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::expect_expressions;

// The views have their own comparison rules: two keys() views are equal whatever their order,
// while two values() views are unequal even with the same content. count() on a list follows
// py_equal(), so 1, 1.0 and true are three matches. index() fails in the parser because its list
// of methods lacks the name, whereas count on a dict view passes the parser and fails later.
TEST(RendererCallMethodTest, DictAndListMethods) {
  expect_expressions({
      {"{'a': 1}.get('a')", "1"},
      {"{'a': 1}.get('b')", "None"},
      {"{'a': 1}.get('b', 0)", "0"},
      {"{'a': 1}.get(key='a')", E1 "get() got an unexpected keyword argument 'key'"},
      {"{}.get([1])", E1 "unhashable type: 'list'"},
      {"{}.get()", E1 "get() is missing a required argument"},
      {"{'a': 1, 'b': 2}.items()", "dict_items([('a', 1), ('b', 2)])"},
      {"{'a': 1}.keys()", "dict_keys(['a'])"},
      {"{'a': 1}.values()", "dict_values([1])"},
      {"{'a': 1}.keys() | list", "['a']"},
      {"{'a': 1, 'b': 2}.keys() == {'b': 0, 'a': 0}.keys()", "True"},
      {"{'a': 1}.values() == {'a': 1}.values()", "False"},
      {"{'a': 1}.keys(1)", E1 "keys() takes at most 0 arguments (1 given)"},
      {"[1, 2, 1].count(1)", "2"},
      {"(1, 1.0, true).count(1)", "3"},
      {"range(3).count(2)", "1"},
      {"[1].count(value=1)", E1 "count() got an unexpected keyword argument 'value'"},
      {"{}.values().count(1)", E1 "'dict_values object' has no attribute 'count'"},
      {"[1].index(1)", E1 "unsupported method '.index()'"},
  });
}

// On an empty text, a white-space split gives no pieces and a split by a separator gives one empty
// piece. Indices are code points: the first 'l' in 'héllo' is at 2 although its byte offset is 3.
// An end of -0 is plain 0, which leaves an empty range, so that endswith() is false. The title()
// method capitalizes after an apostrophe, while the title filter does not.
TEST(RendererCallMethodTest, StringMethods) {
  expect_expressions({
      {"'  a b  '.split()", "['a', 'b']"},
      {"'  a b  '.split(none, 0)", "['a b  ']"},
      {"'  a b  c '.split(maxsplit=1)", "['a', 'b  c ']"},
      {"'  a b  c '.rsplit(maxsplit=1)", "['  a b', 'c']"},
      {"'a,b,,c'.split(',')", "['a', 'b', '', 'c']"},
      {"'a,b,c'.rsplit(',', 1)", "['a,b', 'c']"},
      {"'a,b,c'.split(',', 1)", "['a', 'b,c']"},
      {"'aXXbXX'.split('XX')", "['a', 'b', '']"},
      {"''.split(',')", "['']"},
      {"''.split()", "[]"},
      {"' \\t '.split()", "[]"},
      {"'a'.split('')", E1 "empty separator"},
      {"'a'.split(maxsplit=none)", E1 "split() expects an integer, not 'NoneType'"},
      {"'xxhixx'.strip('x')", "hi"},
      {"'  hi  '.lstrip()", "hi  "},
      {"'  hi  '.rstrip()", "  hi"},
      {"'hi'.strip(1)", E1 "strip() expects a string, not 'int'"},
      {"'hi'.strip(chars='h')", E1 "strip() got an unexpected keyword argument 'chars'"},
      {"'hello'.startswith('ell', 1)", "True"},
      {"'hello'.endswith(('x', 'lo'))", "True"},
      {"'hello'.startswith(('h', 1))", "True"},
      {"'hello'.startswith((1, 'h'))", E1 "startswith() expects a string, not 'int'"},
      {"'hello'.startswith(())", "False"},
      {"'abc'.startswith('', 4)", "False"},
      {"'abc'.startswith('', 3)", "True"},
      {"'h\xC3\xA9llo'.endswith('llo', 0, -0)", "False"},
      {"'h\xC3\xA9llo'.find('l')", "2"},
      {"'hello'.rfind('l')", "3"},
      {"'hello'.find('l', -2)", "3"},
      {"'hello'.find('z')", "-1"},
      {"'aaa'.count('a')", "3"},
      {"'aaaa'.count('aa')", "2"},
      {"'abc'.count('')", "4"},
      {"'abc'.find('', 5)", "-1"},
      {"'abc'.rfind('')", "3"},
      {"'abc'.find('x', 'a')", E1 "slice index() expects an integer, not 'str'"},
      {"', '.join(['a', 'b'])", "a, b"},
      {"', '.join([1])", E1 "sequence item: expected str instance, int found"},
      {"('-' | safe).join(['<', ('<' | safe)])", "&lt;-<"},
      {"''.join('abc')", "abc"},
      {"'aaa'.replace('a', 'b', 2)", "bba"},
      {"'aaa'.replace('a', 'b', count=1)", "baa"},
      {"'ab'.replace('', '-')", "-a-b-"},
      {"('a' | safe).replace('a', '<')", "&lt;"},
      {"('a' | safe).replace('a', 'b', count=1)", E1 "replace() got an unexpected keyword argument 'count'"},
      {"'a'.replace('a', 1)", E1 "replace() expects a string, not 'int'"},
      {"'a'.replace('a', 'b', none)", E1 "replace() expects an integer, not 'NoneType'"},
      {"\"they're 2nd\".title()", "They'Re 2Nd"},
      {"\"they're\" | title", "They're"},
      {"'\xC3\x89" "COLE'.lower()", E1 "Unicode case mapping of non-ASCII letters is not supported"},
      {"'aBc'.upper()", "ABC"},
      {"'aBc'.lower()", "abc"},
      {"'aBc'.capitalize()", "Abc"},
      {"('<b>' | safe).upper()", "<B>"},
  });
}

}  // namespace
}  // namespace nerrin
