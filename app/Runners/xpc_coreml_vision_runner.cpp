/*
 * Captions images with a vision-language model from the catalogue, run by the compute service, on
 * a plain or a sealed road. Both roads resolve the model, obtain its authorisation and a staged
 * snapshot, bound the input, and pass it as a single read handle. The plain road packs the images
 * into a private temporary file, sends prompt and sampling options taken from the payload, and
 * returns the caption JSON inline. The sealed road forwards downloaded ciphertext and uploads the
 * encrypted output. On either road the reply must name the same task and model before a result is
 * built.
 */
#include "app/Runners/xpc_coreml_vision_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/Execution/caption_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/vision_ocr_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/mlx_vlm_runner_rules.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_steps.h"
#include "app/Runners/sealed_result.h"
#include "app/Runners/vision_runner_io.h"
#include "app/Runners/xpc_image_runners.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Runners/xpc_runner_frame.h"
#include "app/Security/verified_model_store.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using CaptionError = XPCCoreMLVisionContractError;
using SealedError = SealedXPCModelVisionContractError;

// 4 MiB plus 8 KiB, the largest plain reply accepted; the sealed reply has its own limit of 1 MiB
// where it is decoded.
constexpr std::size_t kReplyMaxBytes = 4'202'496;
// 20 GiB, the ceiling for measuring both sealed files. The sealed input must also fit the much
// narrower range tested after it is measured.
constexpr std::int64_t kMeasuredFileMaxBytes = 21'474'836'480;

// Null stands for both a missing key and a value of another type, so "max_tokens":"64" counts as
// absent. The pointer refers into `payload` and is valid only while that object lives unchanged.
const json::Json* numberAt(const json::Json& payload, const char* key) {
  const auto found = payload.find(key);
  return found != payload.end() && found->is_number() ? &*found : nullptr;
}

std::map<std::string, double> metering(std::int64_t images, std::int64_t in, std::int64_t out) {
  return {{"images", static_cast<double>(images)},
          {"tokens_in", static_cast<double>(in)},
          {"tokens_out", static_cast<double>(out)}};
}

}  // namespace

// Whitespace decides only whether the default is used; any other prompt is returned untrimmed, so
// "  a cat " keeps its spaces.
std::string XPCCoreMLVisionRunner::promptOf(const json::Json& payload) {
  const auto prompt = payload.find("prompt");
  if (prompt == payload.end() || !prompt->is_string()) return kDefaultPrompt;
  const std::string& text = prompt->get_ref<const std::string&>();
  // The unsigned char parameter matters: std::isspace is undefined for negative values, which
  // UTF-8 bytes above 127 become where char is signed.
  const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  return blank ? std::string(kDefaultPrompt) : text;
}

// Fractions are cut before clamping: 300.9 gives 300, 5 gives 16 and 9000 gives 512. The clamp has
// to precede the cast, because converting a double outside the integer's range is undefined.
std::int64_t XPCCoreMLVisionRunner::maxTokensOf(const json::Json& payload) {
  const json::Json* value = numberAt(payload, "max_tokens");
  if (value == nullptr) return 128;
  const double given = value->get<double>();
  // NaN passes through std::clamp unchanged, as its comparisons are false, so it has to be caught
  // before the cast.
  if (std::isnan(given)) return 128;
  return static_cast<std::int64_t>(std::clamp(std::trunc(given), 16.0, 512.0));
}

// Unlike the token limit, the value keeps its fraction: 0.75 stays 0.75, while 3 becomes 2 and -1
// becomes 0.
double XPCCoreMLVisionRunner::temperatureOf(const json::Json& payload) {
  const json::Json* value = numberAt(payload, "temperature");
  if (value == nullptr) return 0.4;
  const double given = value->get<double>();
  return std::isnan(given) ? 0.4 : std::clamp(given, 0.0, 2.0);
}

// The configuration is built with the default prompt, so the task's own prompt has no influence on
// which model is picked.
std::optional<MLXCatalogEntry> XPCCoreMLVisionRunner::entryFor(const std::optional<std::string>& requested,
                                                               const std::optional<std::string>& hint) const {
  return catalogEntry(env_.configuration(requested, hint, kDefaultPrompt));
}

asio::awaitable<RunnerResult> XPCCoreMLVisionRunner::executePlain(TaskAssignment task, Progress progress) {
  const exec::TaskContext context = jobContext();
  const json::Json payload = MediaRunnerIO::payload(task);
  const std::string prompt = promptOf(payload);
  std::optional<std::string> hint;
  // A "model" that is not a string is ignored rather than refused; the hint then stays empty.
  if (const auto model = payload.find("model"); model != payload.end() && model->is_string())
    hint = model->get<std::string>();
  const std::optional<MLXCatalogEntry> entry = entryFor(task.requirements.modelId, hint);
  // The model must resolve, be of the vlm kind and be among the served ids. Testing this first
  // spares the manifest fetch and the staging for a model that cannot run.
  if (!entry || entry->kind != MLXModelKind::vlm || env_.servedIDs().count(entry->id) == 0)
    throw RunnerError::modelLoadFailed("requested image-caption model lacks a signed executable snapshot");

  asio::awaitable<SignedManifest::Document> first = authorize(task, false, false, progress);
  const SignedManifest::Document document = co_await std::move(first);
  const ModelSnapshotDescriptor descriptor = pinnedDescriptor(document, *entry, false);
  progress(0.07, std::string("Preparing verified public model files\u2026"));
  // The directory follows from the framework and the tree hash, not from the model id, so a
  // snapshot with a different tree hash is not staged over this one.
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256);
  asio::awaitable<fs::path> stage =
      stageSnapshot(context, nullptr, descriptor, *entry, env_.hubCacheRoot, destination, false, true);
  const fs::path staged = co_await std::move(stage);
  // Checks the staged files against the descriptor before the manifest is asked for again; a
  // mismatch has to surface as an exception, as nothing is returned.
  ModelSnapshotStager::verify(descriptor, staged);
  // Staging may take long, so the authorisation is renewed before the service is involved.
  asio::awaitable<SignedManifest::Document> again =
      env_.manifest->verifiedDocument(context, kManifestMaxAge, kManifestTimeout, true);
  const SignedManifest::Document fresh = co_await std::move(again);
  // Only past this test is `fresh` dereferenced, for the envelope that goes into the request.
  if (!ModelAuthorizationSteps::stillAuthorizes(fresh, descriptor, entry->id, kWorkloadID))
    throw RunnerError::modelLoadFailed("fresh signed image-caption authorization is unavailable or changed");

  progress(0.12, std::string("Preparing bounded image input\u2026"));
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> collect =
      VisionRunnerIO::resolveInputBlobs(task, downloader(), jobToken(), env_.quarantine);
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(collect);
  // An empty list has to be stopped here, or a payload without images would be encoded and sent.
  if (blobs.empty()) throw RunnerError::executionFailed("input_rejected: No image data found in input");
  if (blobs.size() > kMaxImages)
    throw RunnerError::executionFailed("input_rejected: Image captioning accepts at most " +
                                       std::to_string(kMaxImages) + " images per task");
  std::vector<std::uint8_t> encoded;
  // Whatever the encoder throws is turned into an "input_rejected" text, so an unusable input is
  // reported as such and not as an internal failure.
  try {
    encoded = ImageRunnerIO::encodePayload(blobs);
  } catch (const std::exception&) {
    throw RunnerError::executionFailed("input_rejected: Image-caption input exceeds its bounded worker envelope");
  }
  // The limit applies to the encoded payload as it will be written, not to the sum of the image
  // sizes.
  if (encoded.size() > XPCVisionOCRPayload::kMaxTotalBytes)
    throw RunnerError::executionFailed("input_rejected: Image-caption input exceeds the 100 MiB worker limit");

  XPCCoreMLVisionRequest request;
  request.taskID = task.id;
  request.modelID = entry->id;
  request.signedManifestJSON = fresh->signedEnvelopeJSON;
  request.prompt = prompt;
  request.maxTokens = maxTokensOf(payload);
  request.temperature = temperatureOf(payload);
  request.maxPixels = vlm_runner::readControls(payload).maxPixels;
  request.residentIdleSeconds = task.residentIdleSeconds;
  // Runs once all fields are filled and before the input file is written, so a refused request
  // leaves nothing on disk.
  request.validate();
  const files::RemoveOnExit input{RunnerSteps::writePrivateFile(encoded, "tv-xpc-coreml-vision-input-",
                                                                "Could not prepare bounded image-caption input",
                                                                env_.temporaryDirectory)};
  // callWithInput receives only the raw descriptor number, so this owner has to outlive the
  // awaited call. The same holds for the handle on the sealed road.
  const posix::UniqueFd inputFd = openForReading(input.path());

  progress(0.18, std::string("Starting isolated no-network image-caption worker\u2026"));
  asio::awaitable<xpc::Message> sent =
      callWithInput(std::string(job_kinds::kCaption.plain), request.encode(), inputFd.get());
  const xpc::Message reply = co_await std::move(sent);
  const auto response =
      ImageRunnerIO::decodeReply<XPCCoreMLVisionResponse>(reply, kReplyMaxBytes, CaptionError::malformedResponse);
  response.validate();
  if (response.taskID != task.id || response.modelID != entry->id) contracts::raise(CaptionError::malformedResponse);
  // Recorded only after the reply has passed its checks; a reply without residentHit counts as a
  // miss.
  MLXChatRunnerSupport::recordResidency(context, response.residentHit.value_or(false), task.residentIdleSeconds);
  progress(1.0, std::nullopt);

  co_return RunnerResult::inlineResult(task.id, response.durationSeconds, kPlainEngine, response.inlineResultJSON,
                                       metering(response.imageCount, response.promptTokens, response.completionTokens));
}

asio::awaitable<RunnerResult> XPCCoreMLVisionRunner::executeSealed(TaskAssignment task, Progress progress) {
  const SealedExecutionAssignment sealed = *task.sealedExecution;
  // The model id must be present because it is dereferenced below, both to compare the catalogue
  // entry and to check the reply.
  if (task.type != kWorkloadID || !XPCRunnerFrame::sealedShapeValid(task) || !task.requirements.modelId)
    contracts::raise(SealedError::malformedRequest);
  // The sealed path names its model exactly: no alias resolving to another id.
  const std::optional<MLXCatalogEntry> entry = entryFor(task.requirements.modelId, std::nullopt);
  if (!entry || entry->id != *task.requirements.modelId || entry->kind != MLXModelKind::vlm ||
      env_.servedIDs().count(entry->id) == 0)
    throw RunnerError::modelLoadFailed("requested sealed image-caption model lacks a signed executable snapshot");

  // Covers what the plain road does in separate steps, and returns the manifest document whose
  // envelope is sent on as the model manifest.
  asio::awaitable<SignedManifest::Document> staging = authorizeAndStageSealed(task, *entry, 0.07, progress);
  const SignedManifest::Document fresh = co_await std::move(staging);
  if (sealed.signedManifestJSON.size() > ImageRunnerIO::kSealedManifestMaxBytes)
    contracts::raise(SealedError::malformedRequest);

  progress(0.12, std::string("Fetching sealed image-caption input\u2026"));
  asio::awaitable<fs::path> fetch =
      downloader().fetch(sealed.inputURI, TrustedDownload::Purpose::sealedFileCiphertext, task.id, jobToken());
  fs::path downloaded = co_await std::move(fetch);
  // Taking ownership straight after the download means that each later exit, including the size
  // refusals below, removes the ciphertext file.
  const files::RemoveOnExit input{std::move(downloaded)};
  const posix::UniqueFd inputFd = openForReading(input.path());
  const std::optional<std::int64_t> inputBytes = XPCRunnerFrame::fileSize(inputFd.get(), kMeasuredFileMaxBytes);
  if (!inputBytes) contracts::raise(SealedError::malformedResponse);
  if (*inputBytes < ImageRunnerIO::kSealedInputMinBytes || *inputBytes > ImageRunnerIO::kSealedInputMaxBytes)
    contracts::raise(SealedError::invalidInput);

  progress(0.18, std::string("Starting sealed no-network image-caption worker\u2026"));
  SealedXPCModelVisionRequest request;
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.signedModelManifestJSON = fresh->signedEnvelopeJSON;
  asio::awaitable<xpc::Message> sent =
      callWithInput(std::string(job_kinds::kCaption.sealed), request.encode(), inputFd.get());
  xpc::Message reply = co_await std::move(sent);
  // The encrypted output arrives as descriptor 0; a reply without it is refused before its JSON is
  // decoded.
  if (reply.fds.empty() || !reply.fds[0]) contracts::raise(SealedError::malformedResponse);
  const posix::UniqueFd output = std::move(reply.fds[0]);
  const auto response =
      ImageRunnerIO::decodeReply<SealedXPCModelVisionResponse>(reply, 1'048'576, SealedError::malformedResponse);
  // std::isfinite rejects NaN and infinity, so the duration is a real number of at least 0. Token
  // counts of 0 are allowed, an image count of 0 is not.
  if (response.taskID != task.id || response.runtimeID != kWorkloadID ||
      response.modelID != *task.requirements.modelId || response.engineUsed != kSealedEngine ||
      !(std::isfinite(response.durationSeconds) && response.durationSeconds >= 0) || response.imageCount < 1 ||
      response.promptTokens < 0 || response.completionTokens < 0)
    contracts::raise(SealedError::malformedResponse);
  response.outputDescriptor.validate();
  const std::optional<std::int64_t> outputBytes = XPCRunnerFrame::fileSize(output.get(), kMeasuredFileMaxBytes);
  // The measured size must equal the declared one exactly: a descriptor claiming 5000 bytes for a
  // file of 4999 is refused. This also settles how many bytes are read next.
  if (!outputBytes || *outputBytes != response.outputDescriptor.ciphertextBytes)
    contracts::raise(SealedError::malformedResponse);
  // The whole ciphertext is held in memory from here until the upload has ended.
  const std::string ciphertext = XPCRunnerFrame::readSealedOutput(
      output.get(), *outputBytes, [] { contracts::raise(SealedError::malformedResponse); });

  progress(0.92, std::string("Uploading sealed image-caption result\u2026"));
  asio::awaitable<std::string> upload =
      ArtifactUpload::upload(ciphertext, "application/octet-stream", sealed.outputPutURL);
  // Completion is reported only once the upload has returned its URI; a failed upload leaves no
  // result.
  const std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);

  co_return sealedResult(response, task.id, uri, "application/json",
                         metering(response.imageCount, response.promptTokens, response.completionTokens));
}

}  // namespace tolvane
