// The shared step of the two Whisper workers: the one supported model, the
// pinned snapshot, the resident engine reused or a private verified copy
// loaded, the audio decoded, and the transcription run under a watchdog on
// the injected clock. The watchdog is a deadline the engine's own checkpoint
// tests at every window and token: no thread sleeps for it, and a virtual
// clock drives it in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/whisper_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "packages/whisper/whisper_engine.h"
#include "platform/error/domain_error.h"

namespace tolvane {
class ResidentModelStore;
namespace exec {
class CancelToken;
class Clock;
}  // namespace exec

namespace whisper {

class WhisperSupportError : public DomainError {
 public:
  static constexpr char kDomain[] = "MLXWhisperWorkerSupport.SupportError";
  enum class Kind { invalidManifest = 1, unsupportedModel = 2, timedOut = 3 };
  explicit WhisperSupportError(Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The snapshot the workers accept; the same pin the app's served catalogue
// holds for "whisper-large-v3-turbo".
struct WhisperModelPin {
  std::string framework{kWhisperFramework};
  std::string repo{kWhisperRepo};
  std::string revision{kWhisperRevision};
};

struct WhisperWorkerDependencies {
  // The verified model store's descriptor of (manifest, model, workload).
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON, const std::string& modelID,
                                        const std::string& workloadID)>
      verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<std::shared_ptr<WhisperEngine>(const std::filesystem::path&)> load;
  // 16 kHz mono samples of the input; stops when `cancel` is cancelled.
  std::function<std::vector<float>(const std::filesystem::path&, const exec::CancelToken*)> decodeAudio;
  // The transcription itself (the engine's, unless a test stands in).
  std::function<WhisperTranscript(const WhisperEngine&, std::span<const float>, std::uint64_t, const Checkpoint&)>
      transcribe;
  std::shared_ptr<exec::Clock> clock;
  ResidentModelStore* resident = nullptr;
  WhisperModelPin pin;

  // On the job's clock: the verified model store, FFmpeg, the engine and the
  // process's resident model store.
  static WhisperWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct WhisperSupportResult {
  WhisperTranscript transcript;
  bool residentHit = false;
};

struct WhisperWorkerSupport {
  static constexpr std::string_view kModelID = kWhisperModelID;
  static constexpr std::string_view kResidentRuntime = "mlx_whisper";
  static constexpr double kMaximumAudioSeconds = 14'400.0;

  // Throws unsupportedModel, the store's errors, invalidManifest, the audio
  // decoder's errors, the engine's errors and timedOut. The private model
  // copy is removed on every way out; after a failure no new engine is kept.
  static WhisperSupportResult transcribe(const std::string& signedManifestJSON, const std::string& modelID,
                                         const std::string& workloadID, const std::string& taskID,
                                         const std::filesystem::path& input, bool retainsResidentModel,
                                         const WhisperWorkerDependencies& dependencies,
                                         const exec::CancelToken* cancel = nullptr);

  // The first 8 bytes of SHA-256(taskID), big-endian.
  static std::uint64_t seed(std::string_view taskID);
  // 4 s per second of audio + 120 s, never under 1 s.
  static double watchdogSeconds(std::size_t sampleCount);
};

}  // namespace whisper
}  // namespace tolvane
