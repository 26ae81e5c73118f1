/*
 * Runs a vision-language job along one of two roads, which part after doExecute has taken the held
 * task. Both choose a catalogue entry, check the hardware, obtain the signed model manifest and
 * files, and hand the worker an open input file beside an encoded request. The plain road reads
 * prompt and image on the host and returns the decoded answer. The sealed road handles input and
 * output as ciphertext and uploads the output once its reply has passed the checks.
 */
#include "app/Runners/xpc_mlx_vlm_runner.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/vision_language_contract.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_download_admission.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Models/served_catalog_store.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/mlx_vlm_runner_rules.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/vision_runner_io.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Runners/xpc_runner_frame.h"
#include "app/Security/phase_telemetry.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Fills the prompt that a configuration needs when entryFor looks up a model. The text a plain job
// really uses comes from promptOf.
constexpr char kDefaultPrompt[] = "Describe the image in English";

using SignedModelAuthorization::millisecondsSince;

// Must not return: it is the failure callback for decoding replies, and the plain road reads the
// first blob right after calling it for an empty reply.
[[noreturn]] void malformedResponse() { contracts::raise(XPCMLXVLMContractError::malformedResponse); }

}  // namespace

bool XPCMLXVLMRunner::canRun(const CapabilityProfile& profile) {
  return vlm_runner::canRun(profile, ServedCatalogStore::shared().verified(ServedCatalogStore::Family::mlxVLM));
}

void XPCMLXVLMRunner::requireModelHardware(const MLXCatalogEntry& entry, bool requireFullProfile) const {
  const HostCompute machine = host();
  // Unless the full profile is required, ten or more admission cores are enough and the profile is
  // not consulted. With nine or fewer, the model's profile decides from memory and cores, and its
  // reason becomes the error.
  if (!requireFullProfile && machine.admissionCores() > 9) return;
  const ModelResourceProfile profile = ModelDownloadAdmission::profile(entry, false);
  if (const auto reason = profile.hardwareBlockReason(machine.memoryBytes, machine.admissionCores()))
    throw ModelResourceProfile::AdmissionError(*reason);
}

// The result is empty when no catalogue entry fits, so callers must test it before use. They also
// check the kind and whether the entry is served, which this lookup leaves to them.
std::optional<MLXCatalogEntry> XPCMLXVLMRunner::entryFor(const std::optional<std::string>& requested,
                                                         const std::optional<std::string>& hint) const {
  return catalogEntry(env_.configuration(requested, hint, kDefaultPrompt));
}

asio::awaitable<RunnerResult> XPCMLXVLMRunner::doExecute(Progress progress) {
  // The staging check comes before the task is moved into a road, so neither road has to repeat
  // it.
  TaskAssignment task = heldTaskForExecution();
  // Both roads refuse a staging benchmark's assignment.
  if (task.requirements.stagingMLXBenchmarkDeviceID)
    throw RunnerError::modelLoadFailed("invalid staging benchmark assignment");
  co_return co_await takeRoad(std::move(task), std::move(progress));
}

asio::awaitable<RunnerResult> XPCMLXVLMRunner::executePlain(TaskAssignment task, Progress progress) {
  const bool verifiedCacheOnlyRequested = SignedModelRunner::verifiedCacheOnlyRequested(task);
  const bool coldQualification = SignedModelRunner::coldQualification(task);
  const exec::TaskContext context = jobContext();
  exec::Clock& clock = context.clock();
  // Either the task or the environment can ask for the verified cache. The two are kept apart
  // because they lead to different staging modes and only the task's own flag demands the full
  // hardware profile; this combined value just decides whether a failed worker leads to a re-hash.
  const bool verifiedCacheMode = verifiedCacheOnlyRequested || env_.verifiedCacheOnly;
  const json::Json payload = vlm_runner::taskPayload(task.inlineInputJSON);
  const std::string prompt = vlm_runner::promptOf(payload);

  std::optional<MLXCatalogEntry> entry;
  if (!coldQualification) {
    // The payload's model name is only a hint beside the assignment's model id, and one that is
    // not text is ignored.
    std::optional<std::string> hint;
    if (const auto model = payload.find("model"); model != payload.end() && model->is_string())
      hint = model->get<std::string>();
    entry = entryFor(task.requirements.modelId, hint);
    // The empty test must stay first, since the other conditions read the entry.
    if (!entry || entry->kind != MLXModelKind::vlm || env_.servedIDs().count(entry->id) == 0)
      throw RunnerError::modelLoadFailed("requested MLX VLM lacks a signed executable snapshot");
    requireModelHardware(*entry, verifiedCacheOnlyRequested);
  } else {
    // Qualification may run any vision-language row of the build's catalogue,
    // offered or not; its manifest admits it by hardware.
    for (const MLXCatalogEntry& row : MLXModelCatalog::entries())
      if (task.requirements.modelId && row.id == *task.requirements.modelId && row.kind == MLXModelKind::vlm)
        entry = row;
    // A task without a model id matches no row and ends here too, so the entry is set on both
    // branches from this point on.
    if (!entry) throw RunnerError::modelLoadFailed("requested MLX VLM lacks a signed executable snapshot");
  }

  asio::awaitable<SignedManifest::Document> first = authorize(task, coldQualification, false, progress);
  SignedManifest::Document document = co_await std::move(first);
  const ModelSnapshotDescriptor descriptor = pinnedDescriptor(document, *entry, coldQualification);

  progress(0.07, std::string("Preparing verified public model files\u2026"));
  const auto stageStart = clock.monotonicNow();
  // The path depends only on the framework and the tree hash, so jobs that need the same model
  // tree share one destination.
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256);
  fs::path staged = destination;
  // The two cached modes work with what already lies at the destination and leave the staged path
  // unchanged. Only seeding may put the snapshot elsewhere, so later steps must use staged and not
  // destination.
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
      asio::awaitable<fs::path> stage = stageSnapshot(
          context, nullptr, descriptor, *entry, env_.hubCacheRoot, destination, coldQualification, false);
      staged = co_await std::move(stage);
      break;
    }
  }
  // Runs for all three modes, on the very path the job goes on with; the recorded stage time
  // includes it.
  ModelSnapshotStager::verifyStructure(descriptor, staged);
  PhaseTelemetry::record(context, "stage_ms", millisecondsSince(clock, stageStart));

  // Staging can take long, so the authorization is kept fresh after it. The request below must use
  // the envelope of the document returned here, not of the first one.
  asio::awaitable<SignedManifest::Document> again = keepFresh(document, descriptor, entry->id, task, coldQualification);
  document = co_await std::move(again);

  progress(0.12, std::string("Preparing bounded image input\u2026"));
  // Input is collected only once the model is ready, so a job that fails on its model fetches no
  // image.
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> collect =
      VisionRunnerIO::resolveInputBlobs(task, downloader(), jobToken(), env_.quarantine);
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(collect);
  const std::vector<std::uint8_t> encoded = vlm_runner::boundedInput(blobs);
  // The request carries the prompt and controls but not the image, which reaches the worker
  // through the open file.
  const XPCMLXVLMRequest request =
      vlm_runner::makeRequest(task.id, entry->id, document->signedEnvelopeJSON, prompt,
                              vlm_runner::readControls(payload), task.residentIdleSeconds);
  // The temporary file is removed however the function ends, by an exception too. The descriptor
  // is declared after it and so closes first. Both must outlive the worker call, which is given
  // only the raw descriptor number.
  files::RemoveOnExit input{vlm_runner::writeBoundedInput(encoded, env_.temporaryDirectory)};
  const posix::UniqueFd inputFd = openForReading(input.path());

  progress(0.18, std::string("Starting isolated no-network MLX VLM worker\u2026"));
  // A failed worker may have met damaged model files: re-hash the shared
  // snapshot and drop it when it no longer matches (under the removal lease,
  // so a snapshot another job is using stays). The verified cache is never
  // touched from here.
  const auto rehashModel = [&] {
    if (verifiedCacheMode) return;
    // An error while re-hashing is dropped so that it cannot take the place of the worker's own
    // failure.
    try {
      ModelSnapshotStager::discardIfDamaged(context, descriptor, staged, cacheGate());
    } catch (const std::exception&) {
    }
  };
  asio::awaitable<xpc::Message> sent =
      callWithInput(std::string(job_kinds::kVisionLanguage.plain), request.encode(), inputFd.get());
  // rehashModel holds references to locals of this function, so the timed call has to be awaited
  // here and not handed on.
  asio::awaitable<xpc::Message> working = timedWorker(std::move(sent), rehashModel);
  xpc::Message reply = co_await std::move(working);

  if (reply.blobs.empty()) malformedResponse();
  const auto response =
      decodedText<XPCMLXVLMResponse>(std::string(reply.blobs[0].begin(), reply.blobs[0].end()), malformedResponse);
  RunnerResult result = vlm_runner::plainResult(response, task.id, entry->id);
  // A reply that does not say whether the model was resident is recorded as a miss.
  MLXChatRunnerSupport::recordResidency(context, response.residentHit.value_or(false), task.residentIdleSeconds);
  // Completion is reported only after the reply has been decoded and the result built, so a
  // malformed reply never shows as finished.
  progress(1.0, std::nullopt);
  co_return result;
}

asio::awaitable<RunnerResult> XPCMLXVLMRunner::executeSealed(TaskAssignment task, Progress progress) {
  // The task must have its sealed part set. The reference stays valid across every co_await
  // because the task is a by-value parameter kept in the coroutine's frame.
  const SealedExecutionAssignment& sealed = *task.sealedExecution;
  // Any plain input or result field refuses the task, so a sealed job can neither read open input
  // nor be told to put its result anywhere but the sealed output URL.
  if (task.type != kWorkloadID || task.inputURI || task.inlineInputJSON || task.resultPutURL ||
      task.resultPutPrefixURL || !task.requirements.modelId || sealed.signedManifestJSON.empty() ||
      sealed.inputURI.empty() || sealed.outputPutURL.empty())
    throw RunnerError::executionFailed("Malformed sealed MLX VLM assignment");

  // The sealed path names its model exactly: no alias, no other letter case.
  const std::optional<MLXCatalogEntry> entry = entryFor(task.requirements.modelId, std::nullopt);
  if (!entry || entry->id != *task.requirements.modelId || entry->kind != MLXModelKind::vlm ||
      env_.servedIDs().count(entry->id) == 0)
    throw RunnerError::modelLoadFailed("requested sealed MLX VLM lacks a signed executable snapshot");
  // The full profile is not demanded here, so ten or more admission cores suffice.
  requireModelHardware(*entry, false);

  asio::awaitable<SignedManifest::Document> staging = authorizeAndStageSealed(task, *entry, 0.07, progress);
  const SignedManifest::Document fresh = co_await std::move(staging);
  vlm_runner::checkSealedManifestSize(sealed.signedManifestJSON);

  progress(0.12, std::string("Fetching sealed vision input\u2026"));
  asio::awaitable<fs::path> fetch =
      downloader().fetch(sealed.inputURI, TrustedDownloadPurpose::sealedFileCiphertext, task.id, jobToken());
  // A named local, not a braced temporary around the co_await (GCC 12 destroys that twice).
  fs::path downloaded = co_await std::move(fetch);
  files::RemoveOnExit input{std::move(downloaded)};
  const posix::UniqueFd inputFd = openForReading(input.path());
  // The size is read from the open descriptor, not the path, so the file measured is the one the
  // worker receives.
  vlm_runner::checkSealedInputSize(vlm_runner::fileSize(inputFd.get()));

  // Two manifests travel together: the one that came with the sealed assignment, passed on
  // unchanged, and the fresh one that authorizes the model.
  SealedXPCMLXVLMRequest request;
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.signedModelManifestJSON = fresh->signedEnvelopeJSON;
  progress(0.18, std::string("Starting sealed no-network MLX VLM worker\u2026"));
  // Unlike the plain road, this call is awaited directly, with no re-hash of the model attached.
  asio::awaitable<xpc::Message> sent =
      callWithInput(std::string(job_kinds::kVisionLanguage.sealed), request.encode(), inputFd.get());
  xpc::Message reply = co_await std::move(sent);
  // The largest possible limit is passed, which leaves the output's size to checkedSealedOutput.
  const auto [response, output] = decodeFileReply<SealedXPCMLXVLMResponse>(
      reply, std::numeric_limits<std::size_t>::max(), malformedResponse);
  // Every check, the output's size against its descriptor included, comes
  // before a byte is uploaded.
  const std::string ciphertext = vlm_runner::checkedSealedOutput(response, task.id, output.get());

  // The ciphertext is a local, so the upload is awaited in this function while it still exists.
  asio::awaitable<RunnerResult> upload = uploadSealedResult(ciphertext, sealed.outputPutURL,
                                                            vlm_runner::sealedResult(response, task.id, {}), progress);
  co_return co_await std::move(upload);
}

}  // namespace tolvane
