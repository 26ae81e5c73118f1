// What the model-hub runners of the compute service (chat, vision-language)
// share: the app around them, with empty members taking the app's own, the
// life of their one assignment, and the checks of a signed model
// authorisation they repeat after staging.
#pragma once

#include <cstdint>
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
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/signed_manifest.h"
#include "app/Runners/workload_runner.h"
#include "app/provider_execution_policy.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane {

class ModelCacheAccess;
class TrustedDownload;
namespace xpc {
class Connection;
}

struct MLXRunnerEnvironment {
  ComputeServiceConnector connect;
  std::shared_ptr<SignedManifest> manifest;  // the app's one instance; required
  OfferingTables offering;
  // The available catalogue rows, in table order.
  std::function<std::vector<MLXCatalogEntry>()> availableEntries;
  // The model a request names (requested id, payload hint) resolved to its hub
  // repository; throws the owner-facing refusal.
  std::function<MLXModelConfiguration(const std::optional<std::string>&, const std::optional<std::string>&,
                                      const std::string& defaultPrompt)>
      configuration;
  std::optional<HostCompute> host;
  std::filesystem::path hubCacheRoot;
  std::shared_ptr<ModelCacheAccess> cacheGate;
  std::shared_ptr<const TrustedDownload> download;

  // Fills the empty members with the app's own, resolving models of `kind`.
  void fillDefaults(MLXModelKind kind);
};

// One assignment at a time on the GPU engine slot, its request on a live
// connection: a cancel records the task and, for the prepared task, asks the
// service to end it and stops any fetch, stage or wait of the runner at once;
// teardown asks the service to end a request still running and forgets it all.
class MLXServiceRunner : public WorkloadRunner {
 public:
  using WorkloadRunner::WorkloadRunner;

 protected:
  asio::awaitable<void> doTeardown() override;
  asio::awaitable<void> doCancel(std::string taskId) override;
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }

  // Takes the task with a fresh cancel token.
  void accept(TaskAssignment task);
  // The running execute()'s context, cancelled with the task.
  exec::TaskContext jobContext() const { return executionContext().withToken(cancel_); }

  std::optional<TaskAssignment> task_;
  std::shared_ptr<xpc::Connection> connection_;
  std::set<std::string> cancellationRequested_;
  exec::CancelToken cancel_;
};

namespace MLXRunnerAuthorization {

inline constexpr char kColdQualificationMode[] = "marketplace_standard_mlx_cold_qualification";
inline constexpr char kVerifiedCacheOnlyMode[] = "marketplace_standard_verified_cache_only";
// How old a fetched model manifest may be, and how long a fetch may take.
inline constexpr exec::Duration kManifestMaxAge = std::chrono::seconds(120);
inline constexpr exec::Duration kManifestTimeout = std::chrono::seconds(10);

// The execution mode names a cold qualification run.
inline bool coldQualification(const TaskAssignment& task) { return task.executionMode == kColdQualificationMode; }
// The assignment asks to run only from the verified model cache.
inline bool verifiedCacheOnlyRequested(const TaskAssignment& task) {
  return task.requirements.verifiedModelCacheOnly.value_or(false) || task.executionMode == kVerifiedCacheOnlyMode;
}

// The signed model manifest (fetched again when `forceRefresh`), or for a
// cold qualification run the assignment's qualification manifest.
asio::awaitable<SignedManifest::Document> document(SignedManifest& manifest, const OfferingTables& offering,
                                                   TaskAssignment task, exec::TaskContext context,
                                                   bool coldQualification, bool forceRefresh);

std::int64_t millisecondsSince(const exec::Clock& clock, exec::MonotonicTime start);
// Whether the document was fetched and signed recently enough to use again.
bool isRecent(const SignedManifest::Document& document, const exec::Clock& clock);
// Whether a fresh document still names exactly the staged snapshot: same
// framework, repository, revision, files, size and tree digest.
bool stillAuthorizes(const SignedManifest::Document& fresh, const ModelSnapshotDescriptor& staged,
                     const std::string& modelID, const std::string& workloadID);

}  // namespace MLXRunnerAuthorization
}  // namespace tolvane
