/*
 * Passes streamed text through until a stop string appears, then drops that string and whatever
 * follows. Text collects in a pending buffer that is searched first; if nothing matches, all but
 * the longest tail that could begin a stop string is released. Callers feed pieces in order and
 * take the pending text when the stream ends.
 */
#include "compute-service/LanguageModel/model_stop_string_filter.h"

#include <algorithm>
#include <utility>

#include "platform/unicode/unicode.h"

namespace tolvane::lm {

ModelStopStringFilter::ModelStopStringFilter(const std::set<std::string>& stopStrings) {
  // An empty stop string would match at offset 0 and end the stream at once, so it is left out.
  for (const std::string& s : stopStrings)
    if (!s.empty()) stopStrings_.push_back(s);
  std::stable_sort(stopStrings_.begin(), stopStrings_.end(), [](const std::string& a, const std::string& b) {
    const std::size_t la = unicode::graphemeCount(a), lb = unicode::graphemeCount(b);
    return la != lb ? la > lb : a < b;
  });
}

std::string ModelStopStringFilter::takePending() { return std::exchange(pending_, {}); }

ModelStopStringFilter::Result ModelStopStringFilter::process(const std::string& piece) {
  if (stopped_) return {std::nullopt, true};
  if (stopStrings_.empty()) return {piece.empty() ? std::nullopt : std::optional(piece), false};
  // Appending before the search finds a stop string split over pieces, such as "E", "N", "D".
  pending_ += piece;

  std::size_t hit = std::string::npos;
  for (const std::string& s : stopStrings_) {
    // A failed find gives npos, the largest value, so it never passes the comparison below.
    const std::size_t at = pending_.find(s);
    if (at < hit) hit = at;  // strict: on equal starts the earlier string in sort order stays
  }
  if (hit != std::string::npos) {
    std::string before = pending_.substr(0, hit);
    pending_.clear();
    stopped_ = true;
    return {before.empty() ? std::nullopt : std::optional(std::move(before)), true};
  }

  const std::size_t pendingLength = unicode::graphemeCount(pending_);
  std::size_t keep = 0;
  for (const std::string& s : stopStrings_) {
    const std::size_t sLength = unicode::graphemeCount(s);
    // A whole stop string would have matched above, so only shorter prefixes count. For "END" and
    // pending "llo E", " E" fails against "EN", then "E" matches, so one character is kept.
    const std::size_t longest = std::min(sLength - 1, pendingLength);
    for (std::size_t l = longest; l > keep; --l) {
      const std::size_t tailStart = unicode::truncateGraphemes(pending_, pendingLength - l).size();
      if (std::string_view(pending_).substr(tailStart) == unicode::truncateGraphemes(s, l)) {
        keep = l;
        break;
      }
    }
  }
  const std::size_t cut = unicode::truncateGraphemes(pending_, pendingLength - keep).size();
  std::string out = pending_.substr(0, cut);
  pending_.erase(0, cut);
  return {out.empty() ? std::nullopt : std::optional(std::move(out)), false};
}

}  // namespace tolvane::lm
