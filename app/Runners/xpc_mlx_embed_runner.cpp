#include "app/Runners/xpc_mlx_embed_runner.h"

#include <filesystem>

#include "app/Models/model_snapshot_stager.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Security/served_catalog_store.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr char kEmbedMethod[] = "executeMLXEmbed:reply:";

std::set<std::string> servedEmbedIDs() {
  const auto ids = ServedCatalogStore::shared().verified(ServedCatalogStore::Family::mlxEmbed);
  return std::set<std::string>(ids.begin(), ids.end());
}

}  // namespace

// ---- The shared signed-model runner

XPCMLXSignedModelRunner::XPCMLXSignedModelRunner(asio::any_io_executor executor,
                                                 MLXSignedModelRunnerEnvironment environment,
                                                 MLXSignedModelValues values)
    : WorkloadRunner(std::move(executor)), env_(std::move(environment)), values_(values) {
  if (!env_.availableEntries) env_.availableEntries = &MLXModelCatalog::availableEntries;
}

std::string XPCMLXSignedModelRunner::message(const char* what) const {
  return std::string(values_.subject) + " " + what;
}

const TrustedDownload& XPCMLXSignedModelRunner::download() const {
  return env_.download ? *env_.download : TrustedDownload::shared();
}

asio::awaitable<void> XPCMLXSignedModelRunner::doPrepare(TaskAssignment task) {
  if (task.type != values_.workloadID || task.sealedExecution || cancelled_)
    throw RunnerError::executionFailed(values_.prepareRefusal);
  task_ = std::move(task);
  co_return;
}

asio::awaitable<void> XPCMLXSignedModelRunner::doTeardown() {
  if (task_ && connection_) XPCRunnerConnection::sendCancel(*connection_, task_->id);
  if (connection_) connection_->invalidate();
  connection_.reset();
  task_.reset();
  co_return;
}

asio::awaitable<void> XPCMLXSignedModelRunner::doCancel(std::string taskId) {
  if (task_ && task_->id != taskId) co_return;
  cancelled_ = true;
  if (connection_) XPCRunnerConnection::sendCancel(*connection_, taskId);
  job_.cancel();
}

TaskAssignment XPCMLXSignedModelRunner::beginExecution() {
  if (!task_ || cancelled_) throw RunnerError::notPrepared();
  job_ = executionContext().token().child();
  return *task_;
}

MLXCatalogEntry XPCMLXSignedModelRunner::authorizedEntry(const TaskAssignment& task) const {
  const std::string refusal = message("model lacks a signed executable snapshot");
  if (!task.requirements.modelId) throw RunnerError::modelLoadFailed(refusal);
  const std::string& id = *task.requirements.modelId;
  std::optional<MLXCatalogEntry> entry;
  for (const MLXCatalogEntry& row : env_.availableEntries())
    if (row.id == id) {
      entry = row;
      break;
    }
  if (!entry || entry->kind != values_.kind) throw RunnerError::modelLoadFailed(refusal);
  if (!env_.servedIDs || env_.servedIDs().count(id) == 0) throw RunnerError::modelLoadFailed(refusal);
  return *entry;
}

asio::awaitable<json::Json> XPCMLXSignedModelRunner::readPayloadObject(TaskAssignment task) {
  const std::string notBounded = "input_rejected: " + message("payload is not a bounded JSON object");
  const auto refuse = [&notBounded] { throw RunnerError::executionFailed(notBounded); };
  std::string bytes;
  if (task.inlineInputJSON) {
    bytes = *task.inlineInputJSON;
  } else if (task.inputURI) {
    asio::awaitable<fs::path> fetch =
        download().fetch(*task.inputURI, TrustedDownload::Purpose::json, task.id, job_);
    fs::path downloaded = co_await std::move(fetch);
    const DownloadedInput input(std::move(downloaded));
    bytes = input.read(values_.payloadMaxBytes, refuse);
  } else {
    throw RunnerError::executionFailed("input_rejected: " + message("input is missing"));
  }
  if (bytes.size() > values_.payloadMaxBytes) refuse();
  json::Json object = json::parse(bytes);
  if (!object.is_object()) refuse();
  if (const auto inner = object.find("payload"); inner != object.end() && inner->is_object()) {
    json::Json payload = std::move(*inner);
    object = std::move(payload);
  }
  if (const auto model = object.find("model"); model != object.end() && model->is_string()) {
    if (!task.requirements.modelId || *task.requirements.modelId != model->get<std::string>())
      throw RunnerError::executionFailed("input_rejected: " + message("payload model does not match assignment"));
  }
  co_return object;
}

asio::awaitable<SignedManifest::Document> XPCMLXSignedModelRunner::fetchManifest(exec::TaskContext context) {
  co_return co_await env_.manifest->verifiedDocument(context, kManifestMaxAge, kManifestTimeout, true);
}

asio::awaitable<std::string> XPCMLXSignedModelRunner::prepareSignedModel(TaskAssignment task, MLXCatalogEntry entry,
                                                                         Progress progress) {
  const exec::TaskContext context = jobContext();
  progress(0.05, "Preparing signed " + message("model\u2026"));
  asio::awaitable<SignedManifest::Document> first = fetchManifest(context);
  const SignedManifest::Document document = co_await std::move(first);
  if (!document) throw RunnerError::modelLoadFailed(env_.manifest->unavailableMessage());
  const ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(document->payload, entry.id, values_.workloadID);
  // The store's framework label of the catalogue kind ("MLXEmbedding", "MLXRerank").
  if (descriptor.framework != MLXModelCatalog::frameworkLabel(values_.kind) || descriptor.repo != entry.repo ||
      descriptor.revision != entry.revision)
    throw RunnerError::modelLoadFailed(message("snapshot differs from the compiled pin"));

  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256);
  ModelSnapshotStager::StageOptions options;
  options.contentHashOnCacheHit = true;
  asio::awaitable<fs::path> stage = ModelSnapshotStager::stage(context, descriptor, destination, options);
  const fs::path staged = co_await std::move(stage);
  ModelSnapshotStager::verify(descriptor, staged);

  // The service runs what the manifest authorises at sending time: it must
  // still name the snapshot just verified.
  asio::awaitable<SignedManifest::Document> again = fetchManifest(context);
  const SignedManifest::Document fresh = co_await std::move(again);
  bool same = false;
  if (fresh) {
    try {
      same = VerifiedModelStore::snapshotDescriptor(fresh->payload, entry.id, values_.workloadID) == descriptor;
    } catch (const std::exception&) {
      same = false;
    }
  }
  if (!same) throw RunnerError::modelLoadFailed(message("authorization changed before execution"));
  co_return fresh->signedEnvelopeJSON;
}

void XPCMLXSignedModelRunner::checkBeforeSending(const Progress& progress) const {
  if (cancelled_) throw exec::CancellationError();
  executionContext().checkCancellation();
  progress(0.2, "Running isolated " + message("worker\u2026"));
}

void XPCMLXSignedModelRunner::checkAfterReply() const {
  if (cancelled_) throw exec::CancellationError();
}

asio::awaitable<std::string> XPCMLXSignedModelRunner::executeIsolated(std::string method, std::string requestJSON,
                                                                      std::function<void()> malformed) {
  asio::awaitable<std::optional<std::string>> sending =
      XPCRunnerConnection::request(env_.connect, std::move(method), std::move(requestJSON), job_, connection_);
  std::optional<std::string> reply = co_await std::move(sending);
  if (!reply || reply->empty()) malformed();
  co_return std::move(*reply);
}

RunnerResult XPCMLXSignedModelRunner::inlineResult(const TaskAssignment& task,
                                                   const result_document::MeteredResult& reply,
                                                   std::map<std::string, double> metering) {
  RunnerResult result;
  result.taskId = task.id;
  result.resultURI = "inline://result/" + task.id;
  result.durationSeconds = reply.durationSeconds;
  result.engineUsed = reply.engineUsed;
  result.inlineResultJSON = reply.inlineResultJSON;
  result.metering = std::move(metering);
  return result;
}

// ---- The embedding runner

XPCMLXEmbedRunner::XPCMLXEmbedRunner(asio::any_io_executor executor, MLXSignedModelRunnerEnvironment environment)
    : XPCMLXSignedModelRunner(std::move(executor),
                              [&] {
                                if (!environment.servedIDs) environment.servedIDs = &servedEmbedIDs;
                                return std::move(environment);
                              }(),
                              MLXSignedModelValues{kWorkloadID, MLXModelKind::embedding, "embedding",
                                                   "input_rejected: MLX embeddings require a standard, "
                                                   "assignment-scoped task",
                                                   kPayloadMaxBytes}) {}

std::vector<std::string> XPCMLXEmbedRunner::inputsOf(const json::Json& object, const TaskAssignment& task) {
  std::vector<std::string> texts;
  const auto input = object.find("input");
  bool usable = false;
  if (input != object.end() && input->is_array()) {
    usable = true;
    for (const json::Json& text : *input) {
      if (!text.is_string()) {
        usable = false;
        break;
      }
      texts.push_back(text.get<std::string>());
    }
  }
  if (!usable && input != object.end() && input->is_string()) {
    texts = {input->get<std::string>()};
    usable = true;
  }
  if (!usable) throw RunnerError::executionFailed("input_rejected: embedding input must be text or a text array");
  XPCMLXEmbedRequest probe;
  probe.taskID = task.id;
  probe.modelID = task.requirements.modelId.value_or("");
  probe.signedManifestJSON = kProbeManifest;
  probe.inputs = texts;
  probe.validate();
  return texts;
}

XPCMLXEmbedResponse XPCMLXEmbedRunner::checkedReply(const std::string& reply, const XPCMLXEmbedRequest& request) {
  if (reply.size() > XPCMLXEmbedRequest::kReplyMaxBytes) contracts::raise(XPCMLXEmbedContractError::malformedResponse);
  XPCMLXEmbedResponse response;
  try {
    response = XPCMLXEmbedResponse::fromJson(json::parse(reply));
    response.validate(request);
  } catch (const std::exception&) {
    // Undecodable, not JSON inside, or failing its check.
    contracts::raise(XPCMLXEmbedContractError::malformedResponse);
  }
  return response;
}

asio::awaitable<RunnerResult> XPCMLXEmbedRunner::doExecute(Progress progress) {
  const TaskAssignment task = beginExecution();
  const MLXCatalogEntry entry = authorizedEntry(task);
  asio::awaitable<json::Json> reading = readPayloadObject(task);
  const json::Json object = co_await std::move(reading);
  std::vector<std::string> inputs = inputsOf(object, task);

  asio::awaitable<std::string> preparing = prepareSignedModel(task, entry, progress);
  std::string signedManifest = co_await std::move(preparing);
  XPCMLXEmbedRequest request;
  request.taskID = task.id;
  request.modelID = entry.id;
  request.signedManifestJSON = std::move(signedManifest);
  request.inputs = std::move(inputs);
  request.residentIdleSeconds = task.residentIdleSeconds;
  request.validate();

  checkBeforeSending(progress);
  const auto malformed = [] { contracts::raise(XPCMLXEmbedContractError::malformedResponse); };
  asio::awaitable<std::string> sending = executeIsolated(kEmbedMethod, request.encode(), malformed);
  const std::string reply = co_await std::move(sending);
  const XPCMLXEmbedResponse response = checkedReply(reply, request);
  checkAfterReply();
  MLXChatRunnerSupport::recordResidency(jobContext(), response.residentHit.value_or(false),
                                        request.residentIdleSeconds);
  progress(1.0, std::nullopt);
  co_return inlineResult(task, response,
                         {{"texts", static_cast<double>(request.inputs.size())},
                          {"tokens_in", static_cast<double>(response.tokenCount)}});
}

}  // namespace tolvane
