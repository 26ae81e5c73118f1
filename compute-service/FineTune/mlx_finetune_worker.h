// The "mlx_finetune" worker: trains a LoRA adapter for a verified text
// language model on the request's texts within a fixed time budget, and
// returns the adapter as one safetensors file in the service's private
// scratch directory with a short training report. The model is loaded fresh
// from a private copy of the verified snapshot (removed on every exit); no
// model stays resident.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/Execution/finetune_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {
namespace exec {
class CancelToken;
}
namespace finetune {
class TrainingModel;
}

struct MLXFinetuneWorkerDependencies {
  // The verified model store's descriptor for the signed manifest and model
  // id (workload "mlx_finetune", no task id).
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON, const std::string& modelID)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<std::unique_ptr<finetune::TrainingModel>(const std::filesystem::path&)> load;
  std::function<exec::MonotonicTime()> monotonicNow;
  std::function<std::filesystem::path()> scratchDirectory;
  int computeThreads = 0;  // 0: the machine's processors

  // On the job's clock: the verified model store, the LoRA trainer, the process's private scratch directory.
  static MLXFinetuneWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct SystemMLXFinetuneWorker {
  static constexpr std::string_view kWorkloadID = "mlx_finetune";
  static constexpr std::string_view kFilePrefix = "tv-xpc-lora-";
  static constexpr std::chrono::seconds kTimeBudget{7155};
  static constexpr std::int64_t kMaxAdapterBytes = 1'073'741'824;
  static constexpr int kRank = 8;
  static constexpr double kScale = 10.0;

  struct Result {
    XPCMLXFinetuneResponse response;
    std::filesystem::path outputURL;  // the caller's once returned
  };

  // Throws the request's contract errors, the verified store's and the
  // loader's errors, invalidTrainingControls for a model without adapter
  // support or a run that never reported a training loss,
  // exec::CancellationError when cancelled, the training's and the file
  // system's errors, outputTooLarge for an adapter outside 1 byte to 1 GiB and
  // malformedResponse for a report that fails its validation. The adapter
  // file exists only on success.
  static Result execute(const XPCMLXFinetuneRequest& request, const MLXFinetuneWorkerDependencies& dependencies,
                        const exec::CancelToken* cancel = nullptr);
};

}  // namespace tolvane
