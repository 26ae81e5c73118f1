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
#include "app/Runners/runner_steps.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class XPCCreateMLTrainRunner : public TwoRoadRunner {
 public:
  static constexpr char kWorkloadID[] = "createml_train";
  static constexpr std::uint64_t kCSVTextMaxBytes = 52'428'800;
  static constexpr std::int64_t kSealedInputMaxBytes = 52'559'872;
  static constexpr std::int64_t kSealedOutputMaxBytes = 104'988'672;
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr char kSealedEngine[] = "createml_train:sealed_xpc_file_v1";
  static constexpr char kSealedContentType[] = "application/vnd.tolvane.createml-train-bundle";

  // No model: the environment's manifest is not read.
  XPCCreateMLTrainRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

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
