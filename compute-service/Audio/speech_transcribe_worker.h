// On-device speech transcription ("speech_transcribe") on PocketSphinx with
// the acoustic model, language model and pronouncing dictionary Debian
// installs: one audio file decoded to 16 kHz mono, recognised in one
// utterance under a deadline of twice the audio's length plus two minutes,
// the transcript and its timed words returned as the inline result document.
// Only installed locales are served; nothing stays resident between calls.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/Execution/speech_transcribe_contract.h"
#include "platform/exec/time_point.h"

namespace tolvane {
namespace exec {
class Clock;
class CancelToken;
}  // namespace exec

namespace audio {

// One installed recogniser model: its locale and its three parts.
struct SpeechModel {
  std::string localeID;  // "en-US"
  std::filesystem::path acousticModel;
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;
};

// What the recogniser heard: the transcript and its words in order.
struct SpeechSegment {
  std::string text;
  double start = 0;
  double duration = 0;
  double confidence = 0;
};
struct SpeechRecognition {
  std::string text;
  std::vector<SpeechSegment> segments;
};

struct SystemSpeechTranscribeWorker {
  static constexpr char kEngine[] = "sfspeech-ondevice:xpc_no_network";
  static constexpr std::size_t kMaxSegments = 500;
  static constexpr std::size_t kMaxResultBytes = 4'194'304;
  static constexpr double kMaxAudioSeconds = 14'400;  // four hours

  // The models installed under `root` (Debian's layout); an acoustic model
  // counts only with its language model and dictionary beside it.
  static std::vector<SpeechModel> installedModels(const std::filesystem::path& root = "/usr/share/pocketsphinx/model");

  // Errors are XPCSpeechTranscribeContractError cases (none installed:
  // authorizationRequired; locale not installed: localeUnavailable; audio that
  // does not decode: invalidInput; longer than four hours: inputTooLarge), or
  // exec::CancellationError.
  // The recognition's deadline: twice the audio's length plus two minutes after `start`.
  static exec::MonotonicTime deadline(exec::MonotonicTime start, double audioSeconds);

  // 16 kHz mono samples recognised with `model`; the deadline (on `clock`)
  // and the cancel token are tested before every second of audio and at the
  // end: timedOut, or exec::CancellationError.
  static SpeechRecognition recognize(const SpeechModel& model, const std::vector<float>& samples,
                                     exec::MonotonicTime deadline, const exec::Clock& clock,
                                     const exec::CancelToken* cancel = nullptr);

  static XPCSpeechTranscribeResponse execute(const XPCSpeechTranscribeRequest& request,
                                             const std::filesystem::path& input, const exec::Clock& clock,
                                             const exec::CancelToken* cancel = nullptr,
                                             const std::vector<SpeechModel>& models = installedModels());
};

}  // namespace audio
}  // namespace tolvane
