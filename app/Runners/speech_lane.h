// The speech-transcription lane: which failures mean this machine cannot run
// it at all (dictation switched off), and the owner-facing reason recorded
// when the lane is switched off for that.
#pragma once

#include <string_view>

#include "platform/error/domain_error.h"

namespace tolvane {

struct SpeechLane {
  static constexpr std::string_view kLaneId = "speech_transcribe";
  static constexpr std::string_view kRecognizerDomain = "kAFAssistantErrorDomain";
  static constexpr int kDictationDisabledCode = 1700;
  static constexpr std::string_view kDictationOffReason =
      "Speech recognition is turned off for this computer. Install its recognizer (Debian's pocketsphinx-en-us), then "
      "this lane starts earning again.";

  // The recognizer's "dictation disabled" code in any language, or any error
  // whose description mentions dictation (any letter case). No side effects.
  static bool isLaneFatal(const DomainError& error);
};

}  // namespace tolvane
