// Runner of workload "bge_rerank": the compute service orders documents by
// their semantic closeness to a query; the runner reads both from the inline
// input, checks the reply and returns the service's ranking unread. Sealed:
// ciphertext only.
#pragma once

#include "app/Execution/sentence_rerank_contract.h"
#include "app/Runners/xpc_runner_frame.h"

namespace tolvane {

class BgeRerankRunner : public XPCRunnerFrame {
 public:
  static constexpr char kWorkloadID[] = "bge_rerank";
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::size_t kSealedInputMaxBytes = 2'097'168;  // 2 MiB + 16

  BgeRerankRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
      : XPCRunnerFrame(std::move(executor), std::move(environment)) {}

  // The request of a plain assignment: "query", "documents" (else "texts"),
  // the count from "top_n" (else "top_k", else all) held to 1..documents,
  // inside "payload" when that is an object; then validated. Input faults
  // are RunnerError::executionFailed; a JSON parse error passes on.
  static XPCRerankRequest request(const TaskAssignment& task);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress);
};

}  // namespace tolvane
