/*
 * Turns tokens into syntax-tree nodes by recursive descent, with methods for the precedence levels
 * and constructs. The methods share one cursor, `index`: they consume what they recognize and
 * leave it on the token that follows. Names are interned in the Program, and calls of plain names
 * are collected on the way, to be checked once the macros are known.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/template/syntax_tree.h"
#include "engine/template/token.h"

namespace nerrin {

using EndNames = std::vector<std::string_view>;

// Recursive-descent parser from the token vector to a Program's syntax tree.
class Parser {
 public:
  Parser(std::vector<Token> all_tokens, Program* target) : tokens(std::move(all_tokens)), program(target) {}

  // Parses the whole template into the program's body and checks the calls of
  // plain names against the macros it defines.
  void parse_program();

  Node* node(St kind, std::int32_t line);
  Expr* make(Ex kind, std::int32_t line);
  MacroDef* new_macro();
  std::vector<const Node*> subparse(const EndNames& end_names);
  std::vector<const Node*> statements(const EndNames& end_names, bool drop_end);
  Target parse_target(const EndNames& end_names);
  void signature(MacroDef* def);
  void expect(Tok kind, const char* what);
  void expect_op(std::string_view op);
  std::string expect_identifier();
  bool tuple_end(const EndNames& end_names) const;
  [[noreturn]] void error(const std::string& message) const;
  static std::string describe(const Token& token);

  Expr* parse_tuple(bool with_condexpr, const EndNames& end_names, bool explicit_parens);
  Expr* parse_condexpr();
  Expr* parse_or();
  Expr* parse_and();
  Expr* parse_not();
  Expr* parse_math1();
  Expr* parse_math2();
  Expr* parse_unary(bool with_filter);
  Expr* parse_primary();
  Expr* parse_postfix(Expr* expr);
  Expr* parse_call(Expr* callee);
  void call_args(Expr* node);
  std::string dotted_name();

  std::vector<Token> tokens;
  std::size_t index = 0;
  Program* program;
  std::int32_t loop_depth = 0;
  // Open expression levels. Each raise by enter_nesting() needs a matching decrement when the
  // level is left.
  std::int32_t nesting = 0;
  // A use of caller, varargs or kwargs in an expression marks every macro in this list.
  std::vector<MacroDef*> open_macros;
  std::unordered_set<std::int32_t> defined_macros;
  // Interned name and line of calls to plain names that are not built in.
  std::vector<std::pair<std::int32_t, std::int32_t>> calls;

 private:
  const Token& current() const { return tokens[index]; }
  // Stays on the last token, so current() remains valid at the end of the input.
  void advance() {
    if (index + 1 < tokens.size()) ++index;
  }
  // Null when the current token is the last one.
  const Token* peek() const { return index + 1 < tokens.size() ? &tokens[index + 1] : nullptr; }
  bool is_op(std::string_view op) const { return current().kind == Tok::Operator && current().text == op; }
  bool is_name(std::string_view name) const { return current().kind == Tok::Name && current().text == name; }
  Node* statement();
  Expr* concat_level();
  Expr* power_level();
  Expr* subscript();
  Expr* parse_filters(Expr* subject);
  Expr* parse_test(Expr* subject);
  void enter_nesting();
};

bool is_constant_name(std::string_view name);

}  // namespace nerrin
