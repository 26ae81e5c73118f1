// Runners of the audio workloads the compute service runs in its "audio" job
// family: "audio_normalize" (loudness normalisation), "accelerate_denoise"
// (spectral-gate noise reduction), both handing back an AAC file that is
// delivered inline or by upload, and "speech_transcribe" (on-device
// transcription, the transcript inline). The app never decodes the audio: it
// resolves the input as a local file and hands the service a read handle. A
// sealed assignment takes the video runners' sealed road: the ciphertext
// goes to the service unread and its encrypted answer is uploaded unread.
#pragma once

#include <string>

#include "app/Execution/audio_processing_contract.h"
#include "app/Execution/speech_transcribe_contract.h"
#include "app/Runners/kind_runner.h"
#include "app/Runners/xpc_video_runners.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// Normalize and denoise: one runner, the texts and the request apart.
class XPCAudioDSPRunner : public XPCVideoRunner {
 public:
  static constexpr char kNormalizeWorkloadID[] = "audio_normalize";
  static constexpr char kDenoiseWorkloadID[] = "accelerate_denoise";

  // The plain request of the task's payload: "target_lufs" (-16) and
  // "true_peak_db" (-1), or "strength" (1); a value that is not a JSON
  // number takes the default. executionFailed with the runner's
  // "input_rejected: ..." text when the request fails its validation.
  static XPCAudioNormalizeRequest normalizeRequest(const TaskAssignment& task);
  static XPCAudioDenoiseRequest denoiseRequest(const TaskAssignment& task);

  XPCAudioDSPRunner(asio::any_io_executor executor, ComputeServiceConnector connect, std::string workloadID,
                    std::shared_ptr<const TrustedDownload> download = nullptr);

 protected:
  SealedRoad sealedRoad() const override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::cpu; }

 private:
  bool normalize() const { return workloadID_ == kNormalizeWorkloadID; }
};

class XPCSpeechTranscribeRunner : public KindRunner<job_kinds::workloads::kSpeechTranscribe, XPCVideoRunner> {
 public:
  static constexpr char kNotAuthorized[] =
      "speech recognition is not available \u2014 install its recognizer (Debian's pocketsphinx-en-us) on this "
      "computer";

  // The payload's "locale" trimmed, else "en-US".
  static std::string locale(const json::Json& payload);
  // The lower-cased extension of the input file when the contract supports
  // it, else "m4a".
  static std::string fileExtension(const std::filesystem::path& input);

  // `authorized` says whether speech recognition may be used (the installed
  // recogniser); asked at every prepare.
  XPCSpeechTranscribeRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                            std::function<bool()> authorized, std::shared_ptr<const TrustedDownload> download = nullptr);

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  SealedRoad sealedRoad() const override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  std::function<bool()> authorized_;
};

}  // namespace tolvane
