/*
 * Holds the text and number checks that generation contracts share. Each one only answers yes or
 * no, leaving the caller to choose the error it raises.
 */
#include "app/Execution/generation_contract_shapes.h"

#include "platform/json/base64.h"

namespace tolvane::generation {

namespace {
constexpr contracts::AsciiClass kRepoNameClass("A-Za-z0-9_.-");
constexpr contracts::AsciiClass kLowerHexClass("0-9a-f");
}  // namespace

bool isModelRepo(std::string_view text) noexcept {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // The slash is in neither run's class, so "a/b/c" fails, as does an empty owner or name.
  return contracts::matchesRun(text.substr(0, slash), kRepoNameClass, 1, slash) &&
         contracts::matchesRun(text.substr(slash + 1), kRepoNameClass, 1, text.size());
}

bool isLowerHex(std::string_view text, std::size_t digits) noexcept {
  return contracts::matchesRun(text, kLowerHexClass, digits, digits);
}

bool isBoundedPrompt(std::string_view text, std::size_t minBytes, std::size_t maxBytes) noexcept {
  return text.size() >= minBytes && text.size() <= maxBytes && text.find('\0') == std::string_view::npos;
}

// `multiple` must not be 0, because the remainder would be undefined.
bool isSideInRange(std::int64_t side, std::int64_t minimum, std::int64_t maximum, std::int64_t multiple) noexcept {
  return side >= minimum && side <= maximum && side % multiple == 0;
}

}  // namespace tolvane::generation
