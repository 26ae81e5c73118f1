// Runner of workload "llama_embed": text embeddings from an embedding model of
// the pinned catalogue, computed by the no-network compute service. The app
// authorises the model against the signed model manifest, stages and fully
// verifies its snapshot in the shared store, fetches the manifest once more to
// make sure the authorisation still stands, and sends one request on a fresh
// connection. Plain jobs only.
//
// The signed model preparation, cancel and teardown are shared with the
// language-model rerank runner (xpc_mlx_rerank_runner.h) through
// XPCMLXSignedModelRunner.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/Execution/compute_service_link.h"
#include "app/Execution/embedding_contract.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Runners/workload_runner.h"
#include "app/Security/signed_manifest.h"
#include "platform/exec/cancel_token.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class TrustedDownload;
namespace xpc {
class Connection;
}

// What the array-library model runners read of the app around them; empty
// members take the app's own.
struct MLXSignedModelRunnerEnvironment {
  ComputeServiceConnector connect;
  std::shared_ptr<SignedManifest> manifest;  // the app's one instance; required
  // The available catalogue rows, in table order.
  std::function<std::vector<MLXCatalogEntry>()> availableEntries;
  // The model ids the served catalogue lists as verified for the runner's workload.
  std::function<std::set<std::string>()> servedIDs;
  std::shared_ptr<const TrustedDownload> download;
};

// What makes the shared preparation one runner's.
struct MLXSignedModelValues {
  const char* workloadID;
  MLXModelKind kind;
  const char* subject;         // "embedding": the word in the runner's messages
  const char* prepareRefusal;  // the whole text prepare() refuses with
  std::size_t payloadMaxBytes;
};

// One plain job on a model that must be authorised by the signed manifest.
// A new instance serves each assignment: the cancelled flag is never reset.
class XPCMLXSignedModelRunner : public WorkloadRunner {
 public:
  static constexpr exec::Duration kManifestMaxAge = std::chrono::seconds(120);
  static constexpr exec::Duration kManifestTimeout = std::chrono::seconds(10);
  // The early input check's stand-in for the manifest: the request limits
  // hold before any manifest or model work.
  static constexpr char kProbeManifest[] = "\x01";

  XPCMLXSignedModelRunner(asio::any_io_executor executor, MLXSignedModelRunnerEnvironment environment,
                          MLXSignedModelValues values);

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<void> doTeardown() override;
  asio::awaitable<void> doCancel(std::string taskId) override;
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }

  // The held assignment; notPrepared when there is none or it was cancelled.
  // Also arms the job's cancel token.
  TaskAssignment beginExecution();
  // The catalogue row of the assignment's model: of this runner's kind and
  // listed as verified by the served catalogue.
  MLXCatalogEntry authorizedEntry(const TaskAssignment& task) const;
  // The input object: the inline JSON or the downloaded file (removed right
  // after the read), capped, parsed, its inner "payload" object when there is
  // one, and its "model" checked against the assignment.
  asio::awaitable<json::Json> readPayloadObject(TaskAssignment task);
  // Authorises, stages and verifies the model; returns the signed envelope of
  // the manifest fetched after staging, which the request carries.
  asio::awaitable<std::string> prepareSignedModel(TaskAssignment task, MLXCatalogEntry entry, Progress progress);
  // The last checks before the request goes out, then its progress report.
  void checkBeforeSending(const Progress& progress) const;
  void checkAfterReply() const;
  // One request on a fresh connection, invalidated and forgotten whatever the
  // outcome. A reply without data calls `malformed`.
  asio::awaitable<std::string> executeIsolated(std::string method, std::string requestJSON,
                                               std::function<void()> malformed);
  // The inline result every job of these runners returns.
  static RunnerResult inlineResult(const TaskAssignment& task, const result_document::MeteredResult& reply,
                                   std::map<std::string, double> metering);

  std::string message(const char* what) const;
  exec::TaskContext jobContext() const { return executionContext().withToken(job_); }

 private:
  asio::awaitable<SignedManifest::Document> fetchManifest(exec::TaskContext context);
  const TrustedDownload& download() const;

  MLXSignedModelRunnerEnvironment env_;
  const MLXSignedModelValues values_;
  std::optional<TaskAssignment> task_;
  std::shared_ptr<xpc::Connection> connection_;
  bool cancelled_ = false;
  // Ends the waits of a running job (download, manifest, staging, the reply) at once.
  exec::CancelToken job_;
};

class XPCMLXEmbedRunner : public XPCMLXSignedModelRunner {
 public:
  static constexpr char kWorkloadID[] = "llama_embed";
  static constexpr std::size_t kPayloadMaxBytes = 25'169'920;  // 24 MiB + 4 KiB

  XPCMLXEmbedRunner(asio::any_io_executor executor, MLXSignedModelRunnerEnvironment environment);

  // The texts of an input object (after readPayloadObject); probe-checked
  // against the request limits with the assignment's task and model ids.
  static std::vector<std::string> inputsOf(const json::Json& object, const TaskAssignment& task);
  // The service's reply to `request`, refused as malformed above 16 MiB,
  // undecodable or failing the contract's check.
  static XPCMLXEmbedResponse checkedReply(const std::string& reply, const XPCMLXEmbedRequest& request);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
};

}  // namespace tolvane
