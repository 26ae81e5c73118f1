/*
 * Runs one fine-tuning job from request to adapter file. The request is validated and its model
 * verified, copied to a private folder and loaded; LoRA layers are then added and trained, and the
 * adapter is saved and reported on. During training the callback passed to the trainer is where
 * deadline and cancellation are noticed, and it leaves its progress in a locked TrainingState that
 * the report is built from afterwards. A scope guard removes the model copy, while the adapter is
 * deleted explicitly where training, saving or a later check of the result fails.
 */
#include "compute-service/FineTune/mlx_finetune_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "app/Security/verified_model_store.h"
#include "compute-service/FineTune/lora_training.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

using FinetuneError = XPCMLXFinetuneContractError;

// Removes the private model copy on every exit after it was made.
struct PrivateCopy {
  std::filesystem::path folder;
  ~PrivateCopy() {
    // An empty path means there is nothing to delete.
    if (folder.empty()) return;
    // Failure goes into the error code instead of an exception, because this destructor may run
    // while another exception is unwinding.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Used on failure paths, where the file may not exist yet and a deletion error must not replace
// the error being reported.
void removeQuietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// Shared by the training loop's callback and the worker; every read and
// write under the lock.
struct TrainingState {
  std::mutex lock;
  // A count of steps, not an index; 0 means no training report has been recorded.
  std::int64_t lastIteration = 0;
  // NaN until the first training report, and it may become NaN again if the loss does.
  float lastTrainingLoss = std::numeric_limits<float>::quiet_NaN();
  bool deadlineHit = false;
};

// A null token means the job cannot be cancelled.
bool cancelled(const exec::CancelToken* cancel) { return cancel != nullptr && cancel->isCancelled(); }

}  // namespace

MLXFinetuneWorkerDependencies MLXFinetuneWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  MLXFinetuneWorkerDependencies d;
  // The lambda holds the shared clock, so the clock lives as long as these dependencies.
  // Verification uses wall time, whereas the time budget below runs on monotonic time.
  d.verify = [clock](const std::string& manifest, const std::string& modelID) {
    return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest), modelID,
                                                          std::string(SystemMLXFinetuneWorker::kWorkloadID),
                                                          std::nullopt, clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.load = [](const std::filesystem::path& directory) { return finetune::TrainingModel::load(directory); };
  d.monotonicNow = [clock] { return clock->monotonicNow(); };
  d.scratchDirectory = [] { return ComputeServicePrivateScratch::directory(); };
  return d;
}

SystemMLXFinetuneWorker::Result SystemMLXFinetuneWorker::execute(const XPCMLXFinetuneRequest& request,
                                                                 const MLXFinetuneWorkerDependencies& deps,
                                                                 const exec::CancelToken* cancel) {
  request.validate();
  // Read before verification, copying and loading, so all of these count against the budget and
  // the reported duration.
  const exec::MonotonicTime start = deps.monotonicNow();
  const exec::MonotonicTime deadline = start + kTimeBudget;

  const ModelSnapshotDescriptor descriptor = deps.verify(request.signedManifestJSON, request.modelID);
  // Declared before the model, so on every exit the model is destroyed first and its folder
  // removed after it.
  PrivateCopy copy{deps.materialize(descriptor)};
  // The random UUID keeps jobs that share the scratch directory from writing to the same file.
  const std::filesystem::path adapter =
      std::filesystem::path(deps.scratchDirectory()).lexically_normal() /
      (std::string(kFilePrefix) + Uuid::random().uppercase() + ".safetensors");

  // sysconf returns -1 when the count is unavailable, which max() raises to one thread.
  const finetune::ComputeThreads threads(
      deps.computeThreads > 0 ? deps.computeThreads : static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))));
  const std::unique_ptr<finetune::TrainingModel> model = deps.load(copy.folder);
  TrainingState state;

  try {
    if (!model->supportsAdapters()) contracts::raise(FinetuneError::invalidTrainingControls);
    model->applyLoRA({.layers = static_cast<int>(request.loraLayerCount), .rank = kRank, .scale = kScale});
    const finetune::AdamSettings adam{.learningRate = static_cast<float>(request.learningRate)};
    const finetune::LoopSettings loop = finetune::LoopSettings::forJob(
        request.iterations, request.batchSize, request.validationExamples.size(), adapter);
    model->train(request.trainingExamples, request.validationExamples, adam, loop,
                 [&](const finetune::TrainingEvent& event) {
                   // The budget is checked at events, so steps between two events can run past it.
                   // The event that finds it spent is not recorded, even if it carries a loss.
                   if (deps.monotonicNow() < deadline && !cancelled(cancel)) {
                     if (event.kind == finetune::TrainingEvent::Kind::training) {
                       const std::lock_guard guard(state.lock);
                       // Event iterations start at 0: a report at index 23 means 24 completed
                       // steps.
                       state.lastIteration = event.iteration + 1;
                       state.lastTrainingLoss = static_cast<float>(event.loss);
                     }
                     return finetune::LoopAnswer::proceed;
                   }
                   // Cancelled: stop and record nothing.
                   if (deps.monotonicNow() < deadline) return finetune::LoopAnswer::stop;
                   const std::lock_guard guard(state.lock);
                   state.deadlineHit = true;
                   return finetune::LoopAnswer::stop;
                 });
    // A stop answer makes train() return normally, so cancellation is turned into an exception
    // here, before anything is saved. It also takes precedence over a deadline hit at the same
    // event.
    if (cancel != nullptr) cancel->checkCancellation();
    model->saveAdapter(adapter);
  } catch (...) {
    removeQuietly(adapter);
    throw;
  }

  std::int64_t lastIteration = 0;
  float lastLoss = 0;
  bool deadlineHit = false;
  {
    const std::lock_guard guard(state.lock);
    lastIteration = state.lastIteration;
    lastLoss = state.lastTrainingLoss;
    deadlineHit = state.deadlineHit;
  }
  // The run was stopped before its first training report, so there is no progress to state and the
  // adapter just saved is discarded.
  if (lastIteration < 1) {
    removeQuietly(adapter);
    contracts::raise(FinetuneError::invalidTrainingControls);
  }

  const std::uintmax_t size = std::filesystem::file_size(adapter);
  if (size < 1 || size > static_cast<std::uintmax_t>(kMaxAdapterBytes)) {
    removeQuietly(adapter);
    contracts::raise(FinetuneError::outputTooLarge);
  }
  // Replacing the mode gives exactly 0600, whatever the umask left on the new file.
  std::filesystem::permissions(adapter, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);

  Result result;
  result.outputURL = adapter;
  XPCMLXFinetuneResponse& r = result.response;
  r.taskID = request.taskID;
  r.modelID = request.modelID;
  r.iterationsCompleted = lastIteration;
  r.iterationsRequested = request.iterations;
  r.trainingExamples = static_cast<std::int64_t>(request.trainingExamples.size());
  r.validationExamples = static_cast<std::int64_t>(request.validationExamples.size());
  r.loraLayerCount = request.loraLayerCount;
  // A cancelled run has thrown by now, so two reasons remain. The completed count may still be
  // below the request: 25 iterations reported every 4 end at 24.
  r.stoppedReason = deadlineHit ? "execution_deadline" : "iterations_complete";
  // A NaN or infinite loss leaves the field unset, while the iteration count is kept.
  if (std::isfinite(lastLoss)) r.finalTrainingLoss = static_cast<double>(lastLoss);
  r.outputBytes = static_cast<std::int64_t>(size);
  r.durationSeconds = std::chrono::duration<double>(deps.monotonicNow() - start).count();
  try {
    r.validate();
  } catch (...) {
    // A report that fails its own checks leaves no file behind.
    removeQuietly(adapter);
    contracts::raise(FinetuneError::malformedResponse);
  }
  return result;
}

}  // namespace tolvane
