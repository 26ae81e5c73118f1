// The "kokoro_tts" worker: checks the request, verifies the pinned Kokoro
// snapshot, reuses the synthesizer kept resident by an earlier job or loads
// it from a private verified copy, speaks the text and writes a 16-bit mono
// 24 kHz WAV file into the service's private scratch directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/Execution/kokoro_model_pins.h"
#include "app/Execution/mlx_speech_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {
class ResidentModelStore;
namespace exec {
class CancelToken;
}
namespace voxmere {
class LocalSpeech;
}

// The snapshot the worker accepts; anything else is invalidManifest. The
// same pin the app's runner and served catalogue hold for "kokoro-82m-mlx".
struct SpeechModelPin {
  std::string framework = kokoroMLXPin().framework;
  std::string repo = kokoroMLXPin().repo;
  std::string revision = kokoroMLXPin().revision;
  std::string treeSHA256 = kokoroMLXPin().treeSHA256;
};

struct MLXSpeechWorkerDependencies {
  // The verified model store's descriptor for the signed manifest (model and
  // workload ids fixed by the worker).
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<std::shared_ptr<voxmere::LocalSpeech>(const std::filesystem::path&)> load;
  std::function<exec::MonotonicTime()> monotonicNow;
  // The array library's buffer cache: held small during synthesis, 0 after.
  // LibTorch's CPU allocator keeps no cache, so the service's are no-ops.
  std::function<void(std::int64_t bytes)> setCacheLimit = [](std::int64_t) {};
  std::function<void()> clearCache = [] {};
  std::function<std::filesystem::path()> scratchDirectory;
  ResidentModelStore* resident = nullptr;
  SpeechModelPin pin;

  // On the job's clock: the verified model store, the speech package, the process's resident
  // model store and private scratch directory.
  static MLXSpeechWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct SystemMLXSpeechWorker {
  static constexpr std::string_view kModelID = "kokoro-82m-mlx";
  static constexpr std::string_view kWorkloadID = "kokoro_tts";
  static constexpr std::string_view kResidentRuntime = "kokoro_mlx";
  static constexpr std::int64_t kSynthesisCacheLimitBytes = 67'108'864;
  static constexpr std::string_view kFilePrefix = "tv-xpc-mlx-speech-";

  struct Result {
    XPCMLXSpeechResponse response;
    std::filesystem::path outputFile;  // the caller's once returned
  };

  // Throws the request's contract errors, the verified store's errors,
  // invalidManifest for a snapshot other than the pin, the speech package's
  // errors, outputTooLarge for audio the WAV cannot hold, malformedResponse
  // for a bad response or an uncreatable file, and exec::CancellationError.
  // Without `retainsResidentModel` any resident model is evicted and the
  // synthesizer is used for this job only.
  static Result execute(const XPCMLXSpeechRequest& request, bool retainsResidentModel,
                        const MLXSpeechWorkerDependencies& dependencies, const exec::CancelToken* cancel = nullptr);

  // Unicode scalars of valid UTF-8 text.
  static std::int64_t scalarCount(std::string_view text) noexcept;
};

}  // namespace tolvane
