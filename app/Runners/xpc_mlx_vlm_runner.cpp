#include "app/Runners/xpc_mlx_vlm_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/vision_language_contract.h"
#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_download_admission.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Models/phase_telemetry.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/mlx_vlm_runner_rules.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/vision_runner_io.h"
#include "app/Runners/xpc_mlx_llm_runner.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Security/served_catalog_store.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr char kPlainMethod[] = "executeMLXVLM:input:reply:";
constexpr char kSealedMethod[] = "executeSealedMLXVLM:ciphertext:reply:";
constexpr char kFramework[] = "MLXVLM";
constexpr char kDefaultPrompt[] = "Describe the image in English";

using MLXRunnerAuthorization::millisecondsSince;

[[noreturn]] void malformedResponse() { contracts::raise(XPCMLXVLMContractError::malformedResponse); }

// A file the runner made or fetched, removed on every way out; errors ignored.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
  }
};

posix::UniqueFd openForReading(const fs::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.filename().string());
  return fd;
}

}  // namespace

XPCMLXVLMRunner::XPCMLXVLMRunner(asio::any_io_executor executor, MLXVLMRunnerEnvironment environment)
    : MLXServiceRunner(std::move(executor)), env_(std::move(environment)) {
  env_.fillDefaults(MLXModelKind::vlm);
  if (!env_.servedVLMIDs)
    env_.servedVLMIDs = [] {
      const auto ids = ServedCatalogStore::shared().verified(ServedCatalogStore::Family::mlxVLM);
      return std::set<std::string>(ids.begin(), ids.end());
    };
  if (env_.temporaryDirectory.empty()) env_.temporaryDirectory = fs::temp_directory_path();
}

bool XPCMLXVLMRunner::canRun(const CapabilityProfile& profile) {
  return vlm_runner::canRun(profile, ServedCatalogStore::shared().verified(ServedCatalogStore::Family::mlxVLM));
}

HostCompute XPCMLXVLMRunner::host() const { return env_.host ? *env_.host : HostCompute::thisMachine(); }

const TrustedDownload& XPCMLXVLMRunner::downloader() const {
  return env_.download ? *env_.download : TrustedDownload::shared();
}

asio::awaitable<void> XPCMLXVLMRunner::doPrepare(TaskAssignment task) {
  if (task.type != kWorkloadID || cancellationRequested_.count(task.id) != 0) throw RunnerError::notPrepared();
  accept(std::move(task));
  co_return;
}

void XPCMLXVLMRunner::requireModelHardware(const MLXCatalogEntry& entry, bool requireFullProfile) const {
  const HostCompute machine = host();
  if (!requireFullProfile && machine.admissionCores() > 9) return;
  const ModelResourceProfile profile = ModelDownloadAdmission::profile(entry, false);
  if (const auto reason = profile.hardwareBlockReason(machine.memoryBytes, machine.admissionCores()))
    throw ModelResourceProfile::AdmissionError(*reason);
}

std::optional<MLXCatalogEntry> XPCMLXVLMRunner::entryFor(const std::optional<std::string>& requested,
                                                         const std::optional<std::string>& hint) const {
  const MLXModelConfiguration configuration = env_.configuration(requested, hint, kDefaultPrompt);
  for (const MLXCatalogEntry& entry : env_.availableEntries())
    if (entry.repo == configuration.identifier) return entry;
  return std::nullopt;
}

asio::awaitable<RunnerResult> XPCMLXVLMRunner::doExecute(Progress progress) {
  if (!task_) throw RunnerError::notPrepared();
  if (cancellationRequested_.count(task_->id) != 0) throw exec::CancellationError();
  const TaskAssignment task = *task_;
  const bool coldQualification = MLXRunnerAuthorization::coldQualification(task);
  const bool verifiedCacheOnlyRequested = MLXRunnerAuthorization::verifiedCacheOnlyRequested(task);
  if (verifiedCacheOnlyRequested && !ProviderExecutionPolicy::accepts(task, env_.offering))
    throw RunnerError::executionFailed("input_rejected: invalid verified-cache-only assignment");
  if (task.requirements.stagingMLXBenchmarkDeviceID)
    throw RunnerError::modelLoadFailed("invalid staging benchmark assignment");
  if (task.sealedExecution) co_return co_await executeSealed(task, std::move(progress));
  co_return co_await executePlain(task, verifiedCacheOnlyRequested, coldQualification, std::move(progress));
}

asio::awaitable<RunnerResult> XPCMLXVLMRunner::executePlain(TaskAssignment task, bool verifiedCacheOnlyRequested,
                                                            bool coldQualification, Progress progress) {
  const exec::TaskContext context = jobContext();
  exec::Clock& clock = context.clock();
  SignedManifest& manifest = *env_.manifest;
  const bool verifiedCacheMode = verifiedCacheOnlyRequested || env_.verifiedCacheOnly;
  const json::Json payload = vlm_runner::taskPayload(task.inlineInputJSON);
  const std::string prompt = vlm_runner::promptOf(payload);

  std::optional<MLXCatalogEntry> entry;
  if (!coldQualification) {
    std::optional<std::string> hint;
    if (const auto model = payload.find("model"); model != payload.end() && model->is_string())
      hint = model->get<std::string>();
    entry = entryFor(task.requirements.modelId, hint);
    if (!entry || entry->kind != MLXModelKind::vlm || env_.servedVLMIDs().count(entry->id) == 0)
      throw RunnerError::modelLoadFailed("requested MLX VLM lacks a signed executable snapshot");
    requireModelHardware(*entry, verifiedCacheOnlyRequested);
  } else {
    // Qualification may run any vision-language row of the build's catalogue,
    // offered or not; its manifest admits it by hardware.
    for (const MLXCatalogEntry& row : MLXModelCatalog::entries())
      if (task.requirements.modelId && row.id == *task.requirements.modelId && row.kind == MLXModelKind::vlm)
        entry = row;
    if (!entry) throw RunnerError::modelLoadFailed("requested MLX VLM lacks a signed executable snapshot");
  }

  progress(0.03, std::string("Fetching signed model authorization\u2026"));
  const auto authorizationStart = clock.monotonicNow();
  asio::awaitable<SignedManifest::Document> first =
      MLXRunnerAuthorization::document(manifest, env_.offering, task, context, coldQualification, false);
  SignedManifest::Document document = co_await std::move(first);
  if (!document) throw RunnerError::modelLoadFailed(manifest.unavailableMessage());
  PhaseTelemetry::record(context, "authorization_ms", millisecondsSince(clock, authorizationStart));

  const ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(document->payload, entry->id, kWorkloadID);
  if (descriptor.framework != kFramework || descriptor.repo != entry->repo || descriptor.revision != entry->revision ||
      (coldQualification && !ModelDownloadAdmission::matchesQualificationPin(descriptor, entry->id)))
    throw RunnerError::modelLoadFailed("signed MLX VLM inventory does not match the compiled catalog pin");

  progress(0.07, std::string("Preparing verified public model files\u2026"));
  const auto stageStart = clock.monotonicNow();
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256);
  fs::path staged = destination;
  switch (vlm_runner::stagingMode(verifiedCacheOnlyRequested, env_.verifiedCacheOnly)) {
    case vlm_runner::StagingMode::requireCached:
      ModelSnapshotStager::requireCachedSnapshot(context, descriptor, destination);
      ModelStageTelemetry::emit(context, descriptor, "verified_cache", stageStart);
      break;
    case vlm_runner::StagingMode::verifyCached:
      ModelSnapshotStager::verify(descriptor, destination);
      ModelStageTelemetry::emit(context, descriptor, "verified_cache", stageStart);
      break;
    case vlm_runner::StagingMode::seed: {
      // No staging turn: one vision-language stage never waits behind chat.
      asio::awaitable<fs::path> stage = XPCMLXLLMRunner::stageSnapshot(
          context, nullptr, descriptor, *entry, env_.hubCacheRoot, destination, coldQualification, false);
      staged = co_await std::move(stage);
      break;
    }
  }
  ModelSnapshotStager::verifyStructure(descriptor, staged);
  PhaseTelemetry::record(context, "stage_ms", millisecondsSince(clock, stageStart));

  if (!MLXRunnerAuthorization::isRecent(document, clock)) {
    const auto freshStart = clock.monotonicNow();
    asio::awaitable<SignedManifest::Document> again =
        MLXRunnerAuthorization::document(manifest, env_.offering, task, context, coldQualification, true);
    SignedManifest::Document fresh = co_await std::move(again);
    if (!MLXRunnerAuthorization::stillAuthorizes(fresh, descriptor, entry->id, kWorkloadID))
      throw RunnerError::modelLoadFailed("fresh signed MLX VLM authorization is unavailable or changed");
    PhaseTelemetry::record(context, "fresh_authorization_ms", millisecondsSince(clock, freshStart));
    document = fresh;
  }

  progress(0.12, std::string("Preparing bounded image input\u2026"));
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> collect =
      VisionRunnerIO::resolveInputBlobs(task, downloader(), cancel_);
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(collect);
  const std::vector<std::uint8_t> encoded = vlm_runner::boundedInput(blobs);
  const XPCMLXVLMRequest request =
      vlm_runner::makeRequest(task.id, entry->id, document->signedEnvelopeJSON, prompt,
                              vlm_runner::readControls(payload), task.residentIdleSeconds);
  RemoveOnExit input{vlm_runner::writeBoundedInput(encoded, env_.temporaryDirectory)};
  const posix::UniqueFd inputFd = openForReading(input.path);

  progress(0.18, std::string("Starting isolated no-network MLX VLM worker\u2026"));
  const auto workerStart = clock.monotonicNow();
  xpc::Message reply;
  std::exception_ptr failure;
  try {
    asio::awaitable<xpc::Message> sent = call(kPlainMethod, request.encode(), inputFd.get());
    reply = co_await std::move(sent);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed worker may have met damaged model files: re-hash the shared
    // snapshot and drop it when it no longer matches (under the removal
    // lease, so a snapshot another job is using stays). The verified cache
    // is never touched from here.
    if (!verifiedCacheMode) {
      ModelCacheAccess& gate = env_.cacheGate ? *env_.cacheGate : ModelCacheAccess::shared();
      try {
        ModelSnapshotStager::discardIfDamaged(context, descriptor, staged, gate);
      } catch (const std::exception&) {
      }
    }
    std::rethrow_exception(failure);
  }
  PhaseTelemetry::record(context, "worker_ms", millisecondsSince(clock, workerStart));

  XPCMLXVLMResponse response;
  try {
    if (reply.blobs.empty()) malformedResponse();
    response = XPCMLXVLMResponse::fromJson(json::parse(std::string(reply.blobs[0].begin(), reply.blobs[0].end())));
  } catch (const std::exception&) {
    malformedResponse();
  }
  RunnerResult result = vlm_runner::plainResult(response, task.id, entry->id);
  MLXChatRunnerSupport::recordResidency(context, response.residentHit.value_or(false), task.residentIdleSeconds);
  progress(1.0, std::nullopt);
  co_return result;
}

asio::awaitable<xpc::Message> XPCMLXVLMRunner::call(std::string method, std::string requestJSON, int fd) {
  cancel_.checkCancellation();
  xpc::Message args;
  args.blobs.emplace_back(requestJSON.begin(), requestJSON.end());
  // The connection owns its copy of the handle; ours is closed by the caller.
  args.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!args.fds.back()) throw std::system_error(errno, std::generic_category(), "input handle");
  asio::awaitable<xpc::Message> sent =
      XPCRunnerConnection::call(env_.connect, connection_, std::move(method), std::move(args), cancel_);
  co_return co_await std::move(sent);
}

asio::awaitable<RunnerResult> XPCMLXVLMRunner::executeSealed(TaskAssignment task, Progress progress) {
  const exec::TaskContext context = jobContext();
  SignedManifest& manifest = *env_.manifest;
  const SealedExecutionAssignment& sealed = *task.sealedExecution;
  if (task.type != kWorkloadID || task.inputURI || task.inlineInputJSON || task.resultPutURL ||
      task.resultPutPrefixURL || !task.requirements.modelId || sealed.signedManifestJSON.empty() ||
      sealed.inputURI.empty() || sealed.outputPutURL.empty())
    throw RunnerError::executionFailed("Malformed sealed MLX VLM assignment");

  // The sealed path names its model exactly: no alias, no other letter case.
  const std::optional<MLXCatalogEntry> entry = entryFor(task.requirements.modelId, std::nullopt);
  if (!entry || entry->id != *task.requirements.modelId || entry->kind != MLXModelKind::vlm ||
      env_.servedVLMIDs().count(entry->id) == 0)
    throw RunnerError::modelLoadFailed("requested sealed MLX VLM lacks a signed executable snapshot");
  requireModelHardware(*entry, false);

  progress(0.03, std::string("Fetching signed model authorization\u2026"));
  const SignedManifest::Document document =
      co_await MLXRunnerAuthorization::document(manifest, env_.offering, task, context, false, true);
  if (!document) throw RunnerError::modelLoadFailed(manifest.unavailableMessage());
  const ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(document->payload, entry->id, kWorkloadID);
  if (descriptor.framework != kFramework || descriptor.repo != entry->repo || descriptor.revision != entry->revision)
    throw RunnerError::modelLoadFailed("signed MLX VLM inventory does not match the compiled catalog pin");

  progress(0.07, std::string("Preparing verified public model files\u2026"));
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256);
  asio::awaitable<fs::path> stage =
      XPCMLXLLMRunner::stageSnapshot(context, nullptr, descriptor, *entry, env_.hubCacheRoot, destination, false, true);
  const fs::path staged = co_await std::move(stage);
  ModelSnapshotStager::verify(descriptor, staged);

  const SignedManifest::Document fresh =
      co_await MLXRunnerAuthorization::document(manifest, env_.offering, task, context, false, true);
  if (!MLXRunnerAuthorization::stillAuthorizes(fresh, descriptor, entry->id, kWorkloadID))
    throw RunnerError::modelLoadFailed("fresh signed sealed MLX VLM authorization is unavailable or changed");
  vlm_runner::checkSealedManifestSize(sealed.signedManifestJSON);

  progress(0.12, std::string("Fetching sealed vision input\u2026"));
  asio::awaitable<fs::path> fetch =
      downloader().fetch(sealed.inputURI, TrustedDownloadPurpose::sealedFileCiphertext, task.id, cancel_);
  // A named local, not a braced temporary around the co_await (GCC 12 destroys that twice).
  fs::path downloaded = co_await std::move(fetch);
  RemoveOnExit input{std::move(downloaded)};
  const posix::UniqueFd inputFd = openForReading(input.path);
  vlm_runner::checkSealedInputSize(vlm_runner::fileSize(inputFd.get()));

  SealedXPCMLXVLMRequest request;
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.signedModelManifestJSON = fresh->signedEnvelopeJSON;
  progress(0.18, std::string("Starting sealed no-network MLX VLM worker\u2026"));
  asio::awaitable<xpc::Message> sent = call(kSealedMethod, request.encode(), inputFd.get());
  xpc::Message reply = co_await std::move(sent);
  if (reply.blobs.empty() || reply.fds.empty() || !reply.fds[0]) malformedResponse();
  const posix::UniqueFd output = std::move(reply.fds[0]);
  SealedXPCMLXVLMResponse response;
  try {
    response = SealedXPCMLXVLMResponse::fromJson(
        json::parse(std::string(reply.blobs[0].begin(), reply.blobs[0].end())));
  } catch (const std::exception&) {
    malformedResponse();
  }
  // Every check, the output's size against its descriptor included, comes
  // before a byte is uploaded.
  const std::string ciphertext = vlm_runner::checkedSealedOutput(response, task.id, output.get());

  progress(0.9, std::string("Uploading sealed result\u2026"));
  asio::awaitable<std::string> upload =
      ArtifactUpload::upload(ciphertext, "application/octet-stream", sealed.outputPutURL);
  std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);
  co_return vlm_runner::sealedResult(response, task.id, std::move(uri));
}

}  // namespace tolvane
