/*
 * Fills in a runner's default environment, carries the start, cancel and teardown of its single
 * task, and fetches and rechecks signed model documents. accept() stores the task with its cancel
 * token, doCancel() fires that token when the id matches, and doTeardown() drops the task, its
 * connection and its cancel record. The authorisation helpers hold no state: a staged snapshot is
 * compared field by field with the descriptor read from a fresher document.
 */
#include "app/Runners/mlx_runner_environment.h"

#include "app/Models/mlx_model_cache.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Security/verified_model_store.h"

namespace tolvane {

void MLXRunnerEnvironment::fillDefaults(MLXModelKind kind) {
  if (!availableEntries) availableEntries = &MLXModelCatalog::availableEntries;
  // `kind` is captured by value because the stored function outlives this call.
  if (!configuration)
    configuration = [kind](const std::optional<std::string>& requested, const std::optional<std::string>& hint,
                           const std::string& defaultPrompt) {
      return MLXModelResolution::configuration(requested, hint, kind, defaultPrompt);
    };
  if (hubCacheRoot.empty()) hubCacheRoot = defaultHubCacheRoot();
}

asio::awaitable<void> MLXServiceRunner::doTeardown() {
  // The cancel goes out while the connection and the task's id are still held; both are dropped
  // below.
  if (task_ && connection_) XPCRunnerConnection::sendCancel(*connection_, task_->id);
  connection_.reset();
  if (task_) cancellationRequested_.erase(task_->id);
  task_.reset();
  co_return;
}

asio::awaitable<void> MLXServiceRunner::doCancel(std::string taskId) {
  // Recorded before the id is compared, so a cancel for a task not held here is remembered too.
  cancellationRequested_.insert(taskId);
  if (task_ && task_->id == taskId) {
    if (connection_) XPCRunnerConnection::sendCancel(*connection_, taskId);
    cancel_.cancel();
  }
  co_return;
}

void MLXServiceRunner::accept(TaskAssignment task) {
  // A new token, so a cancel of the previous task cannot stop this one.
  cancel_ = exec::CancelToken();
  task_ = std::move(task);
}

namespace MLXRunnerAuthorization {

asio::awaitable<SignedManifest::Document> document(SignedManifest& manifest, const OfferingTables& offering,
                                                   TaskAssignment task, exec::TaskContext context,
                                                   bool coldQualification, bool forceRefresh) {
  if (coldQualification) co_return co_await manifest.fetchQualificationDocument(task, offering, context.token());
  co_return co_await manifest.verifiedDocument(context, kManifestMaxAge, kManifestTimeout, forceRefresh);
}

std::int64_t millisecondsSince(const exec::Clock& clock, exec::MonotonicTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start).count();
}

bool isRecent(const SignedManifest::Document& document, const exec::Clock& clock) {
  return document && document->isRecent(clock.bootNow(), clock.wallNow());
}

bool stillAuthorizes(const SignedManifest::Document& fresh, const ModelSnapshotDescriptor& staged,
                     const std::string& modelID, const std::string& workloadID) {
  if (!fresh) return false;
  try {
    // A descriptor that cannot be built from the fresh payload counts as a refusal, as does a null
    // document.
    const ModelSnapshotDescriptor d = VerifiedModelStore::snapshotDescriptor(fresh->payload, modelID, workloadID);
    return d.framework == staged.framework && d.repo == staged.repo && d.revision == staged.revision &&
           d.files == staged.files && d.totalBytes == staged.totalBytes && d.treeSHA256 == staged.treeSHA256;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace MLXRunnerAuthorization
}  // namespace tolvane
