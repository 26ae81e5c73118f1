/*
 * Checks the parser by its messages and by its trees. Sources given to parse_error go through
 * ChatTemplate::parse and are judged by the text that comes back. Sources given to parse run the
 * lexer and parser directly, so that a test can inspect the Program. Shape tests reach nodes by
 * position, so the order of items in an expression is part of what they fix.
 */
#include "engine/template/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/template/lexer.h"
#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::OutcomeCase;

// Turns success into the text "parsed", so both outcomes compare as plain strings. Exceptions
// other than Error are not caught here.
std::string parse_error(const std::string& source) {
  try {
    ChatTemplate::parse(source);
  } catch (const Error& e) {
    return e.what();
  }
  return "parsed";
}

// output() reads the first node's expression, so the source should begin with a print statement;
// text in front of it would become the first node.
struct Parsed {
  Program program;
  const Expr& output() const { return *program.body.front()->expr; }
};

// The parser is gone on return, but the Program it filled lives on in the heap object, at the
// address the parser was given.
std::unique_ptr<Parsed> parse(const std::string& source) {
  auto parsed = std::make_unique<Parsed>();
  Parser parser(Lexer(prepare_template_text(source)).run(), &parsed->program);
  parser.parse_program();
  return parsed;
}

TEST(ParserTest, EverySyntaxMessageWithItsLine) {
  const OutcomeCase cases[] = {
      {"{% for a, b in items if a recursive %}{% endfor %}", E1 "unsupported construct 'recursive' loops"},
      {"{% for x in y %}", E1 "unexpected end of template, expected 'endfor' or 'else'"},
      {"{% for x in y %}{% else %}{% break %}{% endfor %}", E1 "'break' outside a loop"},
      {"{% continue %}", E1 "'continue' outside a loop"},
      {"{% for x in y %}{% macro m() %}{% break %}{% endmacro %}{% endfor %}", E1 "'break' outside a loop"},
      {"{% set ns.x %}a{% endset %}", E1 "unsupported construct: block '{% set %}' of a namespace attribute"},
      {"{% set a, b %}x{% endset %}", E1 "can't assign a '{% set %}' block to a tuple"},
      {"{% set x | upper %}x{% endset %}", E1 "unsupported construct: filtered '{% set %}' blocks"},
      {"{% set none = 1 %}", E1 "can't assign to a constant"},
      {"{% set a, = t %}", E1 "can't assign to '='"},
      {"{% set 1 = 2 %}", E1 "can't assign to integer"},
      {"{% set %}", E1 "expected an assignment target, got end of statement block"},
      {"{% for x of y %}{% endfor %}", E1 "expected 'in', got 'of'"},
      {"{% macro m(a, b=1, c) %}{% endmacro %}", E1 "non-default argument follows default argument"},
      {"{% macro m(caller) %}{% endmacro %}",
       E1 "the special \"caller\" argument must be omitted or be given a default"},
      {"{% macro true() %}{% endmacro %}", E1 "can't assign to a constant"},
      {"{% macro m(1) %}{% endmacro %}", E1 "expected a name, got integer"},
      {"{{ f() }}", E1 "call to unsupported function 'f'"},
      {"a\n\n{{ g(1) }}", "nerrin: chat template line 3: call to unsupported function 'g'"},
      {"{{ loop(1) }}", E1 "call to unsupported function 'loop'"},
      {"{% include 'x' %}", E1 "unsupported construct '{% include %}'"},
      {"{% extends 'x' %}", E1 "unsupported construct '{% extends %}'"},
      {"{% endif %}", E1 "unknown tag 'endif'"},
      {"{% for x in y %}{% elif %}{% endfor %}", E1 "unknown tag 'elif'"},
      {"{% %}", E1 "tag name expected"},
      {"{% call foo %}x{% endcall %}", E1 "expected a call after '{% call %}'"},
      {"{{ 1 2 }}", E1 "expected end of print statement, got integer"},
      {"{% if x y %}{% endif %}", E1 "expected end of statement block, got 'y'"},
      {"{{ }}", E1 "expected an expression, got end of print statement"},
      {"{{ x | truncate(3) }}", E1 "unsupported filter 'truncate'"},
      {"{{ x | a.b }}", E1 "unsupported filter 'a.b'"},
      {"{{ x is nosuch }}", E1 "unsupported test 'nosuch'"},
      {"{{ x is string is none }}", E1 "You cannot chain multiple tests with is"},
      {"{{ f(a=1, 2) }}", E1 "invalid syntax for function call expression"},
      {"{{ f(*a) }}", E1 "unsupported construct: '*' and '**' call arguments"},
      {"{{ f(**a) }}", E1 "unsupported construct: '*' and '**' call arguments"},
      {"{{ x.append(1) }}", E1 "unsupported method '.append()'"},
      {"{{ x[0](1) }}", E1 "unsupported call expression"},
      {"{{ 5() }}", E1 "unsupported call expression"},
      {"{{ x. }}", E1 "expected name or number"},
      {"{{ cycler('a') }}", E1 "unsupported global 'cycler'"},
      {"{{ lipsum }}", E1 "unsupported global 'lipsum'"},
      {"{{ * }}", E1 "unexpected '*'"},
      {"{{ [1 2] }}", E1 "expected ',', got integer"},
      {"{{ {'a' 1} }}", E1 "expected ':', got integer"},
      {"{{ (1 2) }}", E1 "expected ')', got integer"},
      {"{{ x }}\n{{ 'a' ~ }}", "nerrin: chat template line 2: unexpected end of print statement"},
      {"{% if a %}\n{% endfor %}", "nerrin: chat template line 2: unknown tag 'endfor'"},
  };
  for (const OutcomeCase& c : cases) EXPECT_EQ(parse_error(c.source), c.expected) << c.source;
}

// Covers forms close to rejected ones: a trailing comma before "in", a macro called above its
// definition, and a break in a loop nested in an else body, where a break outside that inner loop
// would fail.
TEST(ParserTest, AcceptedForms) {
  for (const char* source : {
           "{% if x: %}y{% endif %}",
           "{% for a, in items %}{% endfor %}",
           "{% set (a, (b, c)) = t %}",
           "{% macro m(caller=none) %}{% endmacro %}",
           "{{ m() }}{% macro m() %}{% endmacro %}",
           "{{ range(3) }}{{ caller() }}{{ namespace() }}{{ dict() }}",
           "{% for x in y %}{% else %}{% for z in w %}{% break %}{% endfor %}{% endfor %}",
           "{{ x is divisibleby 3 }}{{ x is defined and y }}{{ x is equalto(3) }}",
           "{{ (x)(1) }}{% macro x() %}{% endmacro %}",
           "{% call(x) foo(1) %}{{ x }}{% endcall %}{% macro foo(a) %}{% endmacro %}",
       }) {
    EXPECT_EQ(parse_error(source), "parsed") << source;
  }
}

TEST(ParserTest, ExpressionTreeShapes) {
  {
    // Groups as 1 + (2 * (3 ** 2)), so Mul is the second item of Add, and Pow the second item of
    // Mul.
    auto p = parse("{{ 1 + 2 * 3 ** 2 }}");
    const Expr& add = p->output();
    ASSERT_EQ(add.kind, Ex::BinOp);
    EXPECT_EQ(add.sub, static_cast<int>(BinOp::Add));
    EXPECT_EQ(add.items[1]->sub, static_cast<int>(BinOp::Mul));
    EXPECT_EQ(add.items[1]->items[1]->sub, static_cast<int>(BinOp::Pow));
  }
  {
    // A chain of ~ makes one node with three items, not nested pairs.
    auto p = parse("{{ 'a' ~ b ~ 'c' }}");
    EXPECT_EQ(p->output().kind, Ex::Concat);
    EXPECT_EQ(p->output().items.size(), 3u);
  }
  {
    // ~ binds tighter than +, so this is (a ~ b) + c.
    auto p = parse("{{ a ~ b + c }}");
    EXPECT_EQ(p->output().kind, Ex::BinOp);
    EXPECT_EQ(p->output().items[0]->kind, Ex::Concat);
  }
  {
    // items[2] is the else value, so the second conditional nests there. Without an else it is
    // null.
    auto p = parse("{{ a if b else c if d else e }}");
    const Expr& outer = p->output();
    ASSERT_EQ(outer.kind, Ex::CondExpr);
    EXPECT_EQ(outer.items[2]->kind, Ex::CondExpr);
    auto q = parse("{{ a if b }}");
    EXPECT_EQ(q->output().items[2], nullptr);
  }
  {
    // "not" applies to the whole comparison, "not in" is a single operator, and a < b < c is one
    // node with two operators.
    auto p = parse("{{ not a == b }}{{ a not in b }}{{ a < b < c }}");
    EXPECT_EQ(p->output().kind, Ex::Not);
    EXPECT_EQ(p->output().items[0]->kind, Ex::Compare);
    EXPECT_EQ(p->program.body[1]->expr->ops, std::vector<CmpOp>{CmpOp::NotIn});
    EXPECT_EQ(p->program.body[2]->expr->ops.size(), 2u);
  }
  {
    // The last filter is the root and its input is items[0]. default('y') has two items, the input
    // x and the argument.
    auto p = parse("{{ x | default('y') | upper }}{{ x | d }}");
    const Expr& upper = p->output();
    EXPECT_EQ(upper.sub, static_cast<int>(FilterId::Upper));
    EXPECT_EQ(upper.items[0]->sub, static_cast<int>(FilterId::Default));
    EXPECT_EQ(upper.items[0]->items.size(), 2u);
    EXPECT_EQ(p->program.body[1]->expr->sub, 2);
  }
  {
    // The subscript is items[1]: an empty tuple for x[], a tuple of two for x[1, 2]. A slice keeps
    // three places, and x[::2] leaves the first two null.
    auto p = parse("{{ x is not none }}{{ x[] }}{{ x[1, 2] }}{{ x[::2] }}");
    EXPECT_EQ(p->output().kind, Ex::Not);
    EXPECT_EQ(p->output().items[0]->kind, Ex::Test);
    EXPECT_EQ(p->program.body[1]->expr->items[1]->kind, Ex::Tuple);
    EXPECT_TRUE(p->program.body[1]->expr->items[1]->items.empty());
    EXPECT_EQ(p->program.body[2]->expr->items[1]->items.size(), 2u);
    const Expr& slice = *p->program.body[3]->expr->items[1];
    ASSERT_EQ(slice.kind, Ex::Slice);
    EXPECT_EQ(slice.items[0], nullptr);
    EXPECT_EQ(slice.items[1], nullptr);
    EXPECT_NE(slice.items[2], nullptr);
  }
}

TEST(ParserTest, StatementShapes) {
  // The if and elif conditions share the branches list, giving two here, while else is kept apart
  // in else_body.
  auto p = parse("{% if a %}x{% elif b %}y{% else %}z{% endif %}");
  const Node& branch = *p->program.body.front();
  EXPECT_EQ(branch.branches.size(), 2u);
  ASSERT_EQ(branch.else_body.size(), 1u);
  EXPECT_EQ(branch.else_body[0]->text, "z");

  // varargs in the inner macro marks the outer one too, since both are open when it is read.
  // macros[0] is the outer macro because its definition is created before its body is parsed.
  auto q = parse("{% macro outer() %}{% macro inner() %}{{ varargs }}{% endmacro %}{% endmacro %}");
  EXPECT_TRUE(q->program.macros[0].uses_varargs);
  EXPECT_TRUE(q->program.macros[1].uses_varargs);
  EXPECT_FALSE(q->program.macros[0].uses_kwargs);

  // The single parameter comes from call(x); foo itself has two.
  auto r = parse("{% call(x) foo(1) %}{% endcall %}{% macro foo(a, caller=none) %}{% endmacro %}");
  EXPECT_EQ(r->program.body[0]->macro->params.size(), 1u);
  EXPECT_TRUE(r->program.body[1]->macro->has_caller_param);
}

// 127 nested parentheses parse and 128 do not. Square brackets must fail with the same message, so
// lists are held to a limit as well.
TEST(ParserTest, NestingLimit) {
  const std::string deepest = std::string(127, '(') + "x" + std::string(127, ')');
  EXPECT_EQ(parse_error("{{ " + deepest + " }}"), "parsed");
  const std::string too_deep = std::string(128, '(') + "x" + std::string(128, ')');
  EXPECT_EQ(parse_error("{{ " + too_deep + " }}"), E1 "expression nested too deeply");
  EXPECT_EQ(parse_error("{{ " + std::string(200, '[') + std::string(200, ']') + " }}"),
            E1 "expression nested too deeply");
}

}  // namespace
}  // namespace nerrin
