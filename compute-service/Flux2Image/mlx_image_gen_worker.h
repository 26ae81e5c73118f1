// The "mlx_image_gen" worker: checks the request, refuses a size the
// machine's memory cannot hold before anything is read, verifies and copies
// the pinned FLUX.2 snapshot, runs the pipeline with a cancellation check at
// every stage report, and writes the picture as a PNG into the service's
// private scratch directory. No model stays resident.
#pragma once

#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/Execution/flux_image_generation_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "compute-service/Flux2Image/flux2_image.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {

// The snapshot the worker accepts; anything else is invalidManifest.
struct Flux2ModelPin {
  std::string framework{"Flux2Image"};
  std::string repo{kFlux2ModelRepo};
  std::string revision{kFlux2PinnedRevision};
};

struct MLXImageGenerationWorkerDependencies {
  // The verified model store's descriptor for the signed manifest (model and
  // workload ids fixed by the worker).
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<exec::MonotonicTime()> monotonicNow;
  std::function<std::int64_t()> physicalMemoryBytes;
  std::function<std::filesystem::path()> scratchDirectory;
  Flux2ModelPin pin;
  // The networks' configurations (klein 4B; the tiny test shapes only when a
  // test build is told so, see flux2::Shapes::tiny).
  flux2::Shapes shapes = flux2::Shapes::klein4B();
  array::ElementType dtype = array::ElementType::bfloat16;

  // On the job's clock: the verified model store, the machine's memory, the process's private
  // scratch directory.
  static MLXImageGenerationWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct SystemMLXImageGenerationWorker {
  static constexpr std::string_view kFilePrefix = "tv-xpc-image-gen-";

  struct Result {
    XPCMLXImageGenerationResponse response;
    std::filesystem::path outputURL;  // the caller's once returned
  };

  // (stage word, done, total): "encoding_text", "loading_transformer",
  // "denoising", "decoding".
  using Progress = std::function<void(std::string_view stage, std::int64_t done, std::int64_t total)>;

  // Estimated peak in decimal gigabytes for a picture of w × h pixels:
  // max(7.8 + 0.9·M, 1.5 + 9.5·M) with M = w·h / 2²⁰.
  static double estimatedPeakGB(std::int64_t width, std::int64_t height);
  // Admitted when the estimate is at most 70 % of the physical memory.
  static bool admitsMemory(std::int64_t width, std::int64_t height, std::int64_t physicalMemoryBytes);
  static std::string_view stageWord(flux2::ImageStage stage);

  // Throws the request's contract errors, insufficientMemory, the verified
  // store's errors, invalidManifest for a snapshot other than the pin,
  // exec::CancellationError at the first stage report after `stop`, the
  // pipeline's errors, malformedResponse for a wrong geometry, an unencodable
  // picture or an uncreatable file, outputTooLarge for a PNG over 32 MiB.
  // The private model copy is gone on every way out; a failed call leaves no
  // PNG behind.
  static Result execute(const XPCMLXImageGenerationRequest& request, const Progress& progress,
                        const MLXImageGenerationWorkerDependencies& dependencies, std::stop_token stop = {});
};

}  // namespace tolvane
