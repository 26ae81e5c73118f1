/*
 * Turns a fine-tune assignment into one request to a separate compute service and the adapter file
 * it sends back into a job result. doExecute checks for cancellation and arms the job's token,
 * then hands the held task to takeRoad. The plain and sealed paths both go through
 * authorizedSnapshot before they call the service, so a request carries the manifest envelope
 * obtained after staging. The plain path parses the texts and controls itself, while the sealed
 * path passes on an open file it does not read. Both compare the reply with the task before they
 * deliver the adapter.
 */
#include "app/Runners/xpc_mlx_finetune_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_finetune_contract.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/model_request.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_result.h"
#include "app/Runners/training_result.h"
#include "app/Runners/xpc_runner_frame.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using FinetuneError = XPCMLXFinetuneContractError;
using SealedError = SealedXPCMLXFinetuneContractError;

// Passed as a callback to the shared frame and delivery helpers, so that a bad reply found there
// raises this contract's error. The sealed counterpart below does the same for the sealed
// contract.
[[noreturn]] void malformedResponse() { contracts::raise(FinetuneError::malformedResponse); }
[[noreturn]] void sealedMalformedResponse() { contracts::raise(SealedError::malformedResponse); }

// The pointer borrows from the object and is good only while that object lives. A key whose value
// is JSON null gives a non-null pointer; the readers below then find no matching type and treat it
// as absent.
const json::Json* member(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The non-empty texts of an array, in order (spaces count as text).
std::vector<std::string> texts(const json::Json& array) {
  std::vector<std::string> out;
  // Items that are not strings are dropped without an error, so callers must count the result and
  // not the array they passed in.
  for (const json::Json& item : array)
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
  return out;
}

// The size of the regular file behind `fd` when it lies in [1, maximum].
std::optional<std::int64_t> regularFileSize(int fd, std::int64_t maximum) {
  // The size is read from the open descriptor and not from a path, so it describes the very file
  // that is handed on, even if the path is replaced meanwhile.
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 || status.st_size > maximum)
    return std::nullopt;
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace

// Tries the JSON types in turn: integer, real, then decimal text. Booleans, null, arrays and
// objects reach the end and count as absent, so the caller's default stands.
std::optional<std::int64_t> XPCMLXFinetuneRunner::intValue(const json::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    // Converting an unsigned value above the signed maximum would turn it negative, and a later
    // clamp would then take it for a very small number.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return std::nullopt;
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    const double real = value->get<double>();
    // A real outside the 64-bit range counts as absent.
    if (!std::isfinite(real) || std::trunc(real) < -9.2233720368547758e18 || std::trunc(real) >= 9.2233720368547758e18)
      return std::nullopt;
    // The range check must come first, because converting an out-of-range double to an integer is
    // undefined. The fraction is cut toward zero: 3.9 gives 3 and -0.5 gives 0.
    return static_cast<std::int64_t>(std::trunc(real));
  }
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    std::string_view digits = text;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Refuses a lone sign, a second sign, spaces and decimal points, so " 25" and "2.5" are both
    // absent.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // The minus goes back on before parsing, because the magnitude of the smallest 64-bit value
    // does not fit as a positive number.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), parsed);
    // Digits that overflow 64 bits end here and count as absent; they are not cut to the nearest
    // limit.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

// Text is read by strtod, which also accepts leading spaces, "nan" and "inf". The result can
// therefore be non-finite, and callers have to deal with that.
std::optional<double> XPCMLXFinetuneRunner::doubleValue(const json::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "0.5x" stops at the x and counts as absent.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

XPCMLXFinetuneRunner::Controls XPCMLXFinetuneRunner::controls(const json::Json& payload) {
  Controls c;
  // Clamping follows the integer reading, so 3.9 becomes 3 and then 10, while the text "5000"
  // becomes 2000.
  if (const auto v = intValue(member(payload, "iterations"))) c.iterations = std::clamp<std::int64_t>(*v, 10, 2000);
  // NaN needs its own branch because each comparison with it is false, so std::clamp would hand it
  // back unchanged. Infinities clamp normally: "-inf" gives 0.000001.
  if (const auto v = doubleValue(member(payload, "learning_rate")))
    c.learningRate = std::isnan(*v) ? 0.001 : std::clamp(*v, 0.000001, 0.001);
  if (const auto v = intValue(member(payload, "batch_size"))) c.batchSize = std::clamp<std::int64_t>(*v, 1, 8);
  if (const auto v = intValue(member(payload, "lora_layers"))) c.loraLayers = std::clamp<std::int64_t>(*v, 1, 32);
  return c;
}

XPCMLXFinetuneRunner::Examples XPCMLXFinetuneRunner::examples(const json::Json& payload) {
  const json::Json* given = member(payload, "examples");
  if (given == nullptr || !given->is_array())
    throw RunnerError::executionFailed("mlx_finetune requires 'examples' \u2014 an array of training text strings");
  std::vector<std::string> all = texts(*given);
  // The count is taken after filtering, and the minimum of four applies to the training texts even
  // when the payload brings its own validation set.
  if (all.size() < 4)
    throw RunnerError::executionFailed("mlx_finetune requires at least 4 non-empty 'examples' (got " +
                                       std::to_string(all.size()) + ")");
  Examples out;
  // An array without a usable text is refused, whereas a value that is not an array is ignored and
  // the hold-out below applies.
  if (const json::Json* validation = member(payload, "validation_examples"); validation && validation->is_array()) {
    out.validation = texts(*validation);
    if (out.validation.empty()) throw RunnerError::executionFailed("mlx_finetune requires at least one validation example");
    out.training = std::move(all);
    return out;
  }
  const std::size_t n = all.size();
  // With 10 texts this is min(3, 5) = 3, leaving 7 to train on; with 4 it is min(1, 2) = 1. From
  // four texts up neither part can be empty.
  const std::size_t held = std::min(n / 5 + 1, n / 2);
  // The tail is copied before the resize drops it. Swapping the two steps would hold out the wrong
  // texts.
  out.validation.assign(all.end() - static_cast<std::ptrdiff_t>(held), all.end());
  all.resize(n - held);
  out.training = std::move(all);
  return out;
}

asio::awaitable<RunnerResult> XPCMLXFinetuneRunner::doExecute(Progress progress) {
  if (!job_.task) throw RunnerError::notPrepared();
  // A cancel can arrive between preparation and execution, so it is looked up by task id before
  // any work starts.
  if (cancellationRequested(job_.task->id)) throw exec::CancellationError();
  // The token must be in place before takeRoad, so that the work started there finds it on the
  // job.
  job_.token = executionContext().token().child();
  co_return co_await takeRoad(*job_.task, std::move(progress));
}

asio::awaitable<std::string> XPCMLXFinetuneRunner::authorizedSnapshot(TaskAssignment task, MLXCatalogEntry entry,
                                                                      std::string changed, Progress progress) {
  // Both fetches are fresh: a fine-tune runs for up to two hours on what they authorise.
  asio::awaitable<SignedManifest::Document> first = authorize(task, false, true, progress);
  const SignedManifest::Document document = co_await std::move(first);
  // The descriptor comes from the first document and is computed before entry is moved away below.
  // It fixes what gets staged and goes into the second authorisation.
  const ModelSnapshotDescriptor descriptor = pinnedDescriptor(document, entry, false);
  progress(0.08, std::string("Preparing verified public model files\u2026"));
  asio::awaitable<SignedManifest::Document> staging =
      stageFromHubAndAuthorizeAgain(std::move(task), descriptor, std::move(entry), std::move(changed));
  const SignedManifest::Document fresh = co_await std::move(staging);
  // The envelope returned is the second document's, so the service receives the authorisation
  // obtained after the files were staged.
  co_return fresh->signedEnvelopeJSON;
}

asio::awaitable<RunnerResult> XPCMLXFinetuneRunner::executePlain(TaskAssignment task, Progress progress) {
  // Examples, model and controls are settled from the payload first, so a bad assignment fails
  // before any authorisation or staging.
  const json::Json payload = MediaRunnerIO::payload(task);
  const Examples texts = examples(payload);
  const std::optional<MLXCatalogEntry> entry = catalogEntry(modelConfiguration(task, payload));
  if (!entry || entry->kind != MLXModelKind::llm)
    throw RunnerError::modelLoadFailed("requested MLX LLM is not in the pinned catalog");
  const Controls c = controls(payload);

  asio::awaitable<std::string> authorizing =
      authorizedSnapshot(task, *entry, "fresh signed MLX fine-tune authorization is unavailable or changed", progress);
  std::string signedManifestJSON = co_await std::move(authorizing);
  const XPCMLXFinetuneRequest request = modelRequest<XPCMLXFinetuneRequest>(
      task.id, entry->id, std::move(signedManifestJSON), [&](XPCMLXFinetuneRequest& r) {
        r.trainingExamples = texts.training;
        r.validationExamples = texts.validation;
        r.iterations = c.iterations;
        r.learningRate = c.learningRate;
        r.batchSize = c.batchSize;
        r.loraLayerCount = c.loraLayers;
      });

  progress(0.18, std::string("Starting isolated no-network MLX fine-tune worker\u2026"));
  // Staging can take long, so cancellation is checked again just before the service is called.
  if (job_.heldTaskCancelled()) throw exec::CancellationError();
  // Encoded once, so the string that is measured against the limit is the one that is sent. An
  // oversized request is reported as invalid examples, since the texts are its part of open-ended
  // length.
  const std::string requestJSON = request.encode();
  if (requestJSON.size() > XPCMLXFinetuneRequest::kMaxBytes) contracts::raise(FinetuneError::invalidExamples);
  asio::awaitable<xpc::Message> sent = callWithInput(std::string(job_kinds::kMLXFinetune.plain), requestJSON);
  xpc::Message reply = co_await std::move(sent);
  auto [replyJSON, output] = XPCRunnerFrame::fileReplyParts(reply, malformedResponse);
  // The length is checked before decoding, so an oversized reply is refused without being parsed.
  if (replyJSON.size() > XPCMLXFinetuneResponse::kReplyMaxBytes) malformedResponse();
  XPCMLXFinetuneResponse response =
      decodeInlineReply<XPCMLXFinetuneResponse>(std::move(replyJSON), FinetuneError::malformedResponse);
  response.validate();
  // The reply must name the task and model that were asked for; otherwise another job's adapter
  // could be delivered as this one's.
  if (response.taskID != request.taskID || response.modelID != request.modelID) malformedResponse();

  // The adapter's size lies within kAdapterMaxBytes: the response's own check bounds it.
  asio::awaitable<MediaRunnerIO::Delivery> delivering = deliverOutputFile(
      std::move(output), response.outputBytes, std::nullopt,
      {"xpc-lora-", ".safetensors", "application/octet-stream", 0.94, "Uploading isolated LoRA adapter\u2026"}, task,
      malformedResponse, progress);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);

  json::Json document = trainingResultDocument("mlx.finetune.result", "mlx:xpc_no_network", response.durationSeconds,
                                                {{"model", response.modelID},
                                                 {"iterations_completed", response.iterationsCompleted},
                                                 {"iterations_requested", response.iterationsRequested},
                                                 {"training_examples", response.trainingExamples},
                                                 {"validation_examples", response.validationExamples},
                                                 {"lora_layers", response.loraLayerCount},
                                                 {"stopped_reason", response.stoppedReason},
                                                 {"output_bytes", response.outputBytes}});
  // The loss is optional in the reply, and its key is left out when there is none, not written as
  // null.
  if (response.finalTrainingLoss) document["final_training_loss"] = *response.finalTrainingLoss;
  MediaRunnerIO::merge(delivery, document, "adapter_b64", "output_uri");
  progress(1.0, std::nullopt);

  co_return MediaRunnerIO::deliveredResult(delivery, task.id, response.durationSeconds, kEngineUsed, document,
                                           {{"minutes", trainingMinutes(response.durationSeconds)}});
}

asio::awaitable<RunnerResult> XPCMLXFinetuneRunner::executeSealed(TaskAssignment task, Progress progress) {
  // The caller must have set sealedExecution. The reference points into task, which the coroutine
  // frame owns and which is not moved from here, so it stays valid across each co_await.
  const SealedExecutionAssignment& sealed = *task.sealedExecution;
  // A sealed assignment must not also carry plain input or plain result addresses. Mixing the two
  // forms is refused before anything is fetched.
  if (task.type != kWorkloadID || task.inputURI || task.inlineInputJSON || task.resultPutURL ||
      task.resultPutPrefixURL || !task.requirements.modelId || sealed.signedManifestJSON.empty() ||
      sealed.inputURI.empty() || sealed.outputPutURL.empty())
    contracts::raise(SealedError::malformedRequest);

  // The sealed path names its model exactly, and only a served fine-tune model.
  const MLXModelConfiguration configuration = env_.configuration(task.requirements.modelId, std::nullopt, "");
  const std::optional<MLXCatalogEntry> entry = catalogEntry(configuration);
  if (!entry || entry->id != *task.requirements.modelId || entry->kind != MLXModelKind::llm ||
      env_.servedIDs().count(entry->id) == 0)
    throw RunnerError::modelLoadFailed("requested sealed MLX fine-tune model lacks a signed executable snapshot");

  asio::awaitable<std::string> authorizing = authorizedSnapshot(
      task, *entry, "fresh signed sealed MLX fine-tune authorization is unavailable or changed", progress);
  const std::string modelManifest = co_await std::move(authorizing);
  if (sealed.signedManifestJSON.size() > kSealedManifestMaxBytes) contracts::raise(SealedError::malformedRequest);

  progress(0.13, std::string("Fetching sealed training examples\u2026"));
  asio::awaitable<fs::path> fetch =
      downloader().fetch(sealed.inputURI, TrustedDownloadPurpose::sealedFileCiphertext, task.id, jobToken());
  fs::path downloaded = co_await std::move(fetch);
  // Deletes the downloaded ciphertext whenever the coroutine ends, also by an exception or a
  // cancellation. The descriptor is declared after it and is therefore closed first.
  const files::RemoveOnExit input{std::move(downloaded)};
  const posix::UniqueFd inputFd = openForReading(input.path());
  const std::optional<std::int64_t> inputBytes = regularFileSize(inputFd.get(), kSealedInputMaxBytes);
  if (!inputBytes) sealedMalformedResponse();
  // An empty, oversized or irregular file has already failed as a malformed response; a file of 1
  // to 15 bytes gets this separate error.
  if (*inputBytes < 16) contracts::raise(SealedError::invalidInput);

  // The request carries two manifests: the one that came with the sealed assignment and the model
  // manifest just authorised.
  SealedXPCMLXFinetuneRequest request;
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.signedModelManifestJSON = modelManifest;
  progress(0.18, std::string("Starting sealed no-network MLX fine-tune worker\u2026"));
  if (job_.heldTaskCancelled()) throw exec::CancellationError();
  // The descriptor is lent, not given away: inputFd keeps ownership in this frame and stays open
  // while the reply is awaited.
  asio::awaitable<xpc::Message> sent =
      callWithInput(std::string(job_kinds::kMLXFinetune.sealed), request.encode(), inputFd.get());
  xpc::Message reply = co_await std::move(sent);
  const auto [response, output] = decodeFileReply<SealedXPCMLXFinetuneResponse>(
      reply, std::numeric_limits<std::size_t>::max(), sealedMalformedResponse);
  // The finiteness test is needed beside the sign test, because NaN is not less than zero and
  // would otherwise pass.
  if (response.taskID != task.id || response.engineUsed != kSealedEngineUsed || !std::isfinite(response.durationSeconds) ||
      response.durationSeconds < 0)
    sealedMalformedResponse();
  // Must come before the upload, which takes its expected byte count from this descriptor.
  response.outputDescriptor.validate();

  asio::awaitable<std::string> upload = XPCRunnerFrame::uploadSealedOutput(
      output.get(), task.id, "lora", response.outputDescriptor.ciphertextBytes, kSealedOutputMaxBytes,
      sealedMalformedResponse, sealed.outputPutURL, progress, 0.94, "Uploading sealed LoRA adapter\u2026");
  const std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);
  co_return sealedResult(response, task.id, uri, kSealedContentType);
}

}  // namespace tolvane
