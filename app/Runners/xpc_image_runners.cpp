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

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

namespace ImageRunnerIO {

std::vector<std::uint8_t> encodePayload(const std::vector<VisionRunnerIO::InputBlob>& blobs) {
  std::vector<XPCVisionOCRPayload::Document> documents;
  documents.reserve(blobs.size());
  for (const auto& blob : blobs) documents.push_back({blob.filename, blob.bytes});
  return XPCVisionOCRPayload::encode(json::Json::object(), documents);
}

fs::path writePayload(const std::vector<VisionRunnerIO::InputBlob>& blobs, const fs::path& directory,
                      const std::string& prefix, const std::string& cannotCreate) {
  return writeNewFile(encodePayload(blobs), directory, prefix, cannotCreate);
}

fs::path writeNewFile(const std::vector<std::uint8_t>& payload, const fs::path& directory, const std::string& prefix,
                      const std::string& cannotCreate) {
  const fs::path file = directory / (prefix + Uuid::random().uppercase());
  posix::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw RunnerError::executionFailed(cannotCreate);
  try {
    posix::writeAll(out.get(), crypto::ByteView(payload.data(), payload.size()));
    if (out.close() != 0) throw RunnerError::executionFailed(cannotCreate);
  } catch (...) {
    std::error_code ignored;
    fs::remove(file, ignored);
    throw RunnerError::executionFailed(cannotCreate);
  }
  return file;
}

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

// ---- Image filter

XPCImageFilterRunner::XPCImageFilterRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
    : XPCRunnerFrame(std::move(executor), std::move(environment)) {}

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
  if (ops != payload.end() && ops->is_array() && !ops->empty() &&
      std::all_of(ops->begin(), ops->end(), [](const json::Json& step) { return step.is_object(); }))
    chain = *ops;
  XPCImageFilterRequest request;
  request.taskID = task.id;
  for (const json::Json& step : chain) {
    XPCImageFilterOperation operation;
    const auto op = step.find("op");
    operation.name = lowerCased(op != step.end() && op->is_string() ? op->get<std::string>() : std::string());
    const auto amount = step.find("amount");
    if (amount != step.end() && amount->is_boolean()) {
      operation.amount = amount->get<bool>() ? 1.0 : 0.0;
    } else if (amount != step.end() && amount->is_number()) {
      operation.amount = amount->get<double>();
    } else {
      operation.amount = defaultAmount(operation.name);
    }
    if (operation.name == "mono") operation.name = "grayscale";
    operation.validate();
    request.operations.push_back(std::move(operation));
  }
  request.validate();
  return request;
}

asio::awaitable<void> XPCImageFilterRunner::doPrepare(TaskAssignment task) {
  if (task.type != kWorkloadID) throw RunnerError::notPrepared();
  job_.cancelled.erase(task.id);
  job_.accept(std::move(task));
  co_return;
}

asio::awaitable<void> XPCImageFilterRunner::doCancel(std::string taskId) {
  if (job_.task && job_.task->id == taskId && job_.connection) job_.cancel(taskId);
  co_return;
}

asio::awaitable<RunnerResult> XPCImageFilterRunner::doExecute(Progress progress) {
  const TaskAssignment task = heldTask();
  if (task.sealedExecution) co_return co_await executeSealed(task, std::move(progress));
  co_return co_await executePlain(task, std::move(progress));
}

asio::awaitable<RunnerResult> XPCImageFilterRunner::executePlain(TaskAssignment task, Progress progress) {
  const XPCImageFilterRequest filterRequest = request(task);
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving =
      VisionRunnerIO::resolveInputBlobs(task, downloader(), jobToken());
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);
  if (blobs.empty()) throw RunnerError::executionFailed(kNoImage);
  const files::RemoveOnExit payload{ImageRunnerIO::writePayload(
      blobs, fs::temp_directory_path(), "tv-xpc-image-filter-", "Could not prepare isolated image input")};
  posix::UniqueFd input = openForReading(payload.path());

  progress(0.15, std::string("Starting isolated image filter\u2026"));
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(job_kinds::kImageFilter.plain), filterRequest.encode(), std::move(input));
  const xpc::Message reply = co_await std::move(sent);
  const auto response = ImageRunnerIO::decodeReply<XPCImageFilterResponse>(
      reply, 2 * XPCImageFilterResponse::kMaxResultBytes + 65'536, FilterError::malformedResponse);
  response.validate();
  if (response.taskID != task.id) contracts::raise(FilterError::malformedResponse);
  progress(1.0, std::nullopt);
  co_return inlineResult(task, response.durationSeconds, kWorkloadID, response.inlineResultJSON,
                         {{"images", static_cast<double>(response.imageCount)}});
}

asio::awaitable<RunnerResult> XPCImageFilterRunner::executeSealed(TaskAssignment task, Progress progress) {
  const SealedExecutionAssignment sealed = *task.sealedExecution;
  if (task.type != kWorkloadID || !sealedShapeValid(task) ||
      sealed.signedManifestJSON.size() > ImageRunnerIO::kSealedManifestMaxBytes)
    contracts::raise(SealedFilterError::malformedRequest);
  progress(0.05, std::string("Fetching sealed image input\u2026"));
  asio::awaitable<SealedInputFile> fetch = openSealedInput(task, ImageRunnerIO::kSealedInputMaxBytes);
  SealedInputFile input = co_await std::move(fetch);
  if (!input.size || *input.size < 1) contracts::raise(SealedFilterError::malformedResponse);
  if (*input.size < ImageRunnerIO::kSealedInputMinBytes) contracts::raise(SealedFilterError::invalidInput);

  progress(0.2, std::string("Starting sealed no-network image-filter worker\u2026"));
  SealedXPCImageFilterRequest sealedRequest;
  sealedRequest.signedManifestJSON = sealed.signedManifestJSON;
  asio::awaitable<xpc::Message> sent =
      executeSealedIsolated(std::string(job_kinds::kImageFilter.sealed), sealedRequest.encode(), std::move(input.fd));
  xpc::Message reply = co_await std::move(sent);
  const auto [output, response] =
      ImageRunnerIO::takeSealedReply<SealedXPCImageFilterResponse>(reply, SealedFilterError::malformedResponse);
  if (response.taskID != task.id || response.engineUsed != kSealedEngine ||
      !(std::isfinite(response.durationSeconds) && response.durationSeconds >= 0))
    contracts::raise(SealedFilterError::malformedResponse);
  response.outputDescriptor.validate();

  asio::awaitable<std::string> upload = uploadSealedOutput(
      output.get(), task.id, "image-filter", response.outputDescriptor.ciphertextBytes, kSealedOutputMaxBytes,
      [] { contracts::raise(SealedFilterError::malformedResponse); }, sealed.outputPutURL, progress, 0.88,
      "Uploading sealed image-filter result\u2026");
  const std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);

  co_return sealedResult(response, task.id, uri, "application/json");
}

// ---- HEIC conversion

XPCHEICRunner::XPCHEICRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
    : XPCRunnerFrame(std::move(executor), std::move(environment)) {}

asio::awaitable<void> XPCHEICRunner::doPrepare(TaskAssignment task) {
  if (task.type != kWorkloadID || job_.isCancelled(task.id)) throw RunnerError::notPrepared();
  job_.accept(std::move(task));
  co_return;
}

asio::awaitable<RunnerResult> XPCHEICRunner::doExecute(Progress progress) {
  // Without a held task this runner answers the cancellation error, not "not prepared".
  if (!job_.task) throw exec::CancellationError();
  const TaskAssignment task = heldTask();
  if (task.sealedExecution) co_return co_await executeSealed(task, std::move(progress));
  co_return co_await executePlain(task, std::move(progress));
}

asio::awaitable<RunnerResult> XPCHEICRunner::executePlain(TaskAssignment task, Progress progress) {
  progress(0.05, std::string("Preparing bounded image input\u2026"));
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving =
      VisionRunnerIO::resolveInputBlobs(task, downloader(), jobToken());
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);
  if (blobs.empty()) throw RunnerError::executionFailed(kNoImage);
  const files::RemoveOnExit payload{ImageRunnerIO::writeBoundedPayload(
      blobs, fs::temp_directory_path(), "tv-xpc-heic-input-", "Could not prepare bounded HEIC worker input",
      "input_rejected: HEIC conversion input exceeds its bounded worker envelope")};
  posix::UniqueFd input = openForReading(payload.path());
  checkNotCancelled();

  progress(0.2, std::string("Starting isolated HEIC worker\u2026"));
  const XPCHEICRequest heicRequest{task.id};
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(job_kinds::kHEIC.plain), heicRequest.encode(), std::move(input));
  const xpc::Message reply = co_await std::move(sent);
  const auto response = ImageRunnerIO::decodeReply<XPCHEICResponse>(
      reply, 2 * XPCHEICResponse::kMaxResultBytes + 65'536, HEICError::malformedResponse);
  response.validate();
  if (response.taskID != task.id) contracts::raise(HEICError::malformedResponse);
  progress(1.0, std::nullopt);
  co_return inlineResult(task, response.durationSeconds, kWorkloadID, response.inlineResultJSON,
                         {{"bytes", static_cast<double>(response.totalBytes)}});
}

asio::awaitable<RunnerResult> XPCHEICRunner::executeSealed(TaskAssignment task, Progress progress) {
  const SealedExecutionAssignment sealed = *task.sealedExecution;
  if (task.type != kWorkloadID || !sealedShapeValid(task) ||
      sealed.signedManifestJSON.size() > ImageRunnerIO::kSealedManifestMaxBytes)
    contracts::raise(SealedHEICError::malformedRequest);
  progress(0.05, std::string("Fetching sealed image input\u2026"));
  asio::awaitable<SealedInputFile> fetch = openSealedInput(task, ImageRunnerIO::kSealedInputMaxBytes);
  SealedInputFile input = co_await std::move(fetch);
  if (!input.size || *input.size < 1) contracts::raise(SealedHEICError::malformedResponse);
  if (*input.size < ImageRunnerIO::kSealedInputMinBytes) contracts::raise(SealedHEICError::invalidInput);

  progress(0.2, std::string("Starting sealed no-network HEIC worker\u2026"));
  SealedXPCHEICRequest sealedRequest;
  sealedRequest.signedManifestJSON = sealed.signedManifestJSON;
  asio::awaitable<xpc::Message> sent =
      executeSealedIsolated(std::string(job_kinds::kHEIC.sealed), sealedRequest.encode(), std::move(input.fd));
  xpc::Message reply = co_await std::move(sent);
  const auto [output, response] =
      ImageRunnerIO::takeSealedReply<SealedXPCHEICResponse>(reply, SealedHEICError::malformedResponse);
  if (response.taskID != task.id || response.engineUsed != kSealedEngine ||
      !(std::isfinite(response.durationSeconds) && response.durationSeconds >= 0) || response.imageCount < 1 ||
      response.imageCount > XPCHEICResponse::kMaxImages || response.totalBytes < 1 ||
      response.totalBytes > XPCHEICResponse::kMaxTotalBytes)
    contracts::raise(SealedHEICError::malformedResponse);
  response.outputDescriptor.validate();

  asio::awaitable<std::string> upload = uploadSealedOutput(
      output.get(), task.id, "heic", response.outputDescriptor.ciphertextBytes, kSealedOutputMaxBytes,
      [] { contracts::raise(SealedHEICError::malformedResponse); }, sealed.outputPutURL, progress, 0.88,
      "Uploading sealed HEIC result\u2026");
  const std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);

  co_return sealedResult(response, task.id, uri, "application/json",
                         std::map<std::string, double>{{"bytes", static_cast<double>(response.totalBytes)}});
}

}  // namespace tolvane
