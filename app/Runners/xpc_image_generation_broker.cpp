/*
 * Turns an image task into an uploaded picture by having a separate service process do the
 * diffusion. The core functions choose a preset and build a bounded request from the payload; the
 * broker then takes the plain or the sealed road, depending on whether the task carries a sealed
 * execution. Both roads fix the preset first, obtain its signed model manifest, send the request,
 * and check the reply against the task before touching the output file it hands back. That output
 * is copied into the task's scratch directory, and cancellation is checked once more before the
 * upload. On the sealed road the prompt and the image pass through here only as ciphertext.
 */
#include "app/Runners/xpc_image_generation_broker.h"

#include <cmath>
#include <map>

#include "app/Execution/sealed_image_generation_contract.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/generated_image_result.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/payload_integer.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_result.h"
#include "platform/files/private_file.h"
#include "platform/posix/uuid.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using sabledraw::StableDiffusionConfiguration;
using ImageError = XPCImageGenerationContractError;
using SealedError = SealedXPCImageGenerationContractError;

// Applies to the encoded JSON, whose length is known only after encoding since escaping can
// lengthen a prompt.
constexpr std::size_t kRequestMaxBytes = 2'260'992;
constexpr std::int64_t kOutputMaxBytes = 104'857'600;

// Neither function returns, so code after a check that calls one can rely on the condition it
// tested. They also serve as the failure callbacks for decoding and copying.
[[noreturn]] void malformedResponse() { contracts::raise(ImageError::malformedResponse); }
[[noreturn]] void sealedMalformedResponse() { contracts::raise(SealedError::malformedResponse); }

// A value of another type counts as absent, so "model": 3 is treated like a payload without a
// model.
std::optional<std::string> textAt(const json::Json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A reply without a blob becomes empty text, which checkedReply refuses; the sealed road tests for
// the blob itself before calling this.
std::string replyData(const xpc::Message& reply) {
  if (reply.blobs.empty()) return {};
  return std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

}  // namespace

// ---- Preset and option rules

std::optional<std::string> ImageGenerationCore::retiredReplacement(std::string_view name) {
  // Keys must be lower case, because the lookup folds the name first; a key with a capital letter
  // would never match.
  static const std::map<std::string, std::string, std::less<>> kRetired = {
      {"base", "sd-turbo"},
      {"sd-2-1-base", "sd-turbo"},
      {"stable-diffusion-2-1-base", "sd-turbo"},
      {"stabilityai/stable-diffusion-2-1-base", "sd-turbo"},
  };
  const auto found = kRetired.find(unicode::toLower(unicode::trimWhitespace(name)));
  if (found == kRetired.end()) return std::nullopt;
  return found->second;
}

const StableDiffusionConfiguration& ImageGenerationCore::resolve(const std::string& name) {
  // Retired names are tested before the catalog, so the caller is told which model to use instead
  // of getting the general list of available ones.
  if (const std::optional<std::string> replacement = retiredReplacement(name))
    throw RunnerError::executionFailed("Model '" + name + "' is no longer available. Use '" + *replacement + "'.");
  const StableDiffusionConfiguration* preset = StableDiffusionConfiguration::named(name);
  if (preset != nullptr) return *preset;
  std::string available;
  for (const StableDiffusionConfiguration& p : StableDiffusionConfiguration::catalog())
    available += (available.empty() ? "" : ", ") + p.catalogId;
  throw RunnerError::executionFailed("Unknown image model '" + name + "' \u2014 available: " + available);
}

// The model id decides and the payload's hint can only agree or conflict. With both blank the
// choice is "sd-turbo"; with only a hint, the hint is resolved and an unknown name is an error.
const StableDiffusionConfiguration& ImageGenerationCore::configuration(
    const std::optional<std::string>& requestedModelId, const std::optional<std::string>& payloadHint) {
  const std::string requested = unicode::trimWhitespace(requestedModelId.value_or(""));
  const std::string hint = unicode::trimWhitespace(payloadHint.value_or(""));
  if (requested.empty()) return resolve(hint.empty() ? std::string("sd-turbo") : hint);
  const StableDiffusionConfiguration& chosen = resolve(requested);
  if (hint.empty()) return chosen;
  const StableDiffusionConfiguration* hinted = nullptr;
  // A retired hint also throws in resolve, so next to a valid model id the hint "base" is ignored
  // just like an unknown name.
  try {
    hinted = &resolve(hint);
  } catch (const RunnerError&) {
    return chosen;  // a hint that names nothing does not override the quoted model
  }
  // Presets are compared by id, not by the text sent, so two spellings of the same preset do not
  // conflict.
  if (hinted->id == chosen.id) return chosen;
  throw RunnerError::executionFailed("Conflicting model selection: model_id resolved to '" + chosen.catalogId +
                                     "' but payload.model ('" + hint + "') resolved to '" + hinted->catalogId +
                                     "'. The job was quoted against model_id; refusing to substitute. Send one or "
                                     "the other.");
}

// The mask clears the low six bits, which rounds down to a multiple of 64: 1000 becomes 960.
// Clamping first keeps the result within 256 to 1024, as both ends are multiples of 64 themselves:
// 100 gives 256 and 5000 gives 1024.
std::int64_t ImageGenerationCore::edge(std::int64_t value) { return std::clamp<std::int64_t>(value, 256, 1024) & 1984; }

XPCImageGenerationRequest ImageGenerationCore::request(const json::Json& payload,
                                                       const StableDiffusionConfiguration& preset,
                                                       const std::string& taskID, const std::string& runtimeID,
                                                       const std::string& signedManifestJSON, exec::WallTime now) {
  const std::optional<std::string> prompt = textAt(payload, "prompt");
  if (!prompt || unicode::trimWhitespace(*prompt).empty())
    throw RunnerError::executionFailed("Missing required 'prompt' string in payload");
  const sabledraw::EvaluateParameters defaults = preset.defaultParameters(now);
  const auto option = [&](const char* key) { return payloadInteger(payload, key); };
  // A given size is rounded by edge(), while the preset's native size is taken as it is. Width and
  // height each override it separately: size 512 with width 1000 gives 960 by 512.
  const std::int64_t size = option("size") ? edge(*option("size")) : preset.nativeSize;
  XPCImageGenerationRequest r;
  r.taskID = taskID;
  r.runtimeID = runtimeID;
  r.modelID = preset.catalogId;
  r.signedManifestJSON = signedManifestJSON;
  // The prompt is sent as written; trimming serves only to detect a blank one.
  r.prompt = *prompt;
  r.negativePrompt = textAt(payload, "negative_prompt").value_or("");
  // Out-of-range steps are pulled to the nearest bound instead of refused: 0 becomes 1 and 80
  // becomes 50.
  r.steps = std::clamp<std::int64_t>(option("steps").value_or(defaults.steps), 1, 50);
  const std::optional<std::int64_t> seed = option("seed");
  // The request's seed is unsigned, and a cast would turn -1 into a huge number, so a negative
  // seed gives way to the default like a missing one.
  r.seed = seed && *seed >= 0 ? static_cast<std::uint64_t>(*seed) : defaults.seed;
  r.width = option("width") ? edge(*option("width")) : size;
  r.height = option("height") ? edge(*option("height")) : size;
  r.validate();
  return r;
}

// ---- The broker

XPCImageGenerationBroker::XPCImageGenerationBroker(asio::any_io_executor executor, XPCRunnerEnvironment environment,
                                                   const char* runtimeID)
    : XPCRunnerFrame(std::move(executor), std::move(environment)), runtimeID_(runtimeID) {}

XPCImageGenerationResponse XPCImageGenerationBroker::checkedReply(const std::string& reply,
                                                                  const XPCImageGenerationRequest& request) {
  // The length is checked before decoding, so an oversized reply is not parsed at all.
  if (reply.empty() || reply.size() > kReplyMaxBytes) malformedResponse();
  XPCImageGenerationResponse response = decodedText<XPCImageGenerationResponse>(reply, malformedResponse);
  response.validate();
  // A well-formed reply can still belong to other work, so the task, runtime and model it names
  // must be those of the request.
  if (response.taskID != request.taskID || response.runtimeID != request.runtimeID ||
      response.modelID != request.modelID)
    malformedResponse();
  return response;
}

// Ties the authorization to the preset's own id and revision, not to a name from the task. The
// caller supplies the last text, so that a changed manifest is reported in the words of its road.
ModelAuthorization XPCImageGenerationBroker::authorization(const StableDiffusionConfiguration& preset,
                                                           const char* changed) const {
  return ModelAuthorization{preset.catalogId,
                            runtimeID_,
                            kFramework,
                            preset.id,
                            preset.revision,
                            "Fetching signed image-model authorization\u2026",
                            "Preparing verified public image-model files\u2026",
                            "signed image inventory does not match the compiled model pin",
                            changed};
}

asio::awaitable<RunnerResult> XPCImageGenerationBroker::doExecute(Progress progress) {
  TaskAssignment task = heldTask();
  // A task with a sealed execution goes to the sealed road even if it is malformed; it is refused
  // there and does not fall back to the plain one.
  if (task.sealedExecution) co_return co_await runSealed(std::move(task), std::move(progress));
  co_return co_await runPlain(std::move(task), std::move(progress));
}

asio::awaitable<RunnerResult> XPCImageGenerationBroker::runPlain(TaskAssignment task, Progress progress) {
  const json::Json payload = MediaRunnerIO::payload(task);
  {
    // Request building makes the same check, but only after the authorization; testing here fails
    // a job without a prompt before any model files are prepared.
    const std::optional<std::string> prompt = textAt(payload, "prompt");
    if (!prompt || unicode::trimWhitespace(*prompt).empty())
      throw RunnerError::executionFailed("Missing required 'prompt' string in payload");
  }
  const StableDiffusionConfiguration& preset =
      ImageGenerationCore::configuration(task.requirements.modelId, textAt(payload, "model"));

  // An asio awaitable does not start until it is awaited, so the work runs at the co_await below
  // and not at this call.
  asio::awaitable<std::string> authorizing = authorizeModel(
      authorization(preset, "fresh signed image-model authorization is unavailable or changed"), progress);
  const std::string modelManifest = co_await std::move(authorizing);
  const XPCImageGenerationRequest request = ImageGenerationCore::request(
      payload, preset, task.id, runtimeID_, modelManifest, executionContext().clock().wallNow());

  progress(0.18, std::string("Starting isolated no-network diffusion worker\u2026"));
  const std::string requestJSON = request.encode();
  if (requestJSON.size() > kRequestMaxBytes) contracts::raise(ImageError::malformedRequest);
  // The empty descriptor stands for no input file, since the plain prompt travels inside the JSON.
  asio::awaitable<xpc::Message> sent = executeIsolated(std::string(kPlainMethod), requestJSON, posix::UniqueFd());
  xpc::Message reply = co_await std::move(sent);
  if (reply.fds.empty() || !reply.fds[0]) malformedResponse();
  // Taking the descriptor out of the reply gives it an owner that closes it on each way out of
  // this function, failures included.
  const posix::UniqueFd output = std::move(reply.fds[0]);
  const XPCImageGenerationResponse response = checkedReply(replyData(reply), request);

  // The size is measured on the received descriptor and must equal what the reply states, so a
  // truncated output or a wrong count is refused before the copy.
  const std::optional<std::int64_t> size = fileSize(output.get(), kOutputMaxBytes);
  if (!size || *size < 1 || *size != response.outputBytes) malformedResponse();
  const fs::path scratch = TaskScratch::dir(task.id, TaskScratch::rootDir());
  // The random name keeps two runs of the same task from sharing a file. Despite its name,
  // `folder` holds the path of the PNG; the guard lives in the coroutine until the delivery has
  // ended, then removes the file, also after an error.
  const files::RemovedOnExit copy{scratch / ("xpc-image-" + Uuid::random().uppercase() + ".png")};
  copyOutput(output.get(), copy.folder, response.outputBytes, [] { malformedResponse(); });
  // Last check before anything leaves the machine: a job cancelled during generation or copying
  // uploads nothing.
  checkNotCancelled();

  progress(0.94, std::string("Uploading isolated generated image\u2026"));
  asio::awaitable<MediaRunnerIO::Delivery> delivering =
      MediaRunnerIO::deliverFile(copy.folder, "image/png", task, scratch);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);

  // Completion is reported only once the delivery has succeeded.
  progress(1.0, std::nullopt);
  co_return generatedImageResult(response, delivery, task.id, runtimeID_ + ":xpc_no_network");
}

asio::awaitable<RunnerResult> XPCImageGenerationBroker::runSealed(TaskAssignment task, Progress progress) {
  if (task.type != runtimeID_ || !ImageGenerationContractTraits::acceptsRuntime(runtimeID_) ||
      !sealedShapeValid(task) || !task.requirements.modelId)
    contracts::raise(SealedError::malformedRequest);
  const SealedExecutionAssignment sealed = *task.sealedExecution;
  // The sealed road names its model exactly: no trimming, no case folding,
  // no repository name.
  const StableDiffusionConfiguration& preset =
      ImageGenerationCore::configuration(task.requirements.modelId, std::nullopt);
  // configuration() is lenient: a blank model id would give it the default preset, and surrounding
  // spaces are trimmed. Comparing the untrimmed text with the catalog id refuses both.
  if (preset.catalogId != *task.requirements.modelId)
    throw RunnerError::modelLoadFailed("sealed image model does not match the catalog selection");

  asio::awaitable<std::string> authorizing = authorizeModel(
      authorization(preset, "fresh signed sealed image authorization is unavailable or changed"), progress);
  const std::string modelManifest = co_await std::move(authorizing);
  // Checked before the download, so a job with too large a manifest fetches no ciphertext.
  if (sealed.signedManifestJSON.size() > kSealedManifestMaxBytes) contracts::raise(SealedError::malformedRequest);

  progress(0.13, std::string("Fetching sealed image prompt\u2026"));
  asio::awaitable<fs::path> fetching = fetchSealedCiphertext(task);
  // The ciphertext goes, and its handle closes, however the sealed road ends.
  const fs::path ciphertextPath = co_await std::move(fetching);
  const DownloadedInput ciphertext(ciphertextPath);
  posix::UniqueFd input = openForReading(ciphertextPath);
  // Measured on the open handle and not the path, so the file that was checked is the one handed
  // to the service.
  const std::optional<std::int64_t> inputBytes = fileSize(input.get(), kSealedInputMaxBytes);
  if (!inputBytes || *inputBytes < kSealedInputMinBytes) contracts::raise(SealedError::invalidInput);

  progress(0.18, std::string("Starting sealed no-network diffusion worker\u2026"));
  SealedXPCImageGenerationRequest request;
  // The request holds two signed manifests, the job's and the model's. The encrypted prompt is not
  // in it but goes along as the descriptor, whose ownership passes to the call.
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.signedModelManifestJSON = modelManifest;
  asio::awaitable<xpc::Message> sent =
      executeSealedIsolated(std::string(kSealedMethod), request.encode(), std::move(input));
  xpc::Message reply = co_await std::move(sent);
  if (reply.blobs.empty() || reply.fds.empty() || !reply.fds[0]) sealedMalformedResponse();
  const posix::UniqueFd output = std::move(reply.fds[0]);
  auto response = decodedText<SealedXPCImageGenerationResponse>(replyData(reply), sealedMalformedResponse);
  // The test for a finite duration is needed beside the one for a negative value, because NaN < 0
  // is false and would get through.
  if (response.taskID != task.id || response.runtimeID != runtimeID_ ||
      response.engineUsed != runtimeID_ + ":sealed_xpc_file_v1" || !std::isfinite(response.durationSeconds) ||
      response.durationSeconds < 0)
    sealedMalformedResponse();
  response.outputDescriptor.validate();

  const std::int64_t expected = response.outputDescriptor.ciphertextBytes;
  // fileSize gives an optional, and an empty one is unequal to any number, so an output whose size
  // cannot be established is refused here as well.
  if (expected < 16 || expected > kSealedOutputMaxBytes || fileSize(output.get(), kSealedOutputMaxBytes) != expected)
    sealedMalformedResponse();
  const files::RemovedOnExit copy{
      materializeSealedOutput(output.get(), task.id, "image", expected, [] { sealedMalformedResponse(); })};
  checkNotCancelled();

  progress(0.94, std::string("Uploading sealed generated image\u2026"));
  // The upload is labelled as plain bytes because it is ciphertext; the content type for the
  // result is passed separately to sealedResult.
  asio::awaitable<std::string> upload =
      ArtifactUpload::put(copy.folder.string(), "application/octet-stream", sealed.outputPutURL,
                          TaskScratch::dir(task.id, TaskScratch::rootDir()));
  const std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);
  co_return sealedResult(response, task.id, uri, kSealedContentType);
}

}  // namespace tolvane
