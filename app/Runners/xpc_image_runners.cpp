/*
 * Turns an image filter or HEIC task into one call to an isolated worker and the worker's reply
 * into the task's result. On the plain road the input blobs are resolved, packed into a temporary
 * payload file and sent with a request through callPlain, and the JSON in the reply becomes an
 * inline result. On the sealed road sealedRoad opens the encrypted input, exchanges its descriptor
 * for an output descriptor and a response, checks the response and passes the output on for
 * delivery. Both roads are shared, and a constant Kind plus two small callbacks supply what
 * differs. The held task and its connection live in `job_`, so a task has to be prepared before it
 * is executed.
 */
#include "app/Runners/xpc_image_runners.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/sealed_image_filter_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Networking/artifact_upload.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_result.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using FilterError = XPCImageFilterContractError;
using SealedFilterError = SealedXPCImageFilterContractError;
using HEICError = XPCHEICContractError;
using SealedHEICError = SealedXPCHEICContractError;

constexpr char kNoImage[] = "input_rejected: No image data found in input";

// The two kinds: workload, methods, sealed engine and output cap, the scratch
// copy's name, and their progress texts.
const XPCImageRunner::Kind kFilterKind{XPCImageFilterRunner::kWorkloadID,
                                      job_kinds::kImageFilter.plain,
                                      job_kinds::kImageFilter.sealed,
                                      XPCImageFilterRunner::kSealedEngineUsed,
                                      XPCImageFilterRunner::kSealedOutputMaxBytes,
                                      "image-filter",
                                      0.15,
                                      "Starting isolated image filter\u2026",
                                      "Starting sealed no-network image-filter worker\u2026",
                                      "Uploading sealed image-filter result\u2026"};
// The initialisers are positional and must follow the order of Kind's fields. The three progress
// texts at the end are all strings, so swapping two of them would still compile. The starting
// fraction of 0.2 lies above the 0.05 that the plain HEIC road reports first, which keeps its
// progress rising.
const XPCImageRunner::Kind kHEICKind{XPCHEICRunner::kWorkloadID,
                                    job_kinds::kHEIC.plain,
                                    job_kinds::kHEIC.sealed,
                                    XPCHEICRunner::kSealedEngineUsed,
                                    XPCHEICRunner::kSealedOutputMaxBytes,
                                    "heic",
                                    0.2,
                                    "Starting isolated HEIC worker\u2026",
                                    "Starting sealed no-network HEIC worker\u2026",
                                    "Uploading sealed HEIC result\u2026"};

// The lambda takes an unsigned char because std::tolower is undefined for negative values, and
// bytes of non-ASCII text are negative where char is signed.
std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

namespace ImageRunnerIO {

// The options stay empty because a filter chain travels in the request JSON, not in the payload.
// No limit is applied here: the number and size of the blobs, including an empty list, are left to
// the encoder.
std::vector<std::uint8_t> encodePayload(const std::vector<VisionRunnerIO::InputBlob>& blobs) {
  std::vector<XPCVisionOCRPayload::Document> documents;
  documents.reserve(blobs.size());
  for (const auto& blob : blobs) documents.push_back({blob.filename, blob.bytes});
  return XPCVisionOCRPayload::encode(json::Json::object(), documents);
}

// Encoding finishes before the file step is called, so blobs that the encoder refuses leave no
// file behind. The caller has to delete the file at the returned path.
fs::path writePayload(const std::vector<VisionRunnerIO::InputBlob>& blobs, const fs::path& directory,
                      const std::string& prefix, const std::string& cannotCreate) {
  return RunnerSteps::writePrivateFile(encodePayload(blobs), prefix, cannotCreate, directory);
}

// Both of the encoder's error types become the same `tooLarge` text, whichever rule was broken.
// Any other exception passes through unchanged.
fs::path writeBoundedPayload(const std::vector<VisionRunnerIO::InputBlob>& blobs, const fs::path& directory,
                             const std::string& prefix, const std::string& cannotCreate, const std::string& tooLarge) {
  try {
    return writePayload(blobs, directory, prefix, cannotCreate);
  } catch (const contracts::ContractError&) {
    throw RunnerError::executionFailed(tooLarge);
  } catch (const json::JsonError&) {
    throw RunnerError::executionFailed(tooLarge);
  }
}

}  // namespace ImageRunnerIO

// ---- shared

template <class Response, class Error>
asio::awaitable<Response> XPCImageRunner::callPlain(TaskAssignment task, Progress progress, const Kind& kind,
                                                    fs::path payload, std::string requestJSON, Error malformed) {
  progress(kind.startingFraction, kind.starting);
  // An asio awaitable is lazy and can only be moved: nothing is sent until the co_await on the
  // next line, which needs the std::move. The same two-step form is used for the other calls in
  // these runners.
  asio::awaitable<xpc::Message> sent = executeIsolated(std::string(kind.method), std::move(requestJSON), payload);
  const xpc::Message reply = co_await std::move(sent);
  // The cap grows with the response type: a result limit of 1,000,000 bytes would allow a reply of
  // 2,065,536.
  co_return plainReply<Response>(reply, 2 * Response::kMaxResultBytes + 65'536, malformed, task);
}

template <class SealedRequest, class SealedResponse, class Error, class Accepts, class Measures>
asio::awaitable<RunnerResult> XPCImageRunner::sealedRoad(TaskAssignment task, Progress progress, const Kind& kind,
                                                         Accepts accepts, Measures metering) {
  // Passed on as a callable to the exchange and the delivery, so their failures raise the same
  // error of this kind's own contract as the checks made here.
  const auto malformed = [] { contracts::raise(Error::malformedResponse); };
  // Checked before the first progress report and before any input is fetched, so a misshapen task
  // costs no transfer.
  if (!sealedTaskValid(task, kind.workloadID, ImageRunnerIO::kSealedManifestMaxBytes))
    contracts::raise(Error::malformedRequest);
  progress(0.05, std::string("Fetching sealed image input\u2026"));
  asio::awaitable<SealedInputFile> fetch = openSealedInput(task, ImageRunnerIO::kSealedInputMaxBytes);
  SealedInputFile input = co_await std::move(fetch);
  // The size is optional and must be tested before it is read. The two checks give different
  // errors: a missing size or 0 is malformedResponse, 1 to 15 bytes is invalidInput, and 16 is the
  // first size that passes.
  if (!input.size || *input.size < 1) malformed();
  if (*input.size < ImageRunnerIO::kSealedInputMinBytes) contracts::raise(Error::invalidInput);

  progress(0.2, kind.sealedStarting);
  asio::awaitable<std::pair<posix::UniqueFd, SealedResponse>> exchanging =
      exchangeSealed<SealedRequest, SealedResponse>(kind.sealedMethod, task, std::move(input.fd),
                                                    ImageRunnerIO::kSealedReplyMaxBytes, malformed);
  auto [output, response] = co_await std::move(exchanging);
  // The reply must name this task and the sealed engine before the kind's own check is asked. If
  // either refuses, `output` closes its descriptor as the exception unwinds, and nothing is
  // uploaded.
  if (!RunnerSteps::sealedReplyFor(response, task.id, kind.sealedEngine) || !accepts(response)) malformed();
  // Measured in a statement of its own because the next one moves `response` away. Inside that
  // call the order of the arguments isn't fixed, so the metering could read a response that was
  // already moved from.
  Metering measured = metering(response);
  asio::awaitable<RunnerResult> delivering =
      deliverSealed(task, std::move(output), std::move(response),
                    SealedUpload{kind.name, kind.sealedOutputMaximumBytes, malformed, 0.88, kind.uploading}, progress,
                    std::move(measured));
  co_return co_await std::move(delivering);
}

// ---- Image filter

XPCImageFilterRunner::XPCImageFilterRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
    : KindRunner(std::move(executor), std::move(environment), EngineClass::gpu) {}

// Expects a lower-cased name; "Blur" would miss the table and give 0. Names without an entry, such
// as "auto_enhance", "grayscale" and unknown ones, also give 0, and it is left to the operation's
// validation to judge the name.
double XPCImageFilterRunner::defaultAmount(const std::string& name) {
  static const std::map<std::string, double> kDefaults = {{"sepia", 1.0},      {"blur", 8.0},     {"sharpen", 0.5},
                                                          {"brightness", 0.1}, {"contrast", 1.1}, {"saturation", 1.2}};
  const auto found = kDefaults.find(name);
  return found == kDefaults.end() ? 0.0 : found->second;
}

XPCImageFilterRequest XPCImageFilterRunner::request(const TaskAssignment& task) {
  const json::Json payload = MediaRunnerIO::payload(task);
  json::Json chain = json::Json::array({{{"op", "auto_enhance"}, {"amount", 0}}});
  const auto ops = payload.find("ops");
  // The task's chain is taken whole or not at all: one step that isn't an object, as in ["sepia",
  // {"op": "blur"}], leaves the single "auto_enhance" in place. The test for an empty array is
  // needed because std::all_of is true for an empty range.
  if (ops != payload.end() && ops->is_array() && !ops->empty() &&
      std::all_of(ops->begin(), ops->end(), [](const json::Json& step) { return step.is_object(); }))
    chain = *ops;
  XPCImageFilterRequest request;
  request.taskID = task.id;
  for (const json::Json& step : chain) {
    XPCImageFilterOperation operation;
    const auto op = step.find("op");
    // A missing or non-string "op" becomes an empty name and goes to validate() like any other.
    operation.name = lowerCased(op != step.end() && op->is_string() ? op->get<std::string>() : std::string());
    const auto amount = step.find("amount");
    // Booleans count as 1 and 0. An amount of another type, such as a string, is treated as
    // absent: {"op": "Blur", "amount": "3"} runs with blur's default of 8.
    if (amount != step.end() && amount->is_boolean()) {
      operation.amount = amount->get<bool>() ? 1.0 : 0.0;
    } else if (amount != step.end() && amount->is_number()) {
      operation.amount = amount->get<double>();
    } else {
      operation.amount = defaultAmount(operation.name);
    }
    // The alias is replaced before validation, so the contract and the worker see only
    // "grayscale". The default looked up above is 0 under either name.
    if (operation.name == "mono") operation.name = "grayscale";
    operation.validate();
    request.operations.push_back(std::move(operation));
  }
  // Runs after every step has been validated, so a bad operation is reported ahead of a bad task
  // id.
  request.validate();
  return request;
}

// The type is checked first, so a task of another kind leaves the held one untouched. The id is
// erased from the cancelled set so that an earlier cancel doesn't stop this run, and that must
// come before the move, which gives the task away.
asio::awaitable<void> XPCImageFilterRunner::doPrepare(TaskAssignment task) {
  if (task.type != kWorkloadID) throw RunnerError::notPrepared();
  job_.cancelled.erase(task.id);
  job_.accept(std::move(task));
  co_return;
}

// A cancel for another id, or one that comes before there is a connection, for instance while the
// input is still loading, does nothing and is not remembered.
asio::awaitable<void> XPCImageFilterRunner::doCancel(std::string taskId) {
  if (job_.task && job_.task->id == taskId && job_.connection) job_.cancel(taskId);
  co_return;
}

asio::awaitable<RunnerResult> XPCImageFilterRunner::executePlain(TaskAssignment task, Progress progress) {
  // Built before the input is resolved, so a chain the contract refuses fails without any image
  // being loaded.
  const XPCImageFilterRequest filterRequest = request(task);
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving =
      VisionRunnerIO::requireInputBlobs(task, downloader(), jobToken(), kNoImage);
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);
  // The guard deletes the payload file when the coroutine ends, by return or by exception, so it
  // has to stay in scope until the worker has answered. The encoder's errors pass on here as they
  // are, unlike on the HEIC road.
  const files::RemoveOnExit payload{ImageRunnerIO::writePayload(
      blobs, fs::temp_directory_path(), "tv-xpc-image-filter-", "Could not prepare isolated image input")};
  asio::awaitable<XPCImageFilterResponse> calling = callPlain<XPCImageFilterResponse>(
      task, progress, kFilterKind, payload.path(), filterRequest.encode(), FilterError::malformedResponse);
  const XPCImageFilterResponse response = co_await std::move(calling);
  progress(1.0, std::nullopt);
  // The metered number of images is the one the worker reports, not the number of blobs sent.
  co_return inlineResult(task, response.durationSeconds, kWorkloadID, response.inlineResultJSON,
                         {{"images", static_cast<double>(response.imageCount)}});
}

// The filter adds no check of its own to the shared ones. Its Metering() is an empty optional, not
// an empty map, so a sealed filter job supplies no image count, while the plain one does.
asio::awaitable<RunnerResult> XPCImageFilterRunner::executeSealed(TaskAssignment task, Progress progress) {
  asio::awaitable<RunnerResult> running =
      sealedRoad<SealedXPCImageFilterRequest, SealedXPCImageFilterResponse, SealedFilterError>(
          task, std::move(progress), kFilterKind, [](const SealedXPCImageFilterResponse&) { return true; },
          [](const SealedXPCImageFilterResponse&) { return Metering(); });
  co_return co_await std::move(running);
}

// ---- HEIC conversion

XPCHEICRunner::XPCHEICRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
    : KindRunner(std::move(executor), std::move(environment), EngineClass::videoToolbox, kWorkloadID) {}

asio::awaitable<RunnerResult> XPCHEICRunner::doExecute(Progress progress) {
  // Without a held task this runner answers the cancellation error, not "not prepared".
  if (!job_.task) throw exec::CancellationError();
  co_return co_await XPCImageRunner::doExecute(std::move(progress));
}

asio::awaitable<RunnerResult> XPCHEICRunner::executePlain(TaskAssignment task, Progress progress) {
  progress(0.05, std::string("Preparing bounded image input\u2026"));
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving =
      VisionRunnerIO::requireInputBlobs(task, downloader(), jobToken(), kNoImage);
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);
  // Input that doesn't fit is reported as a rejected input with a fixed text, not as a contract
  // error. The guard removes the file on every way out, including the cancellation check that
  // follows.
  const files::RemoveOnExit payload{ImageRunnerIO::writeBoundedPayload(
      blobs, fs::temp_directory_path(), "tv-xpc-heic-input-", "Could not prepare bounded HEIC worker input",
      "input_rejected: HEIC conversion input exceeds its bounded worker envelope")};
  // Loading and packing the images can take a while, so a cancel that arrived meanwhile is
  // honoured here, before the worker is started.
  checkNotCancelled();
  asio::awaitable<XPCHEICResponse> calling = callPlain<XPCHEICResponse>(
      task, progress, kHEICKind, payload.path(), XPCHEICRequest{task.id}.encode(), HEICError::malformedResponse);
  const XPCHEICResponse response = co_await std::move(calling);
  progress(1.0, std::nullopt);
  co_return inlineResult(task, response.durationSeconds, kWorkloadID, response.inlineResultJSON,
                         {{"bytes", static_cast<double>(response.totalBytes)}});
}

asio::awaitable<RunnerResult> XPCHEICRunner::executeSealed(TaskAssignment task, Progress progress) {
  asio::awaitable<RunnerResult> running = sealedRoad<SealedXPCHEICRequest, SealedXPCHEICResponse, SealedHEICError>(
      task, std::move(progress), kHEICKind,
      [](const SealedXPCHEICResponse& response) {
        // The output is encrypted, so these two counts are what the app can check about its
        // content. A reply with no images or no bytes, or with more than the plain contract's
        // maximum, ends as malformedResponse.
        return response.imageCount >= 1 && response.imageCount <= XPCHEICResponse::kMaxImages &&
               response.totalBytes >= 1 && response.totalBytes <= XPCHEICResponse::kMaxTotalBytes;
      },
      [](const SealedXPCHEICResponse& response) {
        // Called only after the range check has passed, so the metered bytes lie between 1 and
        // kMaxTotalBytes.
        return Metering(std::map<std::string, double>{{"bytes", static_cast<double>(response.totalBytes)}});
      });
  co_return co_await std::move(running);
}

}  // namespace tolvane
