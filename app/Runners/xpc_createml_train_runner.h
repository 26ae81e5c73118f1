// Runner of workload "createml_train": a tabular classifier or regressor
// trained on a CSV table in the compute service. Plain: the table (downloaded,
// or inline as "csv_b64" or "csv_text") goes to the service as one read
// handle; the model file comes back beside the training figures and is
// delivered inline or uploaded to the task's result URL. Sealed: the
// encrypted input bundle goes in, the encrypted output bundle comes back and
// is uploaded unread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/Execution/classifier_training_contract.h"
#include "app/Runners/two_road_kind.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// No model: the environment's manifest is not read.
class XPCCreateMLTrainRunner : public TwoRoadKind<job_kinds::workloads::kTabularTraining, EngineClass::cpu,
                                                  TwoRoadHolding::ownWorkloadElseCancelled> {
 public:
  static constexpr const char* kSealedEngine = kSealedEngineUsed;
  static constexpr std::uint64_t kCSVTextMaxBytes = 52'428'800;

  using TwoRoadKind::TwoRoadKind;

  // The request a plain task asks for, before any input is touched:
  // "target" (a string, required), "task" (lower-cased, default "classify"),
  // "max_rows" (a number's integer value clamped to 1...100000, default
  // 100000). Throws RunnerError executionFailed with the owner-facing texts.
  static XPCCreateMLTrainRequest request(const TaskAssignment& task);

  // The inline result JSON of a plain job, without its delivery keys.
  static json::Json resultDocument(const XPCCreateMLTrainResponse& response);

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;

 private:
  asio::awaitable<std::filesystem::path> csvFile(TaskAssignment task);
};

}  // namespace tolvane
