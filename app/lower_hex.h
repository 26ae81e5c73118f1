#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane {

// Exactly `digits` lower-case hexadecimal digits: how digests, revisions and
// names derived from them are written.
inline bool isLowerHex(std::string_view text, std::size_t digits) noexcept {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tolvane
