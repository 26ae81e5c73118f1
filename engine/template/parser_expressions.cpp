/*
 * Parses expressions by precedence. From loosest to tightest the levels are the conditional, or,
 * and, not with the comparisons, + and -, ~, the * and / group, **, and a unary level that also
 * takes filters, tests and calls. Apart from prefix operators, a level parses its first operand
 * with the next tighter one and then loops while its own operators follow. Filters, tests and
 * methods are looked up by name here, so an unsupported one fails with its line before anything is
 * rendered.
 */
#include "engine/template/parser.h"

#include "engine/template/syntax_error.h"

namespace nerrin {
namespace {

// Levels are counted by parse_not() and parse_unary(). A pair of parentheses adds one, so deeply
// nested parentheses end in a syntax error instead of exhausting the stack.
constexpr std::int32_t kMaxNesting = 128;

// Must name each method that Renderer::call_method() and string_method() handle, since
// parse_call() rejects a name that is not here. Whether the receiver has the method is decided
// only when rendering.
constexpr const char* kCallableMethods[] = {
    "get",    "find",   "join",   "keys",   "strip",  "split",   "upper",    "lower",      "title",
    "count",  "rfind",  "items",  "lstrip", "rstrip", "rsplit",  "values",   "replace",    "endswith",
    "startswith", "capitalize"};

// Lowers the nesting counter when an expression level is left.
class NestingExit {
 public:
  // Create it right after enter_nesting() has succeeded. A copy would lower the counter twice, so
  // copying is disabled.
  explicit NestingExit(std::int32_t& nesting) : nesting_(nesting) {}
  ~NestingExit() { --nesting_; }
  NestingExit(const NestingExit&) = delete;
  NestingExit& operator=(const NestingExit&) = delete;

 private:
  std::int32_t& nesting_;
};

}  // namespace

void Parser::enter_nesting() {
  // Tested before the increment: a failed entry leaves the counter as it was, and no NestingExit
  // exists yet to lower it.
  if (nesting >= kMaxNesting) error("expression nested too deeply");
  ++nesting;
}

// Returns the bare expression when no comma follows, so (1) is 1 and (1,) is a tuple. Only
// explicit parentheses may be empty. Without `with_condexpr` an item stops before an `if`, which
// is left for the caller.
Expr* Parser::parse_tuple(bool with_condexpr, const EndNames& end_names, bool explicit_parens) {
  const std::int32_t line = current().line;
  if (tuple_end(end_names)) {
    if (!explicit_parens) error("expected an expression, got " + describe(current()));
    return make(Ex::Tuple, line);
  }
  Expr* first = with_condexpr ? parse_condexpr() : parse_or();
  if (!is_op(",")) return first;
  Expr* tuple = make(Ex::Tuple, line);
  tuple->items.push_back(first);
  while (is_op(",")) {
    expect_op(",");
    if (tuple_end(end_names)) break;
    tuple->items.push_back(with_condexpr ? parse_condexpr() : parse_or());
  }
  return tuple;
}

// The else branch recurses: in `a if b else c if d else e` the alternative is the whole of `c if d
// else e`. Items are stored as condition, value, alternative, and a missing else leaves a null
// alternative.
Expr* Parser::parse_condexpr() {
  const std::int32_t line = current().line;
  Expr* value = parse_or();
  while (is_name("if")) {
    advance();
    Expr* condition = parse_or();
    Expr* alternative = nullptr;
    if (is_name("else")) {
      advance();
      alternative = parse_condexpr();
    }
    Expr* node = make(Ex::CondExpr, line);
    node->items = {condition, value, alternative};
    value = node;
  }
  return value;
}

Expr* Parser::parse_or() {
  Expr* left = parse_and();
  while (is_name("or")) {
    Expr* node = make(Ex::Or, current().line);
    advance();
    node->items = {left, parse_and()};
    left = node;
  }
  return left;
}

Expr* Parser::parse_and() {
  Expr* left = parse_not();
  while (is_name("and")) {
    Expr* node = make(Ex::And, current().line);
    advance();
    node->items = {left, parse_not()};
    left = node;
  }
  return left;
}

// `not` binds looser than comparisons, so `not a == b` negates the result of a == b. A comparison
// chain is one node: a < b <= c has the items a, b, c and the ops Lt, Le, one item more than ops.
Expr* Parser::parse_not() {
  if (is_name("not")) {
    enter_nesting();
    NestingExit exit(nesting);
    Expr* node = make(Ex::Not, current().line);
    advance();
    node->items = {parse_not()};
    return node;
  }
  const std::int32_t line = current().line;
  Expr* left = parse_math1();
  Expr* compare = nullptr;
  for (;;) {
    CmpOp op;
    const Token& t = current();
    if (t.kind == Tok::Operator && t.text == "==") {
      op = CmpOp::Eq;
    } else if (t.kind == Tok::Operator && t.text == "!=") {
      op = CmpOp::Ne;
    } else if (t.kind == Tok::Operator && t.text == "<") {
      op = CmpOp::Lt;
    } else if (t.kind == Tok::Operator && t.text == "<=") {
      op = CmpOp::Le;
    } else if (t.kind == Tok::Operator && t.text == ">") {
      op = CmpOp::Gt;
    } else if (t.kind == Tok::Operator && t.text == ">=") {
      op = CmpOp::Ge;
    } else if (is_name("in")) {
      op = CmpOp::In;
    } else if (is_name("not") && peek() != nullptr && peek()->kind == Tok::Name && peek()->text == "in") {
      op = CmpOp::NotIn;
      // Takes the `not`; the shared advance below takes the `in`. The lookahead above leaves a
      // `not` without `in` unconsumed.
      advance();
    } else {
      break;
    }
    advance();
    if (compare == nullptr) {
      compare = make(Ex::Compare, line);
      compare->items.push_back(left);
    }
    compare->ops.push_back(op);
    compare->items.push_back(parse_math1());
  }
  return compare != nullptr ? compare : left;
}

// Collects a whole run such as a ~ b ~ c into one node. It sits between + and *, so 'a' ~ 1 + 2
// groups as ('a' ~ 1) + 2.
Expr* Parser::concat_level() {
  const std::int32_t line = current().line;
  Expr* left = parse_math2();
  if (!is_op("~")) return left;
  Expr* concat = make(Ex::Concat, line);
  concat->items.push_back(left);
  while (is_op("~")) {
    advance();
    concat->items.push_back(parse_math2());
  }
  return concat;
}

Expr* Parser::parse_math1() {
  Expr* left = concat_level();
  while (is_op("+") || is_op("-")) {
    Expr* node = make(Ex::BinOp, current().line);
    node->sub = static_cast<std::uint8_t>(is_op("+") ? BinOp::Add : BinOp::Sub);
    advance();
    node->items = {left, concat_level()};
    left = node;
  }
  return left;
}

// Groups to the left: 2 ** 3 ** 2 is (2 ** 3) ** 2, or 64. A sign belongs to its operand, so -2 **
// 2 is (-2) ** 2.
Expr* Parser::power_level() {
  Expr* left = parse_unary(true);
  while (is_op("**")) {
    Expr* node = make(Ex::BinOp, current().line);
    node->sub = static_cast<std::uint8_t>(BinOp::Pow);
    advance();
    node->items = {left, parse_unary(true)};
    left = node;
  }
  return left;
}

Expr* Parser::parse_math2() {
  Expr* left = power_level();
  for (;;) {
    BinOp op;
    if (is_op("*")) {
      op = BinOp::Mul;
    } else if (is_op("/")) {
      op = BinOp::Div;
    } else if (is_op("//")) {
      op = BinOp::FloorDiv;
    } else if (is_op("%")) {
      op = BinOp::Mod;
    } else {
      return left;
    }
    Expr* node = make(Ex::BinOp, current().line);
    node->sub = static_cast<std::uint8_t>(op);
    advance();
    node->items = {left, power_level()};
    left = node;
  }
}

// A sign parses its operand without filters, so in -x|abs the filter applies to -x, not to x.
// Postfix access is taken by the operand itself: -a.b negates a.b.
Expr* Parser::parse_unary(bool with_filter) {
  enter_nesting();
  NestingExit exit(nesting);
  Expr* expr;
  if (is_op("-") || is_op("+")) {
    expr = make(is_op("-") ? Ex::Neg : Ex::Pos, current().line);
    advance();
    expr->items = {parse_unary(false)};
  } else {
    expr = parse_primary();
  }
  expr = parse_postfix(expr);
  if (!with_filter) return expr;
  for (;;) {
    if (is_op("|")) {
      expr = parse_filters(expr);
    } else if (is_name("is")) {
      expr = parse_test(expr);
    } else if (is_op("(")) {
      expr = parse_call(expr);
    } else {
      return expr;
    }
  }
}

Expr* Parser::parse_filters(Expr* subject) {
  while (is_op("|")) {
    advance();
    const std::int32_t line = current().line;
    const std::string name = dotted_name();
    FilterId id;
    if (!filter_named(name, &id)) syntax_error(line, "unsupported filter '" + name + "'");
    Expr* node = make(Ex::Filter, line);
    node->sub = static_cast<std::uint8_t>(id);
    node->items.push_back(subject);
    // The subject is already item 0, so the arguments follow from item 1.
    if (is_op("(")) call_args(node);
    subject = node;
  }
  return subject;
}

Expr* Parser::parse_test(Expr* subject) {
  const std::int32_t line = current().line;
  advance();
  bool negated = false;
  if (is_name("not")) {
    advance();
    negated = true;
  }
  const std::string name = dotted_name();
  TestId id;
  if (!test_named(name, &id)) syntax_error(line, "unsupported test '" + name + "'");
  Expr* node = make(Ex::Test, line);
  node->sub = static_cast<std::uint8_t>(id);
  node->items.push_back(subject);
  const Token& t = current();
  if (is_op("(")) {
    call_args(node);
  } else if (t.kind == Tok::String || t.kind == Tok::Integer || t.kind == Tok::Float || is_op("[") ||
             is_op("{")) {
    // An argument without parentheses is one primary with its postfixes; a following operator such
    // as + is left to the outer levels.
    node->items.push_back(parse_postfix(parse_primary()));
  } else if (t.kind == Tok::Name) {
    if (t.text == "is") error("You cannot chain multiple tests with is");
    // These words continue the outer expression, so they are not taken as the test's argument.
    if (t.text != "else" && t.text != "or" && t.text != "and") {
      node->items.push_back(parse_postfix(parse_primary()));
    }
  }
  if (!negated) return node;
  Expr* negation = make(Ex::Not, line);
  negation->items = {node};
  return negation;
}

std::string Parser::dotted_name() {
  std::string name = expect_identifier();
  while (is_op(".")) {
    advance();
    name += ".";
    name += expect_identifier();
  }
  return name;
}

Expr* Parser::parse_primary() {
  const Token& t = current();
  switch (t.kind) {
    case Tok::Name: {
      Expr* node = make(Ex::Const, t.line);
      if (t.text == "true" || t.text == "True") {
        node->value = Value::boolean(true);
      } else if (t.text == "false" || t.text == "False") {
        node->value = Value::boolean(false);
      } else if (t.text == "none" || t.text == "None") {
        node->value = Value::none();
      } else if (t.text == "lipsum" || t.text == "cycler" || t.text == "joiner" || t.text == "self") {
        error("unsupported global '" + t.text + "'");
      } else {
        node->kind = Ex::Name;
        node->name = program->intern(t.text);
        // Marks all open macros, not just the last one, so a use inside a nested macro counts for
        // the outer ones too.
        for (MacroDef* open : open_macros) {
          if (node->name == kCallerId) open->uses_caller = true;
          if (node->name == kVarargsId) open->uses_varargs = true;
          if (node->name == kKwargsId) open->uses_kwargs = true;
        }
      }
      advance();
      return node;
    }
    case Tok::String: {
      Expr* node = make(Ex::Const, t.line);
      std::string text = t.text;
      advance();
      // Adjacent string literals join into one constant: 'a' 'b' is 'ab'.
      while (current().kind == Tok::String) {
        text += current().text;
        advance();
      }
      node->value = str_value(std::move(text));
      return node;
    }
    case Tok::Integer:
    case Tok::Float: {
      Expr* node = make(Ex::Const, t.line);
      node->value = t.kind == Tok::Integer ? Value::integer(t.int_value) : Value::real(t.float_value);
      advance();
      return node;
    }
    case Tok::Operator:
      if (t.text == "(") {
        advance();
        Expr* inner = parse_tuple(true, {}, true);
        expect_op(")");
        return inner;
      }
      if (t.text == "[" || t.text == "{") {
        const bool list = t.text == "[";
        Expr* node = make(list ? Ex::List : Ex::Dict, t.line);
        const char* close = list ? "]" : "}";
        advance();
        bool first = true;
        while (!is_op(close)) {
          if (!first) {
            expect_op(",");
            if (is_op(close)) break;
          }
          first = false;
          // A dict stores keys and values in turn, so {'a': 1, 'b': 2} has four items.
          node->items.push_back(parse_condexpr());
          if (!list) {
            expect_op(":");
            node->items.push_back(parse_condexpr());
          }
        }
        advance();
        return node;
      }
      break;
    default: break;
  }
  error("unexpected " + describe(t));
}

// Returns a plain expression unless a colon appears. Slice items are start, stop and step, null
// where left out: 1:2 gives 1, 2, null and ::2 gives null, null, 2.
Expr* Parser::subscript() {
  const std::int32_t line = current().line;
  Expr* start = nullptr;
  if (!is_op(":")) {
    start = parse_condexpr();
    if (!is_op(":")) return start;
  }
  advance();
  Expr* stop = nullptr;
  if (!is_op(":") && !is_op("]") && !is_op(",")) stop = parse_condexpr();
  Expr* step = nullptr;
  if (is_op(":")) {
    advance();
    if (!is_op("]") && !is_op(",")) step = parse_condexpr();
  }
  Expr* slice = make(Ex::Slice, line);
  slice->items = {start, stop, step};
  return slice;
}

Expr* Parser::parse_postfix(Expr* expr) {
  while (current().kind == Tok::Operator) {
    const std::int32_t line = current().line;
    if (is_op(".")) {
      advance();
      const Token& t = current();
      if (t.kind == Tok::Integer) {
        Expr* key = make(Ex::Const, t.line);
        key->value = Value::integer(t.int_value);
        Expr* node = make(Ex::Getitem, line);
        node->items = {expr, key};
        expr = node;
      } else if (t.kind == Tok::Name) {
        Expr* node = make(Ex::Getattr, line);
        node->name = program->intern(t.text);
        node->items = {expr};
        expr = node;
      } else {
        error("expected name or number");
      }
      advance();
    } else if (is_op("[")) {
      advance();
      std::vector<Expr*> subscripts;
      while (!is_op("]")) {
        if (!subscripts.empty()) {
          expect_op(",");
          if (is_op("]")) break;
        }
        subscripts.push_back(subscript());
      }
      advance();
      Expr* key;
      // x[1, 2] gets a tuple as its key, while a single subscript is the key itself, even with a
      // trailing comma.
      if (subscripts.size() == 1) {
        key = subscripts.front();
      } else {
        key = make(Ex::Tuple, line);
        key->items = std::move(subscripts);
      }
      Expr* node = make(Ex::Getitem, line);
      node->items = {expr, key};
      expr = node;
    } else if (is_op("(")) {
      expr = parse_call(expr);
    } else {
      break;
    }
  }
  return expr;
}

Expr* Parser::parse_call(Expr* callee) {
  const std::int32_t line = current().line;
  if (callee->kind == Ex::Getattr) {
    const std::string& name = *program->names[static_cast<std::size_t>(callee->name)];
    if (!one_of(name, kCallableMethods)) syntax_error(line, "unsupported method '." + name + "()'");
  } else if (callee->kind != Ex::Name) {
    syntax_error(line, "unsupported call expression");
  } else if (callee->name != kCallerId && (callee->name < kRangeId || callee->name > kStrftimeNowId)) {
    // Kept for parse_program(), since a macro may be defined further down. The range test above
    // relies on the ids from kRangeId to kStrftimeNowId being consecutive.
    calls.emplace_back(callee->name, line);
  }
  Expr* node = make(Ex::Call, line);
  node->items.push_back(callee);
  call_args(node);
  return node;
}

// Appends to what the node already holds: item 0 stays the callee of a call or the subject of a
// filter or test. Expects the cursor on the opening parenthesis and leaves it after the closing
// one.
void Parser::call_args(Expr* node) {
  expect_op("(");
  bool first = true;
  while (!is_op(")")) {
    if (!first) {
      expect_op(",");
      if (is_op(")")) break;
    }
    first = false;
    const Token* next = peek();
    // Only the token after the name tells a keyword argument from an expression that starts with a
    // name.
    if (current().kind == Tok::Name && next != nullptr && next->kind == Tok::Operator && next->text == "=") {
      const std::int32_t name = program->intern(current().text);
      advance();
      advance();
      node->kwargs.emplace_back(name, parse_condexpr());
    } else if (is_op("*") || is_op("**")) {
      error("unsupported construct: '*' and '**' call arguments");
    } else {
      // Positional arguments may not follow keyword ones: f(a=1, 2) fails.
      if (!node->kwargs.empty()) error("invalid syntax for function call expression");
      node->items.push_back(parse_condexpr());
    }
  }
  advance();
}

}  // namespace nerrin
