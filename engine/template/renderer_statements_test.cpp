/*
 * Renders whole templates and compares the output, or the failure message with its line, through
 * expect_templates and outcome. The first tests cover loops, scopes and line numbers with the
 * default options. The later ones shrink one budget at a time, or build huge values under the
 * default budget, and check which limit stops the render. Neighbouring cases that must still
 * succeed guard against limits that are too strict.
 */
#include <gtest/gtest.h>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::expect_templates;
using testing::outcome;

// Covers the loop variable, its edges, and the break, continue and else paths of a loop.
TEST(RendererExecTest, Loops) {
  // The long digit row reads per pass as index0, revindex, revindex0, first, last: 0 2 1 True
  // False, then 1 1 0 False True. In the nested row the inner loop prints index then depth, and
  // depth stays 1 because plain nesting does not raise it. A missing previtem or nextitem prints
  // as nothing and fails only when used, as in + 1. The [7] row prints 1, the index, because the
  // loop object replaces a target called loop.
  expect_templates({
      {"{% for x in undefined_name %}A{% else %}B{% endfor %}", "B"},
      {"{% for x in [1, 2, 3] if x > 1 %}{{ loop.index }}/{{ loop.length }} {% endfor %}", "1/2 2/2 "},
      {"{% for x in 'ab' %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}"
       "{% endfor %}",
       "021TrueFalse110FalseTrue"},
      {"{% for x in [1, 2] %}[{{ loop.previtem }}|{{ loop.nextitem }}]{% endfor %}", "[|2][1|]"},
      {"{% for x in [1] %}{{ loop.previtem + 1 }}{% endfor %}", E1 "there is no previous item"},
      {"{% for x in [1] %}{{ loop.nextitem + 1 }}{% endfor %}", E1 "there is no next item"},
      {"{% for x in [1, 2, 3, 4] %}{% if x == 3 %}{% break %}{% endif %}{{ x }}{% endfor %}", "12"},
      {"{% for x in [1, 2, 3] %}{% if x == 2 %}{% continue %}{% endif %}{{ x }}{% endfor %}", "13"},
      {"{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{{ loop.depth }}{% endfor %}{% endfor %}",
       "11211121"},
      {"{% for k, v in {'a': 1}.items() %}{{ k }}={{ v }}{% endfor %}", "a=1"},
      {"{% for k in {'a': 1, 'b': 2} %}{{ k }}{% endfor %}", "ab"},
      {"{% for x in 5 %}{% endfor %}", E1 "'int' object is not iterable"},
      {"{% for loop in [7] %}{{ loop.index }}{% endfor %}", "1"},
      {"{% for x in [1] if loop is undefined %}ok{% endfor %}", "ok"},
      {"{% for x in [] %}{% else %}{{ loop }}{% endfor %}", ""},
      {"{% for x in [1] %}{{ loop.cycle }}{% endfor %}",
       E1 "printing a builtin_function_or_method object is not supported"},
      {"{% for x in [1] %}{{ loop.nope + 1 }}{% endfor %}", E1 "'LoopContext object' has no attribute 'nope'"},
  });
}

// A set inside a for body ends with that pass, so the outer x stays 1; changing a namespace
// attribute is how a loop hands a value out.
TEST(RendererExecTest, AssignmentsAndScopes) {
  // Unpacking accepts strings, character by character, and nested targets. The if row reaches c
  // because [0] is truthy: a list is judged by whether it has items, not by their values.
  expect_templates({
      {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{% endfor %}{{ x }}", "1"},
      {"{% set ns = namespace(x=1) %}{% for i in [1] %}{% set ns.x = 2 %}{% endfor %}{{ ns.x }}", "2"},
      {"{% set ns = namespace() %}{% set ns.y = 'new' %}{{ ns.y }}{{ ns }}", "new<Namespace {'y': 'new'}>"},
      {"{% set a, b = [1, 2, 3] %}", E1 "too many values to unpack (expected 2)"},
      {"{% set a, b = [1] %}", E1 "not enough values to unpack (expected 2, got 1)"},
      {"{% set a, b = 'xy' %}{{ b }}{{ a }}", "yx"},
      {"{% set (a, (b, c)) = [1, [2, 3]] %}{{ a }}{{ b }}{{ c }}", "123"},
      {"{% set s = 1 %}{% set s.x = 2 %}", E1 "cannot assign attribute on non-namespace object"},
      {"{% set range.x = 2 %}", E1 "cannot assign attribute on non-namespace object"},
      {"{% set x %}a{{ 1 + 1 }}b{% endset %}[{{ x }}]", "[a2b]"},
      {"{% set x %}<b>{% endset %}{{ x | escape }}", "&lt;b&gt;"},
      {"{% if 0 %}a{% elif '' %}b{% elif [0] %}c{% else %}d{% endif %}", "c"},
      {"{% generation %}g{{ 1 }}{% endgeneration %}", "g1"},
      {"{{ messages }}", "[]"},
  });
}

TEST(RendererExecTest, FailureReportsTheRunningLine) {
  // Newlines in plain text count, so the third line of the source is the one reported.
  EXPECT_EQ(outcome("a\nb\n{{ 1 // 0 }}"), "nerrin: chat template line 3: integer division or modulo by zero");
  // x.y on an integer is merely undefined; reading .z from it is what fails. The reported line is
  // that of the output statement, not of the surrounding for.
  EXPECT_EQ(outcome("{% for x in [1] %}\n\n{{ x.y.z }}{% endfor %}"),
            "nerrin: chat template line 3: 'int object' has no attribute 'y'");
  EXPECT_EQ(outcome("{{ 1 +\n none }}"), "nerrin: chat template line 1: unsupported operand type(s) for +: 'int' and 'NoneType'");
}

// Each part lowers one limit and leaves the others at their defaults, so the message shows which
// limit stopped the render.
TEST(RendererExecTest, RunawayTemplatesStopAtTheBudget) {
  RenderOptions small;
  small.budget.max_steps = 100000;
  // Run to the end, the two loops would make ten billion passes with empty bodies; the charge per
  // pass is what ends them.
  EXPECT_EQ(outcome("{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", {}, {}, small),
            E1 "the template exceeded its budget of evaluation steps");
  RenderOptions narrow;
  narrow.budget.max_output = 1000;
  // Each pass adds one character, so the limit is passed at the 1001st.
  EXPECT_EQ(outcome("{% for i in range(2000) %}x{% endfor %}", {}, {}, narrow),
            E1 "the template's output exceeded its size budget");
  // Nothing is printed here, yet the output limit applies to the joined string as well. Its length
  // goes 2, 4, 8 and so on, and the ninth doubling reaches 1024, past 1000.
  EXPECT_EQ(outcome("{% set ns = namespace(s='ab') %}{% for i in range(20) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
                    {}, {}, narrow),
            E1 "the template's output exceeded its size budget");
  // Half the limit must render in full, so the limit does not fire early.
  EXPECT_EQ(outcome("{% for i in range(500) %}x{% endfor %}", {}, {}, narrow), std::string(500, 'x'));
}

// Every value a render builds is counted against one memory budget, so a
// template cannot grow its memory (or the time spent copying) without bound.
TEST(RendererExecTest, ValuesBuiltAreCountedAgainstTheMemoryBudget) {
  RenderOptions tight;
  // One mebibyte, 1048576 bytes, small enough for short loops to exceed.
  tight.budget.max_memory = 1 << 20;
  // The count adds up what is built and is not lowered when a value is released: 100 strings of
  // 20000 characters come to 2000000 bytes although one replaces the other. The text forms are
  // charged at full length too, about 2000 * 1000 characters, even though the list refers to one
  // string.
  const char* over[] = {
      // list concatenation doubling
      "{% set ns = namespace(x=[1]) %}{% for i in range(16) %}{% set ns.x = ns.x + ns.x %}{% endfor %}",
      // one small string after another, each released again
      "{% for i in range(100) %}{% set s = 'x' * 20000 %}{% endfor %}",
      // repeated lists and ranges
      "{% for i in range(100) %}{% set r = range(10000) %}{% endfor %}",
      "{% for i in range(100) %}{% set r = [1, 2] * 10000 %}{% endfor %}",
      // iterating a string builds one value per code point
      "{% for c in 'x' * 30000 %}{% endfor %}",
      // a code-point index of non-ASCII text
      "{% for i in range(100) %}{{ ('Ã©' * 20000)[5] }}{% endfor %}",
      // the text form of a list holding one string many times
      "{{ (['x' * 1000] * 2000) | string | length }}",
      "{{ (['x' * 1000] * 2000) | tojson | length }}",
      // namespaces live until the render ends
      "{% for i in range(100000) %}{% set ns = namespace() %}{% endfor %}",
      // dict and namespace slots
      "{% set ns = namespace(d={}) %}{% for i in range(100000) %}{% set ns.d = ns.d %}{% set _ = dict(a=i) %}{% endfor %}",
  };
  // The source is streamed into the assertion so that a failing row can be recognised.
  for (const char* source : over) {
    EXPECT_EQ(outcome(source, {}, {}, tight), E1 "the template exceeded its memory budget") << source;
  }
  // Inputs are not counted, and ordinary rendering stays well inside.
  const std::vector<ChatMessage> long_input{{"user", std::string(4 << 20, 'x'), false}};
  // The message holds 4194304 characters, four times the budget, and must still render because
  // inputs are exempt.
  EXPECT_EQ(outcome("{% for m in messages %}{{ m.role }}:{{ m.content | length }}{% endfor %}", long_input, {}, tight),
            "user:4194304");
  // Each pass prints the number, a comma and ten x's. That is 100 * 11 = 1100 characters plus 10 *
  // 1 + 90 * 2 = 190 digits, 1290 in total.
  EXPECT_EQ(outcome("{% for i in range(100) %}{{ [i, 'x' * 10] | join(',') }}{% endfor %}", {}, {}, tight).size(), 1290u);
}

TEST(RendererExecTest, DefaultMemoryBudgetStopsListDoubling) {
  // The list would reach 2**24 = 16777216 items. With no options passed, this checks that the
  // default budget is low enough to stop it.
  EXPECT_EQ(outcome("{% set ns = namespace(x=[1]) %}{% for i in range(24) %}{% set ns.x = ns.x + ns.x %}{% endfor %}"
                    "{{ ns.x | length }}"),
            E1 "the template exceeded its memory budget");
}

// Builders whose result can be far larger than their arguments (a width, an
// empty pattern, millions of tiny pieces) charge its size before they build
// it: with the default budget each fails at once, holding next to nothing.
TEST(RendererExecTest, BuildersChargeTheirResultBeforeBuildingIt) {
  // The sources are small but the results are not: splitting 4000000 commas gives 4000001 pieces,
  // and replacing the empty pattern in 4000000 characters inserts text at 4000001 places. The
  // expected message tells which limit is met first, output size for long texts and memory for
  // many pieces or deep indentation.
  const testing::OutcomeCase over[] = {
      {"{{ 'a\\nb' | indent(2000000000) }}", E1 "the template's output exceeded its size budget"},
      {"{{ 'a\\nb' | indent(60000000, true, true) }}", E1 "the template's output exceeded its size budget"},
      {"{{ {'a': [1]} | tojson(indent=2000000000) }}", E1 "the template's output exceeded its size budget"},
      {"{{ {'a': [[[[[[1]]]]]]} | tojson(indent=60000000) }}", E1 "the template exceeded its memory budget"},
      {"{{ ((',' * 1000) * 4000).split(',') | length }}", E1 "the template exceeded its memory budget"},
      {"{{ ((' x' * 1000) * 3000).split() | length }}", E1 "the template exceeded its memory budget"},
      {"{{ ((',' * 1000) * 4000).rsplit(',') | length }}", E1 "the template exceeded its memory budget"},
      {"{{ (('x' * 1000) * 4000).replace('', 'yyyyyyyyyyyyyyyyyyyy') | length }}",
       E1 "the template's output exceeded its size budget"},
      {"{{ (('x' * 1000) * 4000) | replace('', 'yyyyyyyyyyyyyyyyyyyy') | length }}",
       E1 "the template's output exceeded its size budget"},
      {"{{ (('xy' * 1000) * 3000).replace('x', 'zzzzzzzzzzzzzzzzzzzzzzzzz') | length }}",
       E1 "the template's output exceeded its size budget"},
  };
  for (const testing::OutcomeCase& c : over) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
  // The results themselves are unchanged.
  testing::expect_expressions({
      {"'abc'.replace('', '-')", "-a-b-c-"},
      {"'abc'.replace('', '-', 2)", "-a-bc"},
      {"''.replace('', '-')", "-"},
      {"'abab'.replace('ab', 'x', 1)", "xab"},
      {"'a\n\nb' | indent(2)", "a\n\n  b"},
      {"'a\n\nb\n' | indent(2, true, true)", "  a\n  \n  b\n  "},
      {"'a\r\nb' | indent('>')", "a\n>b"},
      {"'a,,b'.split(',')", "['a', '', 'b']"},
      {"'a b  c'.rsplit(None, 1)", "['a b', 'c']"},
  });
}

// Comparing and searching long texts counts as steps, so the step budget bounds time too.
TEST(RendererExecTest, ScanningLongTextsCountsAsSteps) {
  RenderOptions small;
  // The 1000 passes alone cost only a few thousand steps, well below this limit. The rows
  // therefore fail only if the million characters scanned in a pass are charged as well.
  small.budget.max_steps = 100000;
  const char* over[] = {
      "{% set big = 'x' * 1000000 %}{% for i in range(1000) %}{% if 'y' in big %}{% endif %}{% endfor %}",
      "{% set a = 'x' * 1000000 %}{% set b = 'x' * 1000000 %}{% for i in range(1000) %}{% if a == b %}{% endif %}"
      "{% endfor %}",
      "{% set big = 'x' * 1000000 %}{% for i in range(1000) %}{% set _ = big.find('y') %}{% endfor %}",
  };
  for (const char* source : over) {
    EXPECT_EQ(outcome(source, {}, {}, small), E1 "the template exceeded its budget of evaluation steps") << source;
  }
}

// Depth is limited by an error, because recursive work on an unbounded chain of values would
// exhaust the call stack.
TEST(RendererExecTest, DeeplyNestedAndSelfHoldingValuesFailInsteadOfOverflowing) {
  // Each pass wraps the previous list once more, so without a limit the nesting would reach 100000
  // levels.
  EXPECT_EQ(outcome("{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}"),
            E1 "values nested too deeply");
  // A hundred wraps stay within the limit. The innermost [] plus 100 surrounding pairs make 101 *
  // 2 = 202 brackets, with nothing between them.
  EXPECT_EQ(outcome("{% set ns = namespace(x=[]) %}{% for i in range(100) %}{% set ns.x = [ns.x] %}{% endfor %}"
                    "{{ ns.x | tojson | length }}"),
            "202");
  // Storing a namespace in itself is allowed; printing it would never end, so the depth limit
  // stops it.
  EXPECT_EQ(outcome("{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}"), E1 "values nested too deeply");
  // Attribute lookup follows one link at a time, so the same cycle can be read without hitting the
  // limit.
  EXPECT_EQ(outcome("{% set ns = namespace() %}{% set ns.me = ns %}{{ ns.me.me.me is defined }}"), "True");
}

}  // namespace
}  // namespace nerrin
