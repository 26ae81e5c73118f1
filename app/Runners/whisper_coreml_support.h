// The in-process Whisper path the app's two Whisper runners share: a variant's
// folder of the signed snapshot loaded as the Whisper engine of
// packages/whisper (the network the compute service runs), and one
// transcription of an audio file under a watchdog, condensed into text,
// language, timed cues and audio seconds. Stateless; LibTorch stays behind the
// engine's header.
//
// The snapshot comes only from the signed supply policy ("WhisperCoreML", the
// pinned repository), staged and verified in the shared model store on every
// load. Loading is tried three times when staging is interrupted by a
// transient fault. The watchdog is a deadline on the injected clock that the
// engine tests at every window and token, so no thread sleeps for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Models/model_snapshot_stager.h"
#include "app/Models/model_supply_policy.h"
#include "app/Runners/workload_runner.h"
#include "packages/whisper/whisper_engine.h"

namespace tolvane {

class TrustedDownload;

namespace WhisperCoreMLSupport {

inline constexpr char kWorkloadID[] = "whisper_ane";
inline constexpr char kFramework[] = "WhisperCoreML";
inline constexpr char kStoreFramework[] = "whispercoreml";
// The repository the signed policy names for the variants' snapshot: one
// folder per variant, each holding the engine's files ("config.json", the
// weights, "multilingual.tiktoken").
inline constexpr char kRepository[] = "tolvane-models/whisper-variants";
inline constexpr int kLoadAttempts = 3;
inline constexpr double kHeartbeatSeconds = 1.5;
// The longest audio transcribed, as in the compute service.
inline constexpr double kMaximumAudioSeconds = 14'400.0;

using Pipe = std::shared_ptr<const whisper::WhisperEngine>;
using Progress = WorkloadRunner::Progress;

struct Cue {
  double start = 0;
  double end = 0;
  std::string text;
  friend bool operator==(const Cue&, const Cue&) = default;
};

struct Transcription {
  std::string text;
  std::optional<std::string> language;
  std::vector<Cue> cues;
  double audioSeconds = 0;
};

struct Environment {
  // The signed supply of a catalogue id for "whisper_ane".
  std::function<asio::awaitable<ModelSupplyPolicy::Artifact>(exec::TaskContext, std::string id)> require;
  // The snapshot staged and verified; returns its folder.
  std::function<asio::awaitable<std::filesystem::path>(exec::TaskContext, ModelSnapshotDescriptor)> stage;
  // Null: WhisperEngine::load.
  std::function<Pipe(const std::filesystem::path& modelFolder)> load;
  // Null: the engine's own transcription.
  std::function<whisper::WhisperTranscript(const whisper::WhisperEngine&, std::span<const float>, std::uint64_t seed,
                                           const whisper::Checkpoint&)>
      transcribe;
  // Null: TrustedDownload::shared().
  std::shared_ptr<const TrustedDownload> download;
  // Where inline audio is written (the app's task scratch when none).
  std::optional<std::filesystem::path> scratchRoot;
  std::string repository = kRepository;

  // The signed manifest through `manifest`, staging into the host's
  // verified model store.
  static Environment system(ModelSupplyPolicy::ManifestReader manifest,
                            ModelSnapshotStager::TransferLimits limits = {});
};

// The catalogue id the supply policy lists a variant under: the turbo variant
// and any unknown one are "whisper-base".
std::string catalogueID(std::string_view variant);

// Reports 0.05, a heartbeat from 0.08 by 0.03 every 1.5 s while below 0.45,
// then 0.5 "Model ready". Throws the policy's errors, modelLoadFailed for an
// artifact that is not a signed snapshot of the pinned repository, and
// modelLoadFailed "WhisperCoreML init failed for <variant>: ..." once loading
// fails for good.
asio::awaitable<Pipe> loadPipe(exec::TaskContext context, std::string variant, Progress progress,
                               const Environment& environment);

// 4 s per second of audio + 120 s; 120 s for a duration that is not a
// positive finite number; never under 1 s, held to 30 days.
double watchdogSeconds(std::optional<double> audioDuration);
std::string watchdogMessage(double seconds);

// The engine's transcript condensed: text and segment texts trimmed, empty
// segments dropped, the language when named, the engine's audio seconds
// when above 0.05, else the file's duration when known, else 0.
Transcription condense(const whisper::WhisperTranscript& transcript, std::optional<double> audioDuration);

// The sampling seed of a task: the first 8 bytes of SHA-256 of its id,
// big-endian, as the compute service seeds the same engine.
std::uint64_t taskSeed(std::string_view taskID);

// One transcription of `audio`. Throws the audio decoder's and the engine's
// errors, executionFailed with watchdogMessage() past the watchdog, and
// exec::CancellationError once the context is cancelled.
Transcription transcribe(const exec::TaskContext& context, const whisper::WhisperEngine& pipe,
                         const std::filesystem::path& audio, std::uint64_t seed, const Environment& environment);

}  // namespace WhisperCoreMLSupport
}  // namespace tolvane
