// Runner of workload "mlx_finetune": LoRA fine-tuning of a pinned catalogue
// language model, trained by the no-network compute service. The app reads
// the training texts and controls from the assignment, resolves the model,
// authorises it against the signed model manifest, stages and verifies its
// snapshot, checks the authorisation once more and hands the service one
// request; the adapter comes back as a file handle, is copied into the task's
// scratch directory and delivered inline or uploaded. A sealed assignment's
// texts and adapter pass through the app as ciphertext only.
//
// Preparation, cancel and teardown are the shared SignedModelRunner's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/Execution/finetune_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Runners/signed_model_runner.h"

namespace tolvane {

class XPCMLXFinetuneRunner
    : public SignedModelLane<job_kinds::workloads::kMLXFinetune, MLXModelKind::llm,
                             ServedCatalogStore::Family::mlxFinetune, SignedTwoRoadRunner, SignedModelHolding::anyTask> {
 public:
  static constexpr std::int64_t kAdapterMaxBytes = 1'073'741'824;

  struct Controls {
    std::int64_t iterations = 60;
    double learningRate = 0.00001;
    std::int64_t batchSize = 2;
    std::int64_t loraLayers = 4;
    friend bool operator==(const Controls&, const Controls&) = default;
  };
  struct Examples {
    std::vector<std::string> training;
    std::vector<std::string> validation;
  };

  using SignedModelLane::SignedModelLane;

  // The payload's training controls, each defaulted when absent or unreadable
  // and clamped to its bounds.
  static Controls controls(const json::Json& payload);
  // The training and validation texts: "validation_examples" when it is an
  // array, else the last min(N/5 + 1, N/2) examples held out. Throws
  // RunnerError executionFailed with the owner-facing text.
  static Examples examples(const json::Json& payload);
  // The integer and real readings of a payload value; none counts as absent.
  static std::optional<std::int64_t> intValue(const json::Json* value);
  static std::optional<double> doubleValue(const json::Json* value);

 protected:
  // Takes the held task itself: arms the job's token, no verified-cache-only check.
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;

 private:
  // The entry's snapshot authorised, staged, verified and authorised again;
  // returns the fresh manifest's signed envelope.
  asio::awaitable<std::string> authorizedSnapshot(TaskAssignment task, MLXCatalogEntry entry, std::string changed,
                                                  Progress progress);
};

}  // namespace tolvane
