#include "app/Runners/signed_model_runner.h"

#include <fcntl.h>

#include <limits>
#include <system_error>

#include "app/Execution/ranked_result_document.h"
#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_cache_notice.h"
#include "app/Models/model_download_admission.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/mlx_staging_turns.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Runners/xpc_runner_frame.h"
#include "app/Security/phase_telemetry.h"
#include "app/Security/quarantine.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/posix/uuid.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

}  // namespace

SignedModelRunner::SignedModelRunner(asio::any_io_executor executor, SignedModelRunnerEnvironment environment,
                                     SignedModelValues values)
    : ServiceJobRunner(std::move(executor)), env_(std::move(environment)), values_(values) {
  if (!env_.availableEntries) env_.availableEntries = &MLXModelCatalog::availableEntries;
  if (env_.temporaryDirectory.empty()) env_.temporaryDirectory = std::filesystem::temp_directory_path();
  if (!env_.servedIDs)
    env_.servedIDs = [family = values_.family] {
      const auto ids = ServedCatalogStore::shared().verified(family);
      return std::set<std::string>(ids.begin(), ids.end());
    };
  if (!env_.configuration)
    env_.configuration = [kind = values_.kind](const std::optional<std::string>& requested,
                                               const std::optional<std::string>& hint,
                                               const std::string& defaultPrompt) {
      return MLXModelResolution::configuration(requested, hint, kind, defaultPrompt);
    };
  if (env_.hubCacheRoot.empty()) env_.hubCacheRoot = defaultHubCacheRoot();
}

MLXModelConfiguration SignedModelRunner::modelConfiguration(const TaskAssignment& task,
                                                            const json::Json& payload) const {
  static const std::string kDefaultPrompt = "What is the difference between a fruit and a vegetable?";
  std::optional<std::string> hint;
  if (payload.is_object())
    if (const auto model = payload.find("model"); model != payload.end() && model->is_string())
      hint = model->get<std::string>();
  return env_.configuration(task.requirements.modelId, hint, kDefaultPrompt);
}

std::optional<MLXCatalogEntry> SignedModelRunner::catalogEntry(const MLXModelConfiguration& configuration) const {
  for (const MLXCatalogEntry& entry : env_.availableEntries())
    if (entry.repo == configuration.identifier) return entry;
  return std::nullopt;
}

std::string SignedModelRunner::message(const char* what) const { return std::string(values_.subject) + " " + what; }

exec::TaskContext SignedModelRunner::jobContext() const {
  exec::TaskContext context = executionContext().withToken(job_.token);
  if (!env_.quarantine) return context;
  std::optional<std::string> taskID;
  if (job_.task) taskID = job_.task->id;
  return context.with(ModelStageRefusalTelemetry::Sink{
      [quarantine = env_.quarantine, taskID](const ModelStageRefusal& refusal) {
        quarantine->record(QuarantineCode::model_hash_mismatch, taskID, refusal.host, refusal.message);
      }});
}

HostCompute SignedModelRunner::host() const { return env_.host ? *env_.host : HostCompute::thisMachine(); }

const TrustedDownload& SignedModelRunner::downloader() const {
  return env_.download ? *env_.download : TrustedDownload::shared();
}

ModelCacheAccess& SignedModelRunner::cacheGate() const {
  return env_.cacheGate ? *env_.cacheGate : ModelCacheAccess::shared();
}

// ---- The one assignment

asio::awaitable<void> SignedModelRunner::doPrepare(TaskAssignment task) {
  // One instance serves one assignment: any cancel it saw refuses it.
  if (task.type != values_.workloadID || task.sealedExecution || !job_.cancelled.empty())
    throw RunnerError::executionFailed(values_.prepareRefusal);
  job_.accept(std::move(task));
  co_return;
}

asio::awaitable<void> SignedTwoRoadRunner::doPrepare(TaskAssignment task) {
  if (values_.preparesAnyTask) {
    if (cancellationRequested(task.id)) throw exec::CancellationError();
  } else if (task.type != values_.workloadID || cancellationRequested(task.id)) {
    throw RunnerError::notPrepared();
  }
  job_.accept(std::move(task));
  co_return;
}

asio::awaitable<RunnerResult> SignedTwoRoadRunner::doExecute(Progress progress) {
  co_return co_await takeRoad(heldTaskForExecution(), std::move(progress));
}

asio::awaitable<RunnerResult> SignedTwoRoadRunner::takeRoad(TaskAssignment task, Progress progress) {
  if (task.sealedExecution) co_return co_await executeSealed(std::move(task), std::move(progress));
  co_return co_await executePlain(std::move(task), std::move(progress));
}


// ---- Chat and vision-language

TaskAssignment SignedModelRunner::heldTaskForExecution() const {
  if (!job_.task) throw RunnerError::notPrepared();
  if (cancellationRequested(job_.task->id)) throw exec::CancellationError();
  if (verifiedCacheOnlyRequested(*job_.task) && !ProviderExecutionPolicy::accepts(*job_.task, env_.offering))
    throw RunnerError::executionFailed("input_rejected: invalid verified-cache-only assignment");
  return *job_.task;
}

asio::awaitable<SignedManifest::Document> SignedModelRunner::fetchDocument(TaskAssignment task,
                                                                           exec::TaskContext context,
                                                                           bool coldQualification, bool forceRefresh) {
  SignedManifest& manifest = *env_.manifest;
  if (coldQualification) co_return co_await manifest.fetchQualificationDocument(task, env_.offering, context.token());
  co_return co_await manifest.verifiedDocument(context, kManifestMaxAge, kManifestTimeout, forceRefresh);
}

asio::awaitable<SignedManifest::Document> SignedModelRunner::authorize(TaskAssignment task, bool coldQualification,
                                                                       bool sealed, Progress progress) {
  const exec::TaskContext context = jobContext();
  exec::Clock& clock = context.clock();
  progress(0.03, std::string("Fetching signed model authorization\u2026"));
  const auto start = clock.monotonicNow();
  asio::awaitable<SignedManifest::Document> fetch = fetchDocument(std::move(task), context, coldQualification, sealed);
  SignedManifest::Document document = co_await std::move(fetch);
  if (!document) throw RunnerError::modelLoadFailed(env_.manifest->unavailableMessage());
  if (!sealed)
    PhaseTelemetry::record(context, "authorization_ms", SignedModelAuthorization::millisecondsSince(clock, start));
  co_return document;
}

ModelSnapshotDescriptor SignedModelRunner::pinnedDescriptor(const SignedManifest::Document& document,
                                                            const MLXCatalogEntry& entry,
                                                            bool coldQualification) const {
  ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(document->payload, entry.id, values_.workloadID);
  if (descriptor.framework != MLXModelCatalog::frameworkLabel(values_.kind) || descriptor.repo != entry.repo ||
      descriptor.revision != entry.revision ||
      (coldQualification && !ModelDownloadAdmission::matchesQualificationPin(descriptor, entry.id)))
    throw RunnerError::modelLoadFailed("signed " + message("inventory does not match the compiled catalog pin"));
  return descriptor;
}

asio::awaitable<SignedManifest::Document> SignedModelRunner::keepFresh(SignedManifest::Document document,
                                                                       ModelSnapshotDescriptor staged,
                                                                       std::string modelID, TaskAssignment task,
                                                                       bool coldQualification) {
  const exec::TaskContext context = jobContext();
  exec::Clock& clock = context.clock();
  if (SignedModelAuthorization::isRecent(document, clock)) co_return document;
  const auto start = clock.monotonicNow();
  asio::awaitable<SignedManifest::Document> again = fetchDocument(std::move(task), context, coldQualification, true);
  SignedManifest::Document fresh = co_await std::move(again);
  if (!ModelAuthorizationSteps::stillAuthorizes(fresh, staged, modelID, values_.workloadID))
    throw RunnerError::modelLoadFailed("fresh signed " + message("authorization is unavailable or changed"));
  PhaseTelemetry::record(context, "fresh_authorization_ms", SignedModelAuthorization::millisecondsSince(clock, start));
  co_return fresh;
}

asio::awaitable<SignedManifest::Document> SignedModelRunner::authorizeAndStageSealed(TaskAssignment task,
                                                                                     MLXCatalogEntry entry,
                                                                                     double preparingAt,
                                                                                     Progress progress) {
  asio::awaitable<SignedManifest::Document> first = authorize(task, false, true, progress);
  const SignedManifest::Document document = co_await std::move(first);
  ModelSnapshotDescriptor descriptor = pinnedDescriptor(document, entry, false);
  progress(preparingAt, std::string("Preparing verified public model files\u2026"));
  asio::awaitable<SignedManifest::Document> staging =
      stageFromHubAndAuthorizeAgain(std::move(task), std::move(descriptor), std::move(entry),
                                    "fresh signed sealed " + message("authorization is unavailable or changed"));
  co_return co_await std::move(staging);
}

asio::awaitable<SignedManifest::Document> SignedModelRunner::stageFromHubAndAuthorizeAgain(
    TaskAssignment task, ModelSnapshotDescriptor descriptor, MLXCatalogEntry entry, std::string changed) {
  const exec::TaskContext context = jobContext();
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256);
  asio::awaitable<fs::path> stage =
      stageSnapshot(context, nullptr, descriptor, entry, env_.hubCacheRoot, destination, false, true);
  const fs::path staged = co_await std::move(stage);
  ModelSnapshotStager::verify(descriptor, staged);
  asio::awaitable<SignedManifest::Document> again = fetchDocument(std::move(task), context, false, true);
  SignedManifest::Document fresh = co_await std::move(again);
  if (!ModelAuthorizationSteps::stillAuthorizes(fresh, descriptor, entry.id, values_.workloadID))
    throw RunnerError::modelLoadFailed(changed);
  co_return fresh;
}

void SignedModelRunner::recordWorkerTime(exec::MonotonicTime start) const {
  PhaseTelemetry::record(jobContext(), "worker_ms",
                         SignedModelAuthorization::millisecondsSince(executionContext().clock(), start));
}

asio::awaitable<RunnerResult> SignedModelRunner::uploadSealedResult(std::string ciphertext, std::string putURL,
                                                                    RunnerResult result, Progress progress) {
  progress(0.9, std::string("Uploading sealed result\u2026"));
  asio::awaitable<std::string> upload = ArtifactUpload::upload(ciphertext, "application/octet-stream", putURL);
  result.resultURI = co_await std::move(upload);
  progress(1.0, std::nullopt);
  co_return result;
}

asio::awaitable<fs::path> SignedModelRunner::stageSnapshot(exec::TaskContext context, MLXStagingTurns* turns,
                                                           ModelSnapshotDescriptor descriptor, MLXCatalogEntry entry,
                                                           fs::path hubRoot, fs::path destination, bool qualification,
                                                           bool contentHashOnCacheHit) {
  std::optional<MLXStagingTurn> turn;
  if (turns) {
    const std::int64_t ticket = co_await turns->begin(context.token());
    turn.emplace(*turns, ticket);
  }
  std::optional<fs::path> hubSnapshot;
  if (MLXWeightsCache::isValidRepo(entry.repo))
    hubSnapshot = MLXWeightsCache::snapshotDirectory(hubRoot, entry.repo, entry.revision);
  std::error_code ignored;
  std::optional<fs::path> staged;
  if (hubSnapshot && fs::exists(fs::symlink_status(*hubSnapshot, ignored))) {
    try {
      staged = ModelSnapshotStager::stageFromLocalSnapshot(context, descriptor, *hubSnapshot, destination,
                                                           contentHashOnCacheHit, qualification);
    } catch (const exec::CancellationError&) {
      throw;
    } catch (const std::exception&) {
      // A damaged hub copy still seeds the general stage below.
    }
  } else {
    hubSnapshot.reset();
  }
  if (!staged) {
    ModelSnapshotStager::StageOptions options;
    options.localSnapshot = hubSnapshot;
    options.contentHashOnCacheHit = contentHashOnCacheHit;
    options.qualification = qualification;
    asio::awaitable<fs::path> stage = ModelSnapshotStager::stage(context, descriptor, destination, options);
    staged = co_await std::move(stage);
  }
  // The sealed path re-hashes in full right after; the plain path checks the shape.
  if (turns) ModelSnapshotStager::verifyStructure(descriptor, *staged);
  // The engine republishes its loaded models after a stage.
  ModelCacheNotice::shared().post();
  co_return *staged;
}

// ---- Embedding and rerank

asio::awaitable<SignedModelRunner::PlainJob> SignedModelRunner::preparePlainJob(
    std::function<void(const json::Json&, const TaskAssignment&)> takeInput, Progress progress) {
  if (!job_.task || cancellationRequested(job_.task->id)) throw RunnerError::notPrepared();
  job_.token = executionContext().token().child();
  PlainJob job{*job_.task, authorizedEntry(*job_.task), {}};
  asio::awaitable<json::Json> reading = readPayloadObject(job.task);
  const json::Json object = co_await std::move(reading);
  takeInput(object, job.task);
  asio::awaitable<std::string> preparing = prepareSignedModel(job.task, job.entry, progress);
  job.signedManifestJSON = co_await std::move(preparing);
  co_return job;
}

MLXCatalogEntry SignedModelRunner::authorizedEntry(const TaskAssignment& task) const {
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
  if (env_.servedIDs().count(id) == 0) throw RunnerError::modelLoadFailed(refusal);
  return *entry;
}

asio::awaitable<json::Json> SignedModelRunner::readPayloadObject(TaskAssignment task) {
  const std::string notBounded = "input_rejected: " + message("payload is not a bounded JSON object");
  const auto refuse = [&notBounded] { throw RunnerError::executionFailed(notBounded); };
  std::string bytes;
  if (task.inlineInputJSON) {
    bytes = *task.inlineInputJSON;
  } else if (task.inputURI) {
    asio::awaitable<fs::path> fetch =
        downloader().fetch(*task.inputURI, TrustedDownload::Purpose::json, task.id, job_.token);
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

asio::awaitable<std::string> SignedModelRunner::prepareSignedModel(TaskAssignment task, MLXCatalogEntry entry,
                                                                   Progress progress) {
  const exec::TaskContext context = jobContext();
  progress(0.05, "Preparing signed " + message("model\u2026"));
  asio::awaitable<SignedManifest::Document> first = fetchDocument(task, context, false, true);
  const SignedManifest::Document document = co_await std::move(first);
  if (!document) throw RunnerError::modelLoadFailed(env_.manifest->unavailableMessage());
  const ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(document->payload, entry.id, values_.workloadID);
  // The store's framework label of the catalogue kind ("MLXEmbedding", "MLXRerank").
  if (descriptor.framework != MLXModelCatalog::frameworkLabel(values_.kind) || descriptor.repo != entry.repo ||
      descriptor.revision != entry.revision)
    throw RunnerError::modelLoadFailed(message("snapshot differs from the compiled pin"));

  asio::awaitable<std::string> staging =
      stageAndAuthorizeAgain(descriptor, entry.id, message("authorization changed before execution"));
  co_return co_await std::move(staging);
}

asio::awaitable<std::string> SignedModelRunner::authorizedPinnedSnapshot(PinnedSnapshot pin, Progress progress) {
  const exec::TaskContext context = jobContext();
  progress(pin.fetchingFraction, pin.fetching);
  asio::awaitable<SignedManifest::Document> first =
      env_.manifest->verifiedDocument(context, kManifestMaxAge, kManifestTimeout, true);
  const SignedManifest::Document document = co_await std::move(first);
  if (!document) throw RunnerError::modelLoadFailed(env_.manifest->unavailableMessage());
  ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(document->payload, pin.modelID, values_.workloadID);
  if (descriptor.framework != pin.framework || descriptor.repo != pin.repo || descriptor.revision != pin.revision)
    throw RunnerError::modelLoadFailed(pin.mismatch);
  progress(pin.preparingFraction, pin.preparing);
  asio::awaitable<std::string> staging =
      stageAndAuthorizeAgain(std::move(descriptor), pin.modelID, std::move(pin.changed));
  co_return co_await std::move(staging);
}

asio::awaitable<xpc::Message> SignedModelRunner::callWithInput(std::string method, std::string requestJSON,
                                                               int fd) {
  jobToken().checkCancellation();
  xpc::Message args;
  args.blobs.emplace_back(requestJSON.begin(), requestJSON.end());
  if (fd >= 0) {
    // The connection owns its copy of the handle; ours is closed by the caller.
    args.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!args.fds.back()) throw std::system_error(errno, std::generic_category(), "input handle");
  }
  asio::awaitable<xpc::Message> sent =
      XPCRunnerConnection::call(env_.connect, job_.connection, std::move(method), std::move(args), jobToken());
  co_return co_await std::move(sent);
}

TaskAssignment SignedModelRunner::heldPinnedTask(std::string_view modelID, std::string_view unknownModel) {
  // A cancelled runner is not prepared any more.
  if (!job_.task || cancellationRequested(job_.task->id)) throw RunnerError::notPrepared();
  job_.token = executionContext().token().child();
  TaskAssignment task = *job_.task;
  if (task.requirements.modelId && *task.requirements.modelId != modelID)
    throw RunnerError::executionFailed(std::string(unknownModel) + " '" + *task.requirements.modelId +
                                       "' \u2014 available: " + std::string(modelID));
  return task;
}

void SignedModelRunner::checkNotCancelled() const {
  if (job_.heldTaskCancelled()) throw exec::CancellationError();
  executionContext().checkCancellation();
}

asio::awaitable<MediaRunnerIO::Delivery> SignedModelRunner::deliverOutputFile(
    posix::UniqueFd output, std::int64_t bytes, std::optional<std::string> sha256, OutputFile file,
    TaskAssignment task, std::function<void()> malformed, Progress progress) {
  if (XPCRunnerFrame::fileSize(output.get(), std::numeric_limits<std::int64_t>::max()) != bytes) malformed();
  const fs::path scratch = TaskScratch::dir(task.id, TaskScratch::rootDir());
  files::RemoveOnExit copy{scratch / (file.prefix + Uuid::random().uppercase() + file.extension)};
  XPCRunnerFrame::copyOutput(output.get(), copy.path(), bytes, malformed);
  if (sha256 && MediaRunnerIO::sha256(copy.path()) != *sha256) malformed();
  if (job_.heldTaskCancelled()) throw exec::CancellationError();

  progress(file.uploadingFraction, file.uploading);
  asio::awaitable<MediaRunnerIO::Delivery> delivering =
      MediaRunnerIO::deliverFile(copy.path(), file.contentType, std::move(task), scratch);
  co_return co_await std::move(delivering);
}

asio::awaitable<std::string> SignedModelRunner::stageAndAuthorizeAgain(ModelSnapshotDescriptor descriptor,
                                                                       std::string modelID, std::string changed) {
  asio::awaitable<std::string> staging = ModelAuthorizationSteps::stageAndAuthorizeAgain(
      jobContext(), env_.manifest, std::move(descriptor), std::move(modelID), values_.workloadID, std::move(changed));
  co_return co_await std::move(staging);
}

asio::awaitable<std::string> SignedModelRunner::sendPlainRequest(std::string method, std::string requestJSON,
                                                                 std::function<void()> malformed, Progress progress) {
  if (job_.heldTaskCancelled()) throw exec::CancellationError();
  executionContext().checkCancellation();
  progress(0.2, "Running isolated " + message("worker\u2026"));
  asio::awaitable<std::optional<std::string>> sending =
      XPCRunnerConnection::request(env_.connect, std::move(method), std::move(requestJSON), job_.token, job_.connection);
  std::optional<std::string> reply = co_await std::move(sending);
  if (!reply || reply->empty()) malformed();
  co_return std::move(*reply);
}

RunnerResult SignedModelRunner::completed(const TaskAssignment& task, const result_document::MeteredResult& reply,
                                          std::map<std::string, double> metering, const Progress& progress) const {
  if (job_.heldTaskCancelled()) throw exec::CancellationError();
  MLXChatRunnerSupport::recordResidency(jobContext(), reply.residentHit.value_or(false), task.residentIdleSeconds);
  progress(1.0, std::nullopt);
  metering["tokens_in"] = static_cast<double>(reply.tokenCount);
  return RunnerResult::inlineResult(task.id, reply.durationSeconds, reply.engineUsed, reply.inlineResultJSON,
                                    std::move(metering));
}

namespace SignedModelAuthorization {

std::int64_t millisecondsSince(const exec::Clock& clock, exec::MonotonicTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start).count();
}

bool isRecent(const SignedManifest::Document& document, const exec::Clock& clock) {
  return document && document->isRecent(clock.bootNow(), clock.wallNow());
}

}  // namespace SignedModelAuthorization
}  // namespace tolvane
