/*
 * Puts the line number and message behind a fixed prefix and raises them through fail.
 */
#include "engine/template/syntax_error.h"

#include "engine/core/error.h"

namespace nerrin {

void syntax_error(int line, const std::string& message) {
  fail("nerrin: chat template line " + std::to_string(line) + ": " + message);
}

}  // namespace nerrin
