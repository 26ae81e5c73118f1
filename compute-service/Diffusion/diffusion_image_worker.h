// The diffusion image worker ("sd_mlx", "mlx_image"): checks the request,
// verifies the signed snapshot against the manifest and against the preset of
// the requested model, lays the private copy out as a local model-hub tree,
// refuses a size the machine's memory cannot hold before anything is loaded,
// loads the preset's pipeline from that tree, denoises with a cancellation
// check before every step, decodes the last latent and writes the picture as
// a PNG into the service's private scratch directory. No model stays
// resident: the pipeline is dropped and its memory handed back to the system
// at the end of every call.
#pragma once

#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/Execution/image_generation_contract.h"
#include "app/Execution/sealed_image_generation_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "packages/sabledraw/preset.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {

struct ImageGenerationWorkerDependencies {
  // The verified model store's descriptor for (signed manifest, model id,
  // workload id).
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON, const std::string& modelID,
                                        const std::string& workloadID)>
      verify;
  // A private copy of the descriptor's snapshot, the caller's to remove.
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<exec::MonotonicTime()> monotonicNow;
  std::function<std::int64_t()> physicalMemoryBytes;
  std::function<std::filesystem::path()> scratchDirectory;
  sabledraw::LoadConfiguration load{true, false};

  // On the job's clock: the verified model store, the machine's memory, the process's private
  // scratch directory.
  static ImageGenerationWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct SystemImageGenerationWorker {
  static constexpr std::string_view kFramework = "StableDiffusion";
  static constexpr std::string_view kHubPrefix = "tv-xpc-diffusion-hub-";
  static constexpr std::string_view kFilePrefix = "tv-xpc-image-";

  struct Result {
    XPCImageGenerationResponse response;
    std::filesystem::path outputURL;  // the caller's once returned
  };

  // Estimated peak of one job in bytes: the weights twice over (a file's
  // tensors and their converted copies coexist while it loads) plus the
  // activations, which grow with the pixels (attention is computed in
  // chunks of a fixed size, so nothing grows with their square).
  static std::int64_t estimatedPeakBytes(std::int64_t snapshotBytes, std::int64_t width, std::int64_t height);
  // Admitted when the estimate is at most 70 % of the physical memory.
  static bool admitsMemory(std::int64_t snapshotBytes, std::int64_t width, std::int64_t height,
                           std::int64_t physicalMemoryBytes);

  // What a preset gives a sealed job that leaves a control out (steps, a
  // seed from `now`, the native edge); none for a model without preset.
  static std::optional<DiffusionPresetDefaults> presetDefaults(std::string_view modelID, exec::WallTime now);

  // Throws the request's contract errors, the verified store's errors,
  // invalidManifest for a model without preset or a snapshot other than its
  // pin, insufficientMemory, file-system errors of the hub tree, the
  // package's DiffusionError, exec::CancellationError before the first step
  // after `stop`, malformedResponse for no latent, a wrong geometry, an
  // unencodable picture or an uncreatable file, outputTooLarge for a PNG over
  // 100 MiB. The private copy and the hub tree are gone on every way out; a
  // failed call leaves no PNG behind.
  static Result execute(const XPCImageGenerationRequest& request, const ImageGenerationWorkerDependencies& dependencies,
                        std::stop_token stop = {});
};

}  // namespace tolvane
