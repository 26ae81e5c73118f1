#pragma once

#include <string>

namespace nerrin {

// Fails with "nerrin: chat template line <line>: <message>"; every syntax error
// of the template language, from the lexer and the parser alike, goes here.
[[noreturn]] void syntax_error(int line, const std::string& message);

}  // namespace nerrin
