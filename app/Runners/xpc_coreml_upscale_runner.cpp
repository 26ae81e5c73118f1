/*
 * Authorises one pinned weights file and hands it to the compute service together with the image
 * input, on a plain or a sealed road. Both roads begin with authorize(), which yields the weights
 * path and the envelope of a manifest obtained after the weights were verified. They then prepare
 * the input, open both files and send them through call(). The reply is checked against the task
 * and the model before a result is built. The pin comes from build macros unless a process-wide
 * override, guarded by a mutex, is set.
 */
#include "app/Runners/xpc_coreml_upscale_runner.h"

#include <cmath>
#include <map>
#include <mutex>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Models/model_manager.h"
#include "app/Networking/artifact_upload.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_result.h"
#include "app/Runners/vision_runner_io.h"
#include "app/Runners/xpc_image_runners.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Error = XPCCoreMLUpscaleContractError;
using SealedError = SealedXPCModelVisionContractError;

// A function-local static is built on first use, so the lock works even when called during another
// file's static initialisation.
std::mutex& pinLock() {
  static std::mutex lock;
  return lock;
}
// Returns a reference to shared state, so hold pinLock() for as long as it is read or written. An
// empty value means that no override is set.
std::optional<UpscaleModelPin>& pinOverride() {
  static std::optional<UpscaleModelPin> pin;
  return pin;
}

// The size is left out on purpose of the comparison: authorize() tests it against the pin right
// beside its call.
bool matches(const VerifiedModelArtifactDescriptor& a, const VerifiedModelArtifactDescriptor& b) {
  return a.modelID == b.modelID && a.workloadID == b.workloadID && a.url == b.url && a.sha256 == b.sha256;
}

}  // namespace

std::optional<UpscaleModelPin> UpscaleModelPin::compiled() {
  {
    // The returned copy is made before the guard is released, so a concurrent change of the
    // override cannot tear it.
    const std::lock_guard guard(pinLock());
    if (pinOverride()) return pinOverride();
  }
#if defined(TOLVANE_UPSCALE_PIN_URL) && defined(TOLVANE_UPSCALE_PIN_SHA256) && defined(TOLVANE_UPSCALE_PIN_SIZE)
  // Defining all three macros is not enough: an empty URL still means that the build has no pin.
  if (std::string(TOLVANE_UPSCALE_PIN_URL).empty()) return std::nullopt;
  return UpscaleModelPin{TOLVANE_UPSCALE_PIN_URL, TOLVANE_UPSCALE_PIN_SHA256, TOLVANE_UPSCALE_PIN_SIZE};
#else
  return std::nullopt;
#endif
}

#if TOLVANE_TESTING
void UpscaleModelPin::setTestingOverride(std::optional<UpscaleModelPin> pin) {
  // Passing nullopt clears the override, and compiled() goes back to the macros.
  const std::lock_guard guard(pinLock());
  pinOverride() = std::move(pin);
}
#endif

XPCCoreMLUpscaleRunner::XPCCoreMLUpscaleRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment,
                                               UpscaleModelPin pin, std::shared_ptr<ModelManager> models)
    : KindRunner(executor, std::move(environment), EngineClass::gpu, kWorkloadID),
      pin_(std::move(pin)),
      models_(std::move(models)) {
  // From here on models_ is non-null, which authorize() relies on when it dereferences it without
  // a test.
  if (!models_) models_ = std::make_shared<ModelManager>(executor, ModelManager::defaultOptions());
}


// Runs in a strict order: manifest, pin, weights, verification, then the manifest once more. A
// failure at any step ends the job by an exception, before any input is fetched. `sealed` changes
// only the wording of the last error.
asio::awaitable<XPCCoreMLUpscaleRunner::Authorized> XPCCoreMLUpscaleRunner::authorize(bool sealed, Progress progress) {
  const exec::TaskContext context = jobContext();
  progress(0.03, std::string("Fetching signed model authorization\u2026"));
  asio::awaitable<SignedManifest::Document> first = env_.manifest->verifiedDocument(
      context, ModelAuthorizationSteps::kManifestMaxAge, ModelAuthorizationSteps::kManifestTimeout, true);
  const SignedManifest::Document document = co_await std::move(first);
  if (!document) throw RunnerError::modelLoadFailed(env_.manifest->unavailableMessage());
  const VerifiedModelArtifactDescriptor descriptor =
      VerifiedModelStore::artifactDescriptor(document->payload, kModelID, kWorkloadID);
  // URL, hash and size must all equal the pin; a size off by one byte is refused. Testing this
  // before ensure() keeps a mismatched manifest from starting any work on the weights.
  if (descriptor.url != pin_.url || descriptor.sha256 != pin_.sha256 || descriptor.sizeBytes != pin_.sizeBytes)
    throw RunnerError::modelLoadFailed("signed upscale artifact does not match the compiled model pin");

  progress(0.07, std::string("warming: Preparing verified upscale weights (first load downloads ~33 MB)\u2026"));
  fs::path weights;
  {
    // The use is held only for the cache check.
    asio::awaitable<ModelManager::Lent> lending = models_->ensure(ManagedModel::realEsrganX4);
    const ModelManager::Lent lent = co_await std::move(lending);
    weights = lent.path;
  }
  // The cache may hand back a directory or the file itself; "/cache/x" as a directory becomes
  // "/cache/x/model.safetensors".
  if (fs::is_directory(weights)) weights /= "model.safetensors";
  // No result is returned to test, so a mismatch can stop the job only by an exception.
  VerifiedModelStore::verifyArtifact(descriptor, weights);

  // Loading and checking the weights can take a while, and the authorisation may have changed in
  // the meantime, so it is asked for again.
  asio::awaitable<SignedManifest::Document> again = env_.manifest->verifiedDocument(
      context, ModelAuthorizationSteps::kManifestMaxAge, ModelAuthorizationSteps::kManifestTimeout, true);
  const SignedManifest::Document fresh = co_await std::move(again);
  bool stillAuthorized = false;
  if (fresh) {
    // A manifest that no longer yields a descriptor for this model makes artifactDescriptor throw.
    // Swallowing that leaves stillAuthorized false, so it ends in the same error as a changed
    // descriptor.
    try {
      const VerifiedModelArtifactDescriptor renewed =
          VerifiedModelStore::artifactDescriptor(fresh->payload, kModelID, kWorkloadID);
      stillAuthorized = matches(renewed, descriptor) && renewed.sizeBytes == pin_.sizeBytes;
    } catch (const std::exception&) {}
  }
  if (!stillAuthorized)
    throw RunnerError::modelLoadFailed(sealed ? "fresh signed sealed upscale authorization is unavailable or changed"
                                              : "fresh signed upscale authorization is unavailable or changed");
  // `fresh` is non-null here, since stillAuthorized is set only inside the test for it. Its
  // envelope is returned rather than that of the first document.
  co_return Authorized{weights, fresh->signedEnvelopeJSON};
}

// Blob 0 is the request, descriptor 0 the input and descriptor 1 the weights; swapping the two
// push_backs would change what the service receives under each index. Both descriptors are moved
// into the message, so callers cannot use theirs afterwards.
asio::awaitable<xpc::Message> XPCCoreMLUpscaleRunner::call(std::string method, std::string requestJSON,
                                                           posix::UniqueFd input, posix::UniqueFd weights) {
  // A job cancelled during preparation stops here, before anything is sent.
  checkNotCancelled();
  xpc::Message args;
  args.blobs.emplace_back(requestJSON.begin(), requestJSON.end());
  args.fds.push_back(std::move(input));
  args.fds.push_back(std::move(weights));
  asio::awaitable<xpc::Message> sent =
      XPCRunnerConnection::call(env_.connect, job_.connection, std::move(method), std::move(args), jobToken());
  co_return co_await std::move(sent);
}

asio::awaitable<RunnerResult> XPCCoreMLUpscaleRunner::executePlain(TaskAssignment task, Progress progress) {
  asio::awaitable<Authorized> authorizing = authorize(false, progress);
  const Authorized model = co_await std::move(authorizing);

  progress(0.12, std::string("Preparing bounded image input\u2026"));
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving = VisionRunnerIO::requireInputBlobs(
      task, downloader(), jobToken(), "input_rejected: No image data found in input");
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);
  // Four documents pass and a fifth is refused, before any payload is written to disk.
  if (blobs.size() > kMaxImages)
    throw RunnerError::executionFailed("input_rejected: Upscale accepts at most " + std::to_string(kMaxImages) +
                                       " input documents per task");
  const XPCCoreMLUpscaleRequest request{task.id, kModelID, model.signedManifestJSON};
  // The temporary file is removed when this object is destroyed, on success and on a throw alike.
  // It has to stay in scope across the service call.
  const files::RemoveOnExit payload{ImageRunnerIO::writeBoundedPayload(
      blobs, fs::temp_directory_path(), "tv-xpc-upscale-input-", "Could not prepare bounded upscale input",
      "input_rejected: Upscale input exceeds its bounded worker envelope")};
  request.validate();
  posix::UniqueFd input = openForReading(payload.path());
  posix::UniqueFd weights = openForReading(model.weights);

  progress(0.18, std::string("Starting isolated no-network upscale worker\u2026"));
  asio::awaitable<xpc::Message> sent =
      call(std::string(job_kinds::kUpscale.plain), request.encode(), std::move(input), std::move(weights));
  const xpc::Message reply = co_await std::move(sent);
  const auto response =
      plainReply<XPCCoreMLUpscaleResponse>(reply, kCoreMLUpscaleMaxReplyBytes, Error::malformedResponse, task);
  // plainReply is given the task but no model id, so the model is compared here.
  if (response.modelID != kModelID) contracts::raise(Error::malformedResponse);
  progress(1.0, std::nullopt);
  co_return inlineResult(task, response.durationSeconds, kPlainEngine, response.inlineResultJSON,
                         {{"images", static_cast<double>(response.imageCount)}});
}

asio::awaitable<RunnerResult> XPCCoreMLUpscaleRunner::executeSealed(TaskAssignment task, Progress progress) {
  // Needs an assignment whose sealedExecution is set, since it is dereferenced ahead of the checks
  // below.
  const SealedExecutionAssignment sealed = *task.sealedExecution;
  // An absent model id fails as well, because an empty optional never equals a string.
  if (task.type != kWorkloadID || !sealedShapeValid(task) || task.requirements.modelId != std::string(kModelID))
    contracts::raise(SealedError::malformedRequest);
  asio::awaitable<Authorized> authorizing = authorize(true, progress);
  const Authorized model = co_await std::move(authorizing);
  if (sealed.signedManifestJSON.size() > ImageRunnerIO::kSealedManifestMaxBytes)
    contracts::raise(SealedError::malformedRequest);

  progress(0.12, std::string("Fetching sealed upscale input\u2026"));
  asio::awaitable<SealedInputFile> fetch = openSealedInput(task, 21'474'836'480);
  SealedInputFile input = co_await std::move(fetch);
  posix::UniqueFd weights = openForReading(model.weights);
  // An unmeasurable file and one outside the size range raise different errors: the first
  // malformedResponse, the second invalidInput.
  if (!input.size) contracts::raise(SealedError::malformedResponse);
  if (*input.size < ImageRunnerIO::kSealedInputMinBytes || *input.size > ImageRunnerIO::kSealedInputMaxBytes)
    contracts::raise(SealedError::invalidInput);

  progress(0.18, std::string("Starting sealed no-network upscale worker\u2026"));
  SealedXPCModelVisionRequest sealedRequest;
  // Two manifests travel together: the assignment's own, and the model manifest that authorize()
  // has just renewed. They are not interchangeable.
  sealedRequest.signedManifestJSON = sealed.signedManifestJSON;
  sealedRequest.signedModelManifestJSON = model.signedManifestJSON;
  asio::awaitable<xpc::Message> sent =
      call(std::string(job_kinds::kUpscale.sealed), sealedRequest.encode(), std::move(input.fd),
           std::move(weights));
  xpc::Message reply = co_await std::move(sent);
  auto [output, response] =
      ImageRunnerIO::takeSealedReply<SealedXPCModelVisionResponse>(reply, SealedError::malformedResponse);
  // The response type has token counts, but upscaling reports only images, so a nonzero count
  // marks the reply as malformed. So does an image count of 0.
  if (!RunnerSteps::sealedReplyFor(response, task.id, kSealedEngine) || response.runtimeID != kWorkloadID ||
      response.modelID != kModelID || response.imageCount < 1 || response.promptTokens != 0 ||
      response.completionTokens != 0)
    contracts::raise(SealedError::malformedResponse);

  // Copied to task scratch and uploaded from there, so a large output is never held in memory.
  const std::map<std::string, double> metering{{"images", static_cast<double>(response.imageCount)}};
  // `metering` was filled beforehand because `response` is moved away in this call.
  asio::awaitable<RunnerResult> delivering = deliverSealed(
      task, std::move(output), std::move(response),
      SealedUpload{"upscale", kSealedOutputMaxBytes, [] { contracts::raise(SealedError::malformedResponse); }, 0.92,
                   "Uploading sealed upscale result\u2026"},
      std::move(progress), metering);
  co_return co_await std::move(delivering);
}

}  // namespace tolvane
