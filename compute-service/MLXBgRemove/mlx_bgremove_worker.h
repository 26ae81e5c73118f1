// The "mlx_bgremove" worker: reads the private copy of the input image,
// refuses inputs too large for the file, pixel or memory limits before the
// model is touched, verifies and copies the pinned BiRefNet snapshot, loads
// its weights, runs the matting and writes the cut-out PNG into the service's
// private scratch directory. No model stays resident.
#pragma once

#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/Execution/background_removal_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {
namespace exec {
class CancelToken;
}

// The snapshot the worker accepts; anything else is invalidManifest. The same
// pin the app's served catalogue holds for "birefnet".
struct BgRemoveModelPin {
  std::string framework{kBgRemoveFramework};
  std::string repo{kBgRemoveRepo};
  std::string revision{kBgRemoveRevision};
};

struct MLXBgRemoveWorkerDependencies {
  // The verified model store's descriptor for the signed manifest (model and
  // workload ids fixed by the worker).
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<exec::MonotonicTime()> monotonicNow;
  std::function<std::int64_t()> physicalMemoryBytes;
  std::function<std::filesystem::path()> scratchDirectory;
  BgRemoveModelPin pin;

  // On the job's clock: the verified model store, the machine's memory, the process's private
  // scratch directory.
  static MLXBgRemoveWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct SystemMLXBgRemoveWorker {
  static constexpr std::string_view kWorkloadID = kBgRemoveWorkloadID;
  static constexpr std::string_view kWeightsFile = "model.safetensors";
  static constexpr std::string_view kFilePrefix = "tv-xpc-bgremove-";
  static constexpr std::uint64_t kMaxInputBytes = 52'428'800;
  static constexpr std::int64_t kMaxPixels = 36'000'000;
  static constexpr std::int64_t kMaxSide = 8'192;

  struct Result {
    XPCMLXBgRemoveResponse response;
    std::filesystem::path outputFile;  // the caller's once returned
  };

  // Estimated peak: w·h·16 bytes plus 5.5 GB, admitted within 70 % of the
  // physical memory (both in decimal gigabytes).
  static bool admitsMemory(std::int64_t width, std::int64_t height, std::int64_t physicalMemoryBytes);

  // Throws the request's contract errors, inputTooLarge / invalidInput /
  // insufficientMemory for the image, the verified store's errors,
  // invalidManifest for a snapshot other than the pin, exec::CancellationError
  // (checked before loading and before running), the network's and the
  // matting's errors, outputTooLarge for a PNG over 200 MiB and
  // malformedResponse for an uncreatable file or a bad response.
  static Result execute(const XPCMLXBgRemoveRequest& request, const std::filesystem::path& inputFile,
                        const MLXBgRemoveWorkerDependencies& dependencies, const exec::CancelToken* cancel = nullptr);
};

}  // namespace tolvane
