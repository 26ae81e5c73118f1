// The "mlx_video" worker: checks the request, refuses a size the machine's
// memory cannot hold before anything is read, verifies and copies the pinned
// Wan snapshot, decodes the optional first frame, streams the generated
// frames into an H.264 MP4 in the service's private scratch directory (with a
// cancellation check at every stage report and every frame delivery), and
// returns the file's size, digest and keyframes. No model stays resident.
#pragma once

#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/Execution/video_generation_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "compute-service/WanVideo/wan_video.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {

struct WanModelPin {
  std::string framework{kWanFramework};
  std::string repo{kWanModelRepo};
  std::string revision{kWanPinnedRevision};
};

struct VideoGenerationWorkerDependencies {
  // The verified model store's descriptor for the signed manifest (model and
  // workload ids fixed by the worker).
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<exec::MonotonicTime()> monotonicNow;
  std::function<std::int64_t()> physicalMemoryBytes;
  std::function<std::filesystem::path()> scratchDirectory;
  WanModelPin pin;
  wan::Shapes shapes = wan::Shapes::ti2v5B();
  array::ElementType dtype = array::ElementType::bfloat16;

  // On the job's clock: the verified model store, the machine's memory, the process's private
  // scratch directory; the tiny shapes only when a test build is told so.
  static VideoGenerationWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct SystemVideoGenerationWorker {
  static constexpr std::string_view kFilePrefix = "tv-xpc-video-";
  static constexpr std::int64_t kMaxSourcePixels = 64'000'000;

  struct Result {
    XPCVideoGenerationResponse response;
    std::filesystem::path outputURL;  // the caller's once returned
  };

  // (stage word, done, total): "encoding_text", "encoding_image",
  // "loading_transformer", "denoising", "decoding".
  using Progress = std::function<void(std::string_view stage, std::int64_t done, std::int64_t total)>;

  // Decimal gigabytes: the largest of 12, 10.5 + 0.0002 · latent tokens and
  // 1.5 + 9.5 · w · h / 399,360.
  static double estimatedPeakGB(std::int64_t width, std::int64_t height, std::int64_t frames);
  static std::string_view stageWord(wan::VideoStage stage);

  // Throws the request's contract errors, invalidModel, insufficientMemory,
  // the verified store's errors, invalidManifest for a snapshot other than
  // the pin, invalidSourceImage, the writer's MediaError, exec::
  // CancellationError, the pipeline's errors, malformedResponse,
  // outputTooLarge, keyframesUnavailable. Neither the private model copy nor
  // the MP4 of a failed call survives it.
  static Result execute(const XPCVideoGenerationRequest& request, const Progress& progress,
                        const VideoGenerationWorkerDependencies& dependencies, std::stop_token stop = {});
};

}  // namespace tolvane
