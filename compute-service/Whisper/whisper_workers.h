// The two Whisper job workers: "whisper_ane" answers a "transcription.result"
// document (text, language, at most 500 timed segments), "whisper_subtitle" a
// "subtitle.result" document holding SubRip or WebVTT text of at most 2,000
// cues. Both run the shared step (whisper_worker_support.h) on a private
// input file the handler owns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/Execution/whisper_contract.h"
#include "compute-service/Whisper/whisper_worker_support.h"

namespace tolvane::whisper {

struct SystemWhisperWorker {
  static constexpr std::string_view kWorkloadID = "whisper_ane";
  static constexpr std::string_view kObject = "transcription.result";
  static constexpr std::string_view kEngine = "mlx-whisper:xpc_no_network";
  static constexpr std::size_t kMaximumSegments = 500;

  // Throws the request's contract errors, invalidManifest (mapped from the
  // shared step), resultTooLarge, malformedResponse, and the shared step's
  // other errors unchanged.
  static XPCWhisperResponse execute(const XPCWhisperRequest& request, const std::filesystem::path& input,
                                    bool retainsResidentModel, const WhisperWorkerDependencies& dependencies,
                                    const exec::CancelToken* cancel = nullptr);
  static std::string resultDocument(const WhisperTranscript& transcript, const std::string& modelID);
};

struct SystemWhisperSubtitleWorker {
  static constexpr std::string_view kWorkloadID = "whisper_subtitle";
  static constexpr std::string_view kObject = "subtitle.result";
  static constexpr std::size_t kMaximumCues = 2'000;

  // As SystemWhisperWorker, with the subtitle contract's errors; also throws
  // exec::CancellationError when `cancel` is cancelled once the transcript is
  // ready.
  static XPCWhisperSubtitleResponse execute(const XPCWhisperSubtitleRequest& request, const std::filesystem::path& input,
                                            bool retainsResidentModel, const WhisperWorkerDependencies& dependencies,
                                            const exec::CancelToken* cancel = nullptr);
  static std::string resultDocument(const WhisperTranscript& transcript, const std::string& modelID,
                                    const std::string& format);
};

}  // namespace tolvane::whisper
