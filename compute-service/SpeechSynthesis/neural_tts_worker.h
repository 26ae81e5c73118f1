// The "neural_tts" worker: checks the request, verifies the pinned Kokoro
// snapshot of the neural-engine build, exposes its private verified copy to
// the speech package through symbolic links (a private alias directory and
// the package's own cache entry "Models/kokoro"), speaks the text with the
// requested voice and writes a 16-bit mono 24 kHz WAV file into the
// service's private scratch directory. On Linux the same Kokoro network runs
// on the speech package (LibTorch): the snapshot holds its configuration,
// its safetensors checkpoint and one raw voice pack "ANE/<voice>.bin" per
// voice. Long texts are spoken in pieces, each written to the file as it
// comes, so the audio is never held whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/kokoro_model_pins.h"
#include "app/Execution/neural_tts_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {
namespace exec {
class CancelToken;
}

// What the worker speaks with: one voice of one model folder.
class NeuralSpeaker {
 public:
  virtual ~NeuralSpeaker() = default;
  // Float samples at 24 kHz of a text of at most kMaxPieceBytes.
  virtual std::vector<float> speak(std::string_view text, float speed, const exec::CancelToken* cancel) = 0;
};

struct NeuralTTSWorkerDependencies {
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  // The speaker of the model folder (the alias) with the voice file.
  std::function<std::unique_ptr<NeuralSpeaker>(const std::filesystem::path& modelFolder,
                                               const std::filesystem::path& voiceFile)>
      load;
  std::function<exec::MonotonicTime()> monotonicNow;
  // The service's private scratch directory (also the root of this
  // process's private snapshot copies).
  std::function<std::filesystem::path()> scratchDirectory;
  // The speech package's text-to-speech cache directory, created when missing.
  std::function<std::filesystem::path()> packageCache;
  KokoroSnapshotPin pin = kokoroANEPin();

  // On the job's clock: the verified model store, the speech package and the private scratch directory.
  static NeuralTTSWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct SystemNeuralTTSWorker {
  static constexpr std::string_view kAliasPrefix = "tv-xpc-kokoro-alias-";
  static constexpr std::string_view kAliasName = "kokoro-82m-coreml";
  static constexpr std::string_view kOutputPrefix = "tv-xpc-kokoro-output-";
  // The most text the network is given at once.
  static constexpr std::size_t kMaxPieceBytes = 400;

  struct Result {
    XPCNeuralTTSResponse response;
    std::filesystem::path outputFile;  // the caller's once returned
  };

  // Throws the request's contract errors, the verified store's errors,
  // invalidManifest for a snapshot other than the pin or without the voice,
  // or for an alias path held by something else, the speech package's
  // errors, outputTooLarge for audio beyond 512 MiB or an uncreatable file,
  // malformedResponse for a file without playing time, and
  // exec::CancellationError.
  static Result execute(const XPCNeuralTTSRequest& request, const NeuralTTSWorkerDependencies& dependencies,
                        const exec::CancelToken* cancel = nullptr);

  // The text in pieces of at most `maxBytes`, cut after sentence ends, else
  // at spaces, else between characters; blank pieces dropped.
  static std::vector<std::string> pieces(std::string_view text, std::size_t maxBytes);

  // A link at `link` to `target`. Nothing is done when it already points
  // there; a link into a private snapshot copy of this process (under
  // `scratchRoot`) is replaced; any other link or file: invalidManifest.
  static void establishServiceAlias(const std::filesystem::path& link, const std::filesystem::path& target,
                                    const std::filesystem::path& scratchRoot);
  // Removes `link` only when it is a link to `target`; never throws.
  static void removeAliasIfOwned(const std::filesystem::path& link, const std::filesystem::path& target) noexcept;
  // Playing time of a PCM WAV file from its header; 0 when it cannot be read.
  static double audioDurationSeconds(const std::filesystem::path& file) noexcept;
};

}  // namespace tolvane
