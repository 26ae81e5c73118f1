/*
 * Builds the statement part of the syntax tree from the lexer's tokens, leaving expressions to
 * parse_tuple and parse_condexpr. Control alternates between subparse, which reads a body up to
 * one of its end tags, and statement, which reads one tag and goes back through statements for the
 * body inside it. A finished statement stops at its last block end, which subparse then consumes.
 * loop_depth and open_macros record what surrounds the current token. Calls are checked against
 * defined_macros after the last token, since a macro may be called above its definition.
 */
#include "engine/template/parser.h"

#include "engine/template/syntax_error.h"

namespace nerrin {
namespace {

constexpr const char* kUnsupported[] = {"block", "extends", "print", "include", "from", "import", "with",
                                        "autoescape", "filter", "raw", "do", "trans", "pluralize"};

bool contains_name(const EndNames& names, std::string_view name) {
  for (std::string_view entry : names) {
    if (entry == name) return true;
  }
  return false;
}

// Restores a saved loop depth when a body that break may not leave ends.
class LoopDepthReset {
 public:
  // Zeroing the depth makes a break inside the body fail even when the tag itself stands in a
  // loop. The destructor restores it when an error is thrown, too.
  explicit LoopDepthReset(std::int32_t& depth) : depth_(depth), saved_(depth) { depth_ = 0; }
  ~LoopDepthReset() { depth_ = saved_; }
  LoopDepthReset(const LoopDepthReset&) = delete;
  LoopDepthReset& operator=(const LoopDepthReset&) = delete;

 private:
  std::int32_t& depth_;
  std::int32_t saved_;
};

}  // namespace

bool is_constant_name(std::string_view name) {
  return name == "true" || name == "True" || name == "false" || name == "False" || name == "none" ||
         name == "None";
}

void Parser::parse_program() {
  program->body = subparse({});
  // The first call whose name no macro defined is reported with the line stored for it. Where the
  // macro was defined does not matter, even inside another macro.
  for (const auto& [name, line] : calls) {
    if (defined_macros.count(name) == 0) {
      syntax_error(line, "call to unsupported function '" + *program->names[static_cast<std::size_t>(name)] + "'");
    }
  }
}

// The program owns the node. Its address is kept in the tree while later nodes are appended, so
// the container must not move its elements.
Node* Parser::node(St kind, std::int32_t line) {
  Node& n = program->nodes.emplace_back();
  n.kind = kind;
  n.line = line;
  return &n;
}

Expr* Parser::make(Ex kind, std::int32_t line) {
  Expr& e = program->exprs.emplace_back();
  e.kind = kind;
  e.line = line;
  return &e;
}

MacroDef* Parser::new_macro() { return &program->macros.emplace_back(); }

void Parser::error(const std::string& message) const { syntax_error(current().line, message); }

std::string Parser::describe(const Token& token) {
  switch (token.kind) {
    case Tok::Data: return "template data";
    case Tok::VariableBegin: return "begin of print statement";
    case Tok::VariableEnd: return "end of print statement";
    case Tok::BlockBegin: return "begin of statement block";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::Name:
    case Tok::Operator: return "'" + token.text + "'";
    case Tok::String: return "string";
    case Tok::Integer: return "integer";
    case Tok::Float: return "float";
    case Tok::End: return "end of template";
  }
  return "token";
}

void Parser::expect(Tok kind, const char* what) {
  if (current().kind != kind) error(std::string("expected ") + what + ", got " + describe(current()));
  advance();
}

void Parser::expect_op(std::string_view op) {
  if (!is_op(op)) error("expected '" + std::string(op) + "', got " + describe(current()));
  advance();
}

std::string Parser::expect_identifier() {
  if (current().kind != Tok::Name) error("expected a name, got " + describe(current()));
  std::string name = current().text;
  advance();
  return name;
}

// Tells a tuple reader that no further item follows, which is what lets a comma stand last: in
// "for a, in items" the name "in" ends the tuple.
bool Parser::tuple_end(const EndNames& end_names) const {
  const Token& t = current();
  if (t.kind == Tok::BlockEnd || t.kind == Tok::VariableEnd) return true;
  if (t.kind == Tok::Name && contains_name(end_names, t.text)) return true;
  return is_op(")");
}

std::vector<const Node*> Parser::subparse(const EndNames& end_names) {
  std::vector<const Node*> body;
  for (;;) {
    const Token& t = current();
    switch (t.kind) {
      case Tok::Data: {
        Node* n = node(St::Text, t.line);
        n->text = t.text;
        body.push_back(n);
        advance();
        break;
      }
      case Tok::VariableBegin: {
        Node* n = node(St::Output, t.line);
        advance();
        n->expr = parse_tuple(true, {}, false);
        expect(Tok::VariableEnd, "end of print statement");
        body.push_back(n);
        break;
      }
      case Tok::BlockBegin: {
        advance();
        if (current().kind != Tok::Name) error("tag name expected");
        // Returns with the block begin consumed and the end tag's name current, so the caller can
        // see which tag ended the body. An empty end_names matches nothing, so a stray endif goes
        // on to statement and fails as an unknown tag.
        if (contains_name(end_names, current().text)) return body;
        body.push_back(statement());
        expect(Tok::BlockEnd, "end of statement block");
        break;
      }
      case Tok::End: return body;
      default: error("unexpected " + describe(t));
    }
  }
}

std::vector<const Node*> Parser::statements(const EndNames& end_names, bool drop_end) {
  if (is_op(":")) advance();
  expect(Tok::BlockEnd, "end of statement block");
  std::vector<const Node*> body = subparse(end_names);
  // subparse returns at an end tag or at the end of the template, so this catches a tag left open.
  // With endfor and else as end names, the message asks for 'endfor' or 'else'.
  if (current().kind == Tok::End) {
    std::string expected;
    for (std::string_view name : end_names) {
      if (!expected.empty()) expected += " or ";
      expected += "'" + std::string(name) + "'";
    }
    error("unexpected end of template, expected " + expected);
  }
  // drop_end skips the end tag's name where a single tag could have ended the body. Otherwise the
  // name stays current for the caller to test.
  if (drop_end) advance();
  return body;
}

Node* Parser::statement() {
  const std::string name = current().text;
  const std::int32_t line = current().line;
  if (name == "if") {
    Node* n = node(St::If, line);
    advance();
    for (;;) {
      Expr* condition = parse_tuple(false, {}, false);
      // The end tag stays current to choose the next step: elif reads another branch, else reads
      // the final body, endif ends the statement.
      n->branches.emplace_back(condition, statements({"elif", "else", "endif"}, false));
      if (is_name("elif")) {
        advance();
        continue;
      }
      if (is_name("else")) {
        advance();
        n->else_body = statements({"endif"}, true);
      } else {
        advance();
      }
      return n;
    }
  }
  if (name == "for") {
    Node* n = node(St::For, line);
    advance();
    n->target = parse_target({"in"});
    if (!is_name("in")) error("expected 'in', got " + describe(current()));
    advance();
    n->expr = parse_tuple(false, {"recursive"}, false);
    // The iterable has to stop before an "if", since here that word starts the loop's filter.
    if (is_name("if")) {
      advance();
      n->filter = parse_condexpr();
    }
    if (is_name("recursive")) error("unsupported construct 'recursive' loops");
    // The raised depth covers just the loop body. A break in the else body belongs to an outer
    // loop, and fails if there is none.
    ++loop_depth;
    n->body = statements({"endfor", "else"}, false);
    --loop_depth;
    if (is_name("else")) {
      advance();
      n->else_body = statements({"endfor"}, true);
    } else {
      advance();
    }
    return n;
  }
  if (name == "set") {
    advance();
    const Token* next = peek();
    // A name followed by a dot is an attribute target such as ns.x. A constant name is left to
    // parse_target, which rejects it.
    if (current().kind == Tok::Name && !is_constant_name(current().text) && next != nullptr &&
        next->kind == Tok::Operator && next->text == ".") {
      Node* n = node(St::SetAttr, line);
      n->name = program->intern(current().text);
      advance();
      advance();
      n->attr = program->intern(expect_identifier());
      if (!is_op("=")) error("unsupported construct: block '{% set %}' of a namespace attribute");
      advance();
      n->expr = parse_tuple(true, {}, false);
      return n;
    }
    Target target = parse_target({});
    if (is_op("=")) {
      advance();
      Node* n = node(St::Set, line);
      n->target = std::move(target);
      n->expr = parse_tuple(true, {}, false);
      return n;
    }
    if (is_op("|")) error("unsupported construct: filtered '{% set %}' blocks");
    // A tuple target carries no name of its own, so its name is still negative. Captured text
    // needs a single name to go to.
    if (target.name < 0) error("can't assign a '{% set %}' block to a tuple");
    Node* n = node(St::SetBlock, line);
    n->target = std::move(target);
    LoopDepthReset reset(loop_depth);
    n->body = statements({"endset"}, true);
    return n;
  }
  if (name == "macro") {
    Node* n = node(St::Macro, line);
    advance();
    MacroDef* def = new_macro();
    const std::string macro_name = expect_identifier();
    if (is_constant_name(macro_name)) syntax_error(line, "can't assign to a constant");
    def->name = program->intern(macro_name);
    signature(def);
    // Pushed after the signature, so default values are parsed before this macro counts as open,
    // and the body while it does.
    open_macros.push_back(def);
    {
      LoopDepthReset reset(loop_depth);
      def->body = statements({"endmacro"}, true);
    }
    open_macros.pop_back();
    defined_macros.insert(def->name);
    n->name = def->name;
    n->macro = def;
    return n;
  }
  if (name == "call") {
    Node* n = node(St::CallBlock, line);
    advance();
    MacroDef* def = new_macro();
    // The body is kept as a macro named by kCallerId. In "call(x) foo(1)", x is a parameter of
    // that body and foo(1) is the call it is attached to.
    def->name = kCallerId;
    if (is_op("(")) signature(def);
    n->expr = parse_condexpr();
    if (n->expr->kind != Ex::Call) error("expected a call after '{% call %}'");
    open_macros.push_back(def);
    {
      LoopDepthReset reset(loop_depth);
      def->body = statements({"endcall"}, true);
    }
    open_macros.pop_back();
    n->macro = def;
    return n;
  }
  if (name == "break" || name == "continue") {
    if (loop_depth == 0) error("'" + name + "' outside a loop");
    advance();
    return node(name == "break" ? St::Break : St::Continue, line);
  }
  if (name == "generation") {
    advance();
    Node* n = node(St::Generation, line);
    LoopDepthReset reset(loop_depth);
    n->body = statements({"endgeneration"}, true);
    return n;
  }
  if (one_of(name, kUnsupported)) error("unsupported construct '{% " + name + " %}'");
  error("unknown tag '" + name + "'");
}

// A comma decides the shape, not the item count: "a" gives a plain name, "a," a tuple of one, and
// "(a, (b, c))" a tuple holding a name and a tuple.
Target Parser::parse_target(const EndNames& end_names) {
  std::vector<Target> items;
  bool comma = false;
  for (;;) {
    if (!items.empty()) expect_op(",");
    if (tuple_end(end_names)) break;
    const Token& t = current();
    if (t.kind == Tok::Name) {
      if (is_constant_name(t.text)) error("can't assign to a constant");
      Target target;
      target.name = program->intern(t.text);
      items.push_back(std::move(target));
      advance();
    } else if (is_op("(")) {
      advance();
      items.push_back(parse_target({}));
      expect_op(")");
    } else {
      error("can't assign to " + describe(t));
    }
    if (!is_op(",")) break;
    comma = true;
  }
  if (comma) {
    Target tuple;
    tuple.items = std::move(items);
    return tuple;
  }
  if (items.empty()) error("expected an assignment target, got " + describe(current()));
  return std::move(items.front());
}

// params and defaults stay the same length, with a null default marking a required parameter: (a,
// b=1) stores null for a and the expression 1 for b.
void Parser::signature(MacroDef* def) {
  expect_op("(");
  bool first = true;
  bool seen_default = false;
  while (!is_op(")")) {
    if (!first) {
      expect_op(",");
      if (is_op(")")) break;
    }
    first = false;
    const std::int32_t line = current().line;
    const std::string name = expect_identifier();
    if (is_constant_name(name)) syntax_error(line, "can't assign to a constant");
    Expr* fallback = nullptr;
    if (is_op("=")) {
      advance();
      fallback = parse_condexpr();
      seen_default = true;
      if (name == "caller") def->has_caller_param = true;
    } else {
      if (seen_default) syntax_error(line, "non-default argument follows default argument");
      if (name == "caller") {
        syntax_error(line, "the special \"caller\" argument must be omitted or be given a default");
      }
    }
    def->params.push_back(program->intern(name));
    def->defaults.push_back(fallback);
  }
  advance();
}

}  // namespace nerrin
