// Runner of workload "mlx_llm": language-model chat on a model of the pinned
// catalogue, run by the no-network compute service. The app authorises the
// model against the signed model manifest, stages its verified snapshot into
// the shared store (one stage at a time across the app), sends the request
// on a fresh connection and relays the streamed text while it runs. A sealed
// assignment's prompt and answer pass through the app as ciphertext only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/Execution/compute_service_link.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/model_resolution.h"
#include "app/Models/model_resource_profile.h"
#include "app/Runners/mlx_runner_environment.h"
#include "app/Runners/workload_runner.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/signed_manifest.h"
#include "app/provider_execution_policy.h"
#include "app/token_stream.h"
#include "platform/exec/cancel_token.h"

namespace tolvane {

class MLXStagingTurns;
namespace xpc {
class Connection;
}

// What the runner reads of the app around it; empty members take the app's own.
struct MLXLLMRunnerEnvironment : MLXRunnerEnvironment {
  // The language models the served catalogue lists as verified.
  std::function<std::set<std::string>()> servedLLMIDs;
  MLXStagingTurns* stagingTurns = nullptr;
};

class XPCMLXLLMRunner : public MLXServiceRunner {
 public:
  static constexpr char kWorkloadID[] = "mlx_llm";
  static constexpr char kEngineUsed[] = "mlx_llm:xpc_no_network";
  static constexpr char kSealedEngineUsed[] = "mlx_llm:sealed_xpc_v1";
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::size_t kSealedInputMaxBytes = 1'179'664;

  XPCMLXLLMRunner(asio::any_io_executor executor, MLXLLMRunnerEnvironment environment);

  // Stages the snapshot at `destination` and returns the folder to use: from
  // the pinned hub-cache snapshot when one lies there (falling back to the
  // stager with it as a local source), else from the stager alone. `turns`
  // null: no staging turn is taken.
  static asio::awaitable<std::filesystem::path> stageSnapshot(exec::TaskContext context, MLXStagingTurns* turns,
                                                              ModelSnapshotDescriptor descriptor,
                                                              MLXCatalogEntry entry, std::filesystem::path hubRoot,
                                                              std::filesystem::path destination, bool qualification,
                                                              bool contentHashOnCacheHit);

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;

 private:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, bool verifiedCacheOnly, bool coldQualification,
                                             Progress progress);
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress);
  // One request on a fresh connection, forgotten and invalidated whatever the
  // outcome; with `textSink` the streamed text is polled while it runs.
  asio::awaitable<std::string> call(std::string method, std::string requestJSON, std::string taskID,
                                    const TokenStream::Sink* textSink);
  MLXCatalogEntry entryFor(const std::optional<std::string>& requested, const std::optional<std::string>& hint,
                           const std::string& defaultPrompt) const;
  HostCompute host() const;

  MLXLLMRunnerEnvironment env_;
};

}  // namespace tolvane
