/*
 * Parses a user id strictly, by length and characters first and by value last.
 */
#include "platform/posix/user_id.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace tolvane::posix {

std::optional<uid_t> parseUserId(std::string_view text) {
  // The largest 32-bit value, 4294967295, has ten digits. Ten digits always fit the 64-bit
  // `value`, so the range check below sees the true number.
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // `>=` also refuses the maximum itself.
  if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace tolvane::posix
