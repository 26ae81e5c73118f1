// Language identification on CLD2, the stand-in for the system recogniser:
// the dominant language of a text and up to three hypotheses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::language {

struct LanguageHypothesis {
  std::string language;   // CLD2's code ("en", "zh-Hant", ...)
  double confidence = 0;  // the share of the text CLD2 gives the language, 0..1
};

struct IdentifiedLanguage {
  std::string language;                        // "und" when CLD2 knows none
  std::vector<LanguageHypothesis> hypotheses;  // at most 3, highest confidence first
};

// CLD2 over plain UTF-8 text (`text` must be valid UTF-8).
IdentifiedLanguage identifyLanguage(std::string_view text);

}  // namespace tolvane::language
