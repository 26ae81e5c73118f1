// Runner of workload "mlx_llm": language-model chat on a model of the pinned
// catalogue, run by the no-network compute service. The app authorises the
// model against the signed model manifest, stages its verified snapshot into
// the shared store (one stage at a time across the app), sends the request
// on a fresh connection and relays the streamed text while it runs. A sealed
// assignment's prompt and answer pass through the app as ciphertext only.
#pragma once

#include <string>

#include "app/Runners/signed_model_runner.h"
#include "app/token_stream.h"

namespace tolvane {

class XPCMLXLLMRunner : public SignedModelLane<job_kinds::workloads::kMLXLLM, MLXModelKind::llm,
                                               ServedCatalogStore::Family::mlxLLM, SignedTwoRoadRunner,
                                               SignedModelHolding::anyTask> {
 public:
  XPCMLXLLMRunner(asio::any_io_executor executor, SignedModelRunnerEnvironment environment);

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;

 private:
  // One request on a fresh connection, forgotten and invalidated whatever the
  // outcome; with `textSink` the streamed text is polled while it runs.
  asio::awaitable<std::string> call(std::string method, std::string requestJSON, std::string taskID,
                                    const TokenStream::Sink* textSink);
};

}  // namespace tolvane
