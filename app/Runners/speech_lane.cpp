/*
 * Calls an error fatal when its domain and code match exactly, or failing that by its case-folded
 * description.
 */
#include "app/Runners/speech_lane.h"

#include "platform/unicode/unicode.h"

namespace tolvane {

bool SpeechLane::isLaneFatal(const DomainError& error) {
  if (error.domain() == kRecognizerDomain && error.code() == kDictationDisabledCode) return true;
  return unicode::caseFold(error.description()).find("dictation") != std::string::npos;
}

}  // namespace tolvane
