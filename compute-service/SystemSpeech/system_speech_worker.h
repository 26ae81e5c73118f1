// The "avspeech_tts" worker on eSpeak NG, the system speech synthesizer here:
// speaks a text with one of the installed eSpeak NG voices at 22,050 Hz,
// collects the 16-bit mono samples, wraps them in a WAV file and returns it
// base64-encoded inside a small result document. eSpeak NG keeps one global
// synthesizer per process, so calls are serialised.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/speech_synthesis_contract.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {

struct SystemSpeechSynthesisWorker {
  static constexpr int kSampleRate = 22'050;
  static constexpr std::size_t kMaxPCMBytes = 12'582'868;  // 12 MiB less the WAV header
  static constexpr std::size_t kMaxResultBytes = 20'971'520;
  static constexpr std::string_view kEngine = "espeak-ng:xpc_v1";
  // The voice spoken when the request names none that is installed.
  static constexpr std::string_view kDefaultLanguage = "en-US";
  static constexpr std::string_view kFallbackVoiceID = "gmw/en-US";

  // An installed voice: eSpeak NG's identifier (its file under the voice
  // data, "gmw/en-US") as the voice id, and its first language as a
  // language tag ("en-US").
  struct Voice {
    std::string identifier;
    std::string language;
    std::string name;
    friend bool operator==(const Voice&, const Voice&) = default;
  };

  struct Result {
    std::string inlineResultJSON;
    double durationSeconds = 0;
  };

  // The installed voices, in eSpeak NG's order.
  static std::vector<Voice> installedVoices();
  // The request's voice when installed, else the first "en-US" voice, else
  // the first voice, else the fixed fallback identifier.
  static Voice selectedVoice(std::string_view voiceID, const std::vector<Voice>& voices);
  // The request's rate (0.1 ... 0.6, 0.5 the normal pace) in eSpeak NG's
  // words per minute (175 at 0.5, in proportion, within 80 ... 450).
  static int wordsPerMinute(double rate) noexcept;
  // eSpeak NG's language list entry ("en-us") as a language tag ("en-US").
  static std::string languageTag(std::string_view espeakLanguage);

  // Throws XPCSpeechSynthesisContractError malformedResponse (no audio, the
  // synthesizer failed), outputTooLarge (PCM or document over its cap) and
  // exec::CancellationError when `cancelled` turns true while it speaks. The
  // duration is read on `clock`.
  static Result execute(const XPCSpeechSynthesisRequest& request, const exec::Clock& clock,
                        const std::function<bool()>& cancelled = nullptr);

  // The 44-byte header (22,050 Hz, mono, 16 bits) and the PCM; PCM over
  // kMaxPCMBytes is outputTooLarge.
  static std::string wrapPCMInWAV(std::string_view pcm);
};

}  // namespace tolvane
