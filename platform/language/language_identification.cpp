/*
 * Passes the text to CLD2 once and turns its summary into a dominant language plus a sorted list
 * of shares.
 */
#include "platform/language/language_identification.h"

// CLD2's public header uses FILE without including its header.
#include <cstdio>

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <limits>

namespace tolvane::language {

IdentifiedLanguage identifyLanguage(std::string_view text) {
  IdentifiedLanguage out{"und", {}};
  // CLD2 takes the length as an int, so a longer text is answered with "und" instead of a narrowed
  // length.
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return out;
  CLD2::Language top[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
  int percent[3] = {0, 0, 0};
  int textBytes = 0;
  bool reliable = false;
  const CLD2::Language dominant = CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top,
                                                                 percent, &textBytes, &reliable);
  if (dominant != CLD2::UNKNOWN_LANGUAGE) out.language = CLD2::LanguageCode(dominant);
  for (int i = 0; i < 3; ++i) {
    // Unfilled slots stay out of the list, which may therefore be empty.
    if (top[i] == CLD2::UNKNOWN_LANGUAGE || percent[i] <= 0) continue;
    out.hypotheses.push_back({CLD2::LanguageCode(top[i]), percent[i] / 100.0});
  }
  // CLD2's percent of 62 has become 0.62 here; equal shares keep CLD2's order.
  std::stable_sort(out.hypotheses.begin(), out.hypotheses.end(),
                   [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  return out;
}

}  // namespace tolvane::language
