// Whisper transcription and subtitles as the coordinator hands them out. The
// coordinator generates a tiny Whisper snapshot of its own in the real file
// layout (random weights) under the repository and revision the app and the
// service pin, publishes its files on the model hub and names the snapshot in
// the signed model manifest for both Whisper workloads; it then assigns audio
// jobs whose audio the artifact bridge serves by URL or the assignment
// carries inline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json/strict_json.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/coordinator/test_coordinator.h"

namespace tolvane::testing {

struct WhisperModel {
  std::filesystem::path directory;  // the generated files, kept for the reference decode
  json::Json manifestEntry;         // the "models" row of the signed manifest
};

// Writes the tiny model into `directory` (which must not exist yet) and
// serves each file on `hub`. The manifest row authorises the model for the
// workloads named (both Whisper workloads unless told otherwise).
WhisperModel publishWhisperModel(const std::filesystem::path& directory, ModelHubRoutes& hub, std::uint64_t seed = 1,
                                 std::vector<std::string> workloads = {"whisper_ane", "whisper_subtitle"});

// Serves an audio file on the artifact bridge under `id`; returns its URL.
std::string serveAudio(DownloadRoutes& downloads, const TestCoordinator& server, const std::string& id,
                       const std::filesystem::path& file, const std::string& contentType);

struct WhisperJob {
  std::string workload = "whisper_ane";
  std::optional<std::string> audioURL;  // the input URI; else `inlineAudio` as "audio_b64"
  std::string inlineAudio;
  std::optional<std::string> format;  // subtitles: "srt" or "vtt"
};

// A durable plain assignment (delivery generation 1) of the one Whisper model.
json::Json whisperAssignment(const std::string& taskId, const WhisperJob& job);

}  // namespace tolvane::testing
