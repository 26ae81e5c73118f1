/*
 * Trains a tabular model on a CSV in a separate service process and turns the reply into a task
 * result. On the plain road, request() vets the options, csvFile() places the table on disk, and
 * the returned model file is accepted only if its size matches the reply; it is then copied into
 * the task's scratch directory for delivery and merged into the JSON from resultDocument(). The
 * sealed road forwards the manifest and ciphertext, checks the reply's identity fields and uploads
 * the returned ciphertext. Both roads finish their checks on a reply before delivering or
 * uploading anything.
 */
#include "app/Runners/xpc_createml_train_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_tabular_training_contract.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/training_result.h"
#include "app/Runners/sealed_result.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using TrainError = XPCCreateMLTrainContractError;
using SealedTrainError = SealedXPCCreateMLTrainContractError;

// Limits the encoded reply on both roads. The output file arrives as a separate handle, so it has
// its own caps: kMaxModelBytes for plain jobs and kSealedOutputMaxBytes for sealed ones.
constexpr std::size_t kReplyMaxBytes = 1'048'576;

// Also passed as the failure callback to decodeFileReply and copyOutput, so their refusals carry
// the same contract error as the explicit checks in executePlain.
[[noreturn]] void malformedResponse() { contracts::raise(TrainError::malformedResponse); }

// The pointer refers into `object`, which must outlive it. A missing key and a value of another
// type both give null, so callers treat {"task":7} as if "task" were absent.
const std::string* stringAt(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// An empty URI counts as none, so a task that carries one can still use its inline CSV.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

XPCCreateMLTrainRequest XPCCreateMLTrainRunner::request(const TaskAssignment& task) {
  const json::Json payload = MediaRunnerIO::payload(task);
  const std::string* target = stringAt(payload, "target");
  if (target == nullptr)
    throw RunnerError::executionFailed("input_rejected: createml_train requires a 'target' column name");
  // Kept when "task" is missing or is not a string.
  std::string kind = "classify";
  if (const std::string* given = stringAt(payload, "task")) {
    kind = *given;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  // A missing or non-numeric limit, such as the string "10", leaves this maximum in place instead
  // of failing the task.
  std::int64_t rows = XPCCreateMLTrainRequest::kMaxRows;
  const auto maxRows = payload.find("max_rows");
  if (maxRows != payload.end() && maxRows->is_number()) {
    // Read as a double so that clamping comes before the cast: converting 1e300 straight to int64
    // would be undefined. Thus 12.9 becomes 12, -5 becomes 1 and 250000 becomes 100000. NaN is
    // handled apart because std::clamp would let it through to the cast.
    const double value = maxRows->get<double>();
    // The integer value, held within 1...100000 (also for values far outside).
    rows = std::isnan(value) ? 1
                             : static_cast<std::int64_t>(
                                   std::clamp(std::trunc(value), 1.0, static_cast<double>(XPCCreateMLTrainRequest::kMaxRows)));
  }
  XPCCreateMLTrainRequest request{task.id, *target, kind, rows};
  try {
    request.validate();
  } catch (const contracts::ContractError&) {
    // Every contract failure gets this one text, so a malformed task id is reported in the same
    // words as an empty target or an unknown task kind.
    throw RunnerError::executionFailed(
        "input_rejected: createml_train requires a non-empty target and task 'classify' or 'regress'");
  }
  return request;
}

// Sources are tried in a fixed order: a non-empty input URI or a "csv_b64" string goes to
// MediaRunnerIO::localFile, and "csv_text" is used only when neither is there. Even an empty
// "csv_b64" string selects the first branch, since only its type is tested.
asio::awaitable<fs::path> XPCCreateMLTrainRunner::csvFile(TaskAssignment task) {
  const json::Json payload = MediaRunnerIO::payload(task);
  if (present(task.inputURI) || stringAt(payload, "csv_b64") != nullptr) {
    asio::awaitable<fs::path> resolving = MediaRunnerIO::localFile(task, TrustedDownload::Purpose::json, "csv_b64",
                                                                   "csv", downloader(), jobToken());
    co_return co_await std::move(resolving);
  }
  const auto lease = TaskScratch::openDirectory(task.id);
  const std::string* csvText = stringAt(payload, "csv_text");
  // The limit is inclusive: 52,428,800 bytes pass and one more is refused, before anything is
  // written.
  if (csvText == nullptr || csvText->empty() || csvText->size() > kCSVTextMaxBytes)
    throw RunnerError::executionFailed("input_rejected: createml_train requires CSV input within the 50 MiB limit");
  lease->replaceFile("inline-csv-text.csv",
                     std::span(reinterpret_cast<const std::uint8_t*>(csvText->data()), csvText->size()));
  co_return lease->url() / "inline-csv-text.csv";
}

json::Json XPCCreateMLTrainRunner::resultDocument(const XPCCreateMLTrainResponse& response) {
  json::Json document = trainingResultDocument("createml.train.result", "createml:xpc_v1", response.trainingSeconds,
                                                {{"task", response.taskKind},
                                                 {"rows", response.rowCount},
                                                 {"features", response.featureColumns},
                                                 {"model_bytes", response.modelBytes},
                                                 {"training_seconds", response.trainingSeconds}});
  // Absent figures leave their key out rather than writing null, so a reply holding only an error
  // figure yields "rmse" and no accuracy keys.
  if (response.trainingAccuracy) document["training_accuracy"] = *response.trainingAccuracy;
  if (response.validationAccuracy) document["validation_accuracy"] = *response.validationAccuracy;
  if (response.rootMeanSquaredError) document["rmse"] = *response.rootMeanSquaredError;
  return document;
}

asio::awaitable<RunnerResult> XPCCreateMLTrainRunner::executePlain(TaskAssignment task, Progress progress) {
  // Runs first so that a task with bad options fails without a download or a call to the service.
  const XPCCreateMLTrainRequest trainRequest = request(task);
  progress(0.05, std::string("Resolving bounded CSV input\u2026"));
  asio::awaitable<fs::path> resolving = csvFile(task);
  const fs::path csv = co_await std::move(resolving);
  // The job may have been cancelled while the table was being fetched; stopping here avoids
  // starting a worker for it.
  checkNotCancelled();

  progress(0.2, std::string("Starting isolated CreateML worker\u2026"));
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(job_kinds::kTabularTraining.plain), trainRequest.encode(), csv);
  xpc::Message reply = co_await std::move(sent);
  auto [response, model] = decodeFileReply<XPCCreateMLTrainResponse>(reply, kReplyMaxBytes, malformedResponse);
  response.validate();
  // A reply can be valid in itself and still belong to another task, so its id has to match.
  if (response.taskID != task.id) malformedResponse();

  // The size is taken from the received handle and must equal the announced one: for 900 announced
  // bytes, a file of 899 or 901 is refused, as is an empty file or a missing size.
  const std::optional<std::int64_t> size = fileSize(model.get(), XPCCreateMLTrainResponse::kMaxModelBytes);
  if (!size || *size < 1 || *size != response.modelBytes) malformedResponse();
  // The task's scratch directory: where its table was placed.
  const fs::path scratch = csv.parent_path();
  // Declared before the copy is written, so a partial file is also removed if copying,
  // cancellation or delivery throws. The random part of the name avoids clashes within the
  // directory.
  const files::RemoveOnExit copy{scratch / ("xpc-createml-" + Uuid::random().uppercase() + ".json")};
  // deliverFile takes a path while the reply supplies only an open handle, hence the copy.
  copyOutput(model.get(), copy.path(), *size, malformedResponse);
  checkNotCancelled();

  progress(0.85, std::string("Uploading trained model\u2026"));
  asio::awaitable<MediaRunnerIO::Delivery> delivering =
      MediaRunnerIO::deliverFile(copy.path(), "application/octet-stream", task, scratch);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);
  json::Json document = resultDocument(response);
  MediaRunnerIO::merge(delivery, document, "model_b64", "output_uri");
  progress(1.0, std::nullopt);

  // The duration is the raw training time, while the metered minutes are read back from the
  // document so that both show the same usage: 0.3 s counts as one second, or 1/60 minute.
  co_return RunnerResult::inlineResult(
      task.id, response.trainingSeconds, kWorkloadID, json::dump(document),
      std::map<std::string, double>{{"minutes", document["usage"]["minutes"].get<double>()}});
}

asio::awaitable<RunnerResult> XPCCreateMLTrainRunner::executeSealed(TaskAssignment task, Progress progress) {
  const SealedExecutionAssignment sealed = *task.sealedExecution;
  // A wrong type, a bad shape and an oversized manifest are all refused before the ciphertext is
  // fetched.
  if (task.type != kWorkloadID || !sealedShapeValid(task) || sealed.signedManifestJSON.size() > kSealedManifestMaxBytes)
    contracts::raise(SealedTrainError::malformedRequest);

  progress(0.05, std::string("Fetching sealed CSV input\u2026"));
  asio::awaitable<fs::path> fetch = fetchSealedCiphertext(task);
  // Awaited on its own line: GCC 12 destroys a temporary twice when co_await
  // sits inside a braced initialiser.
  fs::path downloadedFile = co_await std::move(fetch);
  const files::RemoveOnExit downloaded{std::move(downloadedFile)};
  posix::UniqueFd ciphertext = openForReading(downloaded.path());
  // Measured on the open handle rather than the path, so the size checked is that of the file
  // handed to the worker.
  const std::optional<std::int64_t> inputBytes = fileSize(ciphertext.get(), kSealedInputMaxBytes);
  if (!inputBytes || *inputBytes < 1) contracts::raise(SealedTrainError::malformedResponse);
  // Non-empty input below the minimum gets its own error: 15 bytes are refused here, 16 go
  // through.
  if (*inputBytes < kSealedInputMinBytes) contracts::raise(SealedTrainError::invalidInput);

  progress(0.2, std::string("Starting sealed no-network Create ML worker\u2026"));
  SealedXPCCreateMLTrainRequest sealedRequest;
  sealedRequest.signedManifestJSON = sealed.signedManifestJSON;
  asio::awaitable<xpc::Message> sent =
      executeSealedIsolated(std::string(job_kinds::kTabularTraining.sealed), sealedRequest.encode(),
                            std::move(ciphertext));
  xpc::Message reply = co_await std::move(sent);
  const auto malformed = [] { contracts::raise(SealedTrainError::malformedResponse); };
  const auto [response, output] = decodeFileReply<SealedXPCCreateMLTrainResponse>(reply, kReplyMaxBytes, malformed);
  // The isfinite test is needed beside the comparison because positive infinity would satisfy >=
  // 0.
  if (response.taskID != task.id || response.engineUsed != kSealedEngine ||
      !(std::isfinite(response.durationSeconds) && response.durationSeconds >= 0))
    contracts::raise(SealedTrainError::malformedResponse);
  // Must precede the upload, which takes the expected length from this descriptor and fails as
  // malformed if the file is shorter.
  response.outputDescriptor.validate();

  asio::awaitable<std::string> upload = uploadSealedOutput(
      output.get(), task.id, "createml", response.outputDescriptor.ciphertextBytes, kSealedOutputMaxBytes, malformed,
      sealed.outputPutURL, progress, 0.9, "Uploading sealed Create ML result\u2026");
  const std::string uri = co_await std::move(upload);
  progress(1.0, std::nullopt);

  co_return sealedResult(response, task.id, uri, kSealedContentType);
}

}  // namespace tolvane
