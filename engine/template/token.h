/*
 * Defines the lexer's token: a kind, a line number that starts at 1, and separate fields for text,
 * integer and float contents.
 */
#pragma once

#include <cstdint>
#include <string>

namespace nerrin {

// Token kinds of the template lexer.
enum class Tok : std::uint8_t {
  Data = 0,
  VariableBegin = 1,
  VariableEnd = 2,
  BlockBegin = 3,
  BlockEnd = 4,
  Name = 5,
  String = 6,
  Integer = 7,
  Float = 8,
  Operator = 9,
  End = 10,
};

struct Token {
  Tok kind = Tok::End;
  std::int32_t line = 1;
  std::string text;
  std::int64_t int_value = 0;
  double float_value = 0;
};

}  // namespace nerrin
