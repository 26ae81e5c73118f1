/*
 * Decides how far to release by counting graphemes, and where the next piece starts by a byte
 * offset.
 */
#include "app/Execution/streamed_text_gate.h"

#include <algorithm>

#include "platform/unicode/unicode.h"

namespace tolvane {

StreamedTextGate::StreamedTextGate(const std::vector<std::string>& stopSequences) {
  std::size_t longest = 0;
  for (const std::string& s : stopSequences) longest = std::max(longest, unicode::graphemeCount(s));
  // A complete stop sequence is no longer a pending start, so one character less is enough:
  // lengths 3 and 5 give 4.
  holdBack_ = longest > 0 ? longest - 1 : 0;
}

std::optional<std::string> StreamedTextGate::release(std::string_view wholeText) {
  const std::size_t n = unicode::graphemeCount(wholeText);
  if (n <= holdBack_) return std::nullopt;
  const std::size_t limit = n - holdBack_;
  if (releasedCharacters_ >= limit) return std::nullopt;
  const std::size_t limitBytes = unicode::truncateGraphemes(wholeText, limit).size();
  releasedCharacters_ = limit;
  // Also keeps the unsigned subtraction below from wrapping when the limit lies before the
  // released bytes.
  if (limitBytes <= releasedBytes_) return std::nullopt;
  std::string piece(wholeText.substr(releasedBytes_, limitBytes - releasedBytes_));
  releasedBytes_ = limitBytes;
  return piece;
}

std::string StreamedTextGate::remainder(std::string_view finalText) const {
  if (finalText.size() <= releasedBytes_) return {};
  return std::string(finalText.substr(releasedBytes_));
}

}  // namespace tolvane
