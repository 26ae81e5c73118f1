/*
 * Checks macro binding, the macro depth limit, scope lifetime, the global functions and time
 * formatting through rendered templates. Table rows pair a template or expression with its output
 * or error text. The tests that need a long template, a custom clock or a value right at a limit
 * call outcome directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::expect_expressions;
using testing::expect_templates;
using testing::outcome;

// Covers the ways an argument can reach a macro: by position, by keyword, by default, through
// varargs and kwargs, and as a caller. The last row shows that macro output is plain text, since
// escape still changes it.
TEST(RendererCallTest, Macros) {
  expect_templates({
      {"{% macro m(a, b=a ~ '!') %}{{ a }}{{ b }}{% endmacro %}{{ m('x') }}", "xx!"},
      {"{% macro m(a) %}[{{ a }}]{% endmacro %}{{ m() }}", "[]"},
      {"{% macro m(a) %}{{ a + 1 }}{% endmacro %}{{ m() }}", E1 "parameter 'a' was not provided"},
      {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", E1 "macro 'm' takes not more than 1 argument(s)"},
      {"{% macro m(a) %}{% endmacro %}{{ m(a=1, z=2) }}", E1 "macro 'm' takes no keyword argument 'z'"},
      {"{% macro m(a) %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k=4) }}", "(2, 3){'k': 4}"},
      {"{% macro m(a, b) %}{{ a }}{{ b }}{% endmacro %}{{ m(b=2, a=1) }}", "12"},
      {"{% macro m() %}{{ caller() }}{% endmacro %}{% call m() %}body{% endcall %}", "body"},
      {"{% macro m() %}{{ caller() }}{% endmacro %}{{ m() }}", E1 "No caller defined"},
      {"{% macro m() %}[{{ caller }}]{% endmacro %}{{ m() }}", "[]"},
      {"{% macro m() %}{{ caller(7) }}{% endmacro %}{% call(x) m() %}<{{ x }}>{% endcall %}", "<7>"},
      {"{% macro m(caller=none) %}{{ caller is none }}{% endmacro %}{{ m() }}", "True"},
      {"{% macro m() %}{% endmacro %}{{ m }}", "<Macro 'm'>"},
      {"{% macro m() %}{% endmacro %}{{ [m] }}", E1 "printing a Macro object is not supported"},
      {"{% macro m() %}{% endmacro %}{% set m = {} %}{{ m() }}", E1 "'dict' object is not callable"},
      {"{% macro m() %}<{% endmacro %}{{ m() | escape }}", "&lt;"},
  });
}

// down(n) calls itself until n is 0, so down(199) has 200 calls in progress at the deepest point,
// exactly the limit, and down(200) needs a 201st.
TEST(RendererCallTest, MacroRecursionAtTheLimitAndOnePast) {
  const char* chain = "{% macro down(n) %}{% if n > 0 %}{{ down(n - 1) }}{% else %}bottom{% endif %}{% endmacro %}";
  EXPECT_EQ(outcome(std::string(chain) + "{{ down(199) }}"), "bottom");
  EXPECT_EQ(outcome(std::string(chain) + "{{ down(200) }}"), E1 "maximum macro recursion depth exceeded");
}

// The macro defined in the loop body is kept in a namespace that outlives the loop. The macro
// value survives, but its defining scope is gone when it is called, so the call must fail with a
// clear message.
TEST(RendererCallTest, MacroCalledAfterItsScopeEnded) {
  EXPECT_EQ(outcome("{% macro m() %}{% endmacro %}{% set ns = namespace() %}"
                    "{% for i in [1] %}{% macro m() %}x{% endmacro %}{% set ns.m = m %}{% endfor %}"
                    "{% set m = ns.m %}{{ m() }}"),
            E1 "macro 'm' was called after its scope ended");
}

// The range rows sit on both sides of the size limit: 100000 elements pass and 100001 fail. The
// row with both 64-bit extremes has a difference that does not fit in a signed 64-bit integer, so
// it also guards the use of doubles for the count. The row with two pairs and a=3 checks that a
// keyword replaces the value but keeps the position of the key.
TEST(RendererCallTest, GlobalFunctions) {
  expect_expressions({
      {"range(5)", "range(0, 5)"},
      {"range(5) | list", "[0, 1, 2, 3, 4]"},
      {"range(5, 0, -2) | list", "[5, 3, 1]"},
      {"range(0) | list", "[]"},
      {"range(100000) | length", "100000"},
      {"range(100001)", E1 "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000)."},
      {"range(-9223372036854775807, 9223372036854775807)",
       E1 "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000)."},
      {"range(1.5)", E1 "range() expects an integer, not 'float'"},
      {"range(stop=3)", E1 "range() takes no keyword arguments"},
      {"range()", E1 "range expected 1 to 3 arguments"},
      {"range(1, 2, 0)", E1 "range() arg 3 must not be zero"},
      {"range(1, 10, 2).step", "2"},
      {"dict([('a', 1), ('b', 2)], a=3)", "{'a': 3, 'b': 2}"},
      {"dict([('a', 1, 2)])", E1 "dictionary update sequence element has the wrong length"},
      {"dict([([1], 2)])", E1 "unhashable type: 'list'"},
      {"dict({'x': 1}, {'y': 2})", E1 "dict expected at most 1 argument"},
      {"dict(undefined_name)", "{}"},
      {"namespace({1: 2})", E1 "namespace attributes must be strings"},
      {"namespace({'a': 1}, b=2)", "<Namespace {'a': 1, 'b': 2}>"},
      {"raise_exception('Only user and assistant roles are supported')",
       "Only user and assistant roles are supported"},
      {"raise_exception()", E1 "raise_exception() is missing a required argument"},
      {"strftime_now()", E1 "strftime_now() is missing a required argument"},
      {"strftime_now(1)", E1 "strftime_now() expects a string, not 'int'"},
      {"strftime_now('%Q')", E1 "unsupported strftime directive '%Q'"},
      {"strftime_now('%')", E1 "strftime format ends with a lone '%'"},
      {"strftime_now('%Z%z')", ""},
      {"strftime_now(format='a', x=1)", E1 "strftime_now() got an unexpected keyword argument 'x'"},
      {"strftime_now('a', 'b')", E1 "strftime_now() takes at most 1 arguments (2 given)"},
      {"nothing()", E1 "call to unsupported function 'nothing'"},
  });
}

// A fixed clock makes the result repeatable, and the chosen time has a fraction below 100000
// microseconds so that missing zero padding would show.
TEST(RendererCallTest, StrftimeNowReadsTheInjectedClock) {
  // strftime_now prints local time, so the zone is pinned first, and tzset makes the C library
  // read the new value. The setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  RenderOptions options;
  // 2026-03-05 14:07:09.012345 UTC
  options.clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(1772719629012345));
  };
  // 5 March 2026 is day 31 + 28 + 5 = 64, printed by %j as 064.
  EXPECT_EQ(outcome("{{ strftime_now('%d %B %Y %H:%M:%S.%f %% %j') }}", {}, {}, options),
            "05 March 2026 14:07:09.012345 % 064");
}

}  // namespace
}  // namespace nerrin
