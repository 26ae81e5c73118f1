#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/template/token.h"

namespace nerrin {

// Checks that the template is valid UTF-8, turns CR LF and lone CR into LF and
// drops one final LF.
std::string prepare_template_text(std::string_view text);

// Turns a prepared template into one flat token vector, whitespace control
// included. Fails through syntax_error.
class Lexer {
 public:
  explicit Lexer(std::string prepared) : source(std::move(prepared)) {}

  std::vector<Token> run();
  std::size_t skip_space(std::size_t at);
  std::size_t skip_space_quiet(std::size_t at) const;
  std::size_t exponent_end(std::size_t at) const;

  std::string source;
  std::size_t pos = 0;
  std::int32_t line = 1;
  bool at_line_start = true;
  std::vector<char> brackets;
  std::vector<Token> tokens;

 private:
  void emit(Tok kind, std::int32_t at_line, std::string text = {});
  void trim_data(std::string_view& run, char tag, char marker) const;
  void comment();
  void tag_body(bool statement);
  void refuse_raw() const;
  void number();
  void integer();
  void string_literal();
  void operator_token();
  std::size_t digit_run(std::size_t at) const;
};

}  // namespace nerrin
