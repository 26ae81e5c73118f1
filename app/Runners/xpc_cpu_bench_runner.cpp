/*
 * Takes the task held in job_ to the compute service and turns the reply into a RunnerResult.
 * Prepare has to come first, since execution throws when no task is held. The plain path sends
 * little more than the task id and returns the service's JSON inline; the sealed path downloads
 * ciphertext, sends it with the signed manifest, checks the reply and uploads the ciphertext that
 * comes back. Both go through one request helper, and the cancel token in job_ reaches the
 * download as well as the request.
 */
#include "app/Runners/xpc_cpu_bench_runner.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/Execution/cpu_benchmark_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_result.h"
#include "app/Runners/xpc_runner_connection.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A sealed reply has to name exactly this engine, or executeSealed refuses it.
constexpr char kSealedEngine[] = "cpu_bench:sealed_xpc_v1";

// The downloaded ciphertext, whole; a file past the ceiling is refused before
// it is read.
std::string readCiphertext(const fs::path& path) {
  // With the error_code overload a missing file raises the same contract error as one of the wrong
  // size, not a filesystem_error. The bounds are inclusive: 16 and 65,552 bytes pass, 15 and
  // 65,553 do not.
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size < XPCCPUBenchRunner::kSealedInputMinBytes || size > XPCCPUBenchRunner::kSealedInputMaxBytes)
    contracts::raise(SealedXPCCPUBenchContractError::malformedRequest);
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // The read fails if the file has shrunk since it was measured, and the peek finds a byte if it
  // has grown, so the returned string is the whole file at the measured size.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.peek() != EOF)
    contracts::raise(SealedXPCCPUBenchContractError::malformedRequest);
  return bytes;
}

}  // namespace

XPCCPUBenchRunner::XPCCPUBenchRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                     std::shared_ptr<const TrustedDownload> download)
    : ServiceJobRunner(std::move(executor)), connect_(std::move(connect)), download_(std::move(download)) {}

const TrustedDownload& XPCCPUBenchRunner::download() const { return download_ ? *download_ : TrustedDownload::shared(); }

asio::awaitable<void> XPCCPUBenchRunner::doPrepare(TaskAssignment task) {
  // A cancel can arrive before its task is prepared; job_ remembers the id, so the task is refused
  // here and never held.
  if (task.type != kWorkloadID || job_.isCancelled(task.id)) throw RunnerError::notPrepared();
  job_.accept(std::move(task));
  co_return;
}

asio::awaitable<RunnerResult> XPCCPUBenchRunner::doExecute(Progress progress) {
  // Executing with nothing prepared ends as a cancellation too, not as notPrepared.
  if (!job_.task || job_.heldTaskCancelled()) throw exec::CancellationError();
  // Both paths take the task by reference and suspend many times; this copy in the coroutine's
  // frame keeps those references valid whatever happens to job_.task meanwhile.
  const TaskAssignment task = *job_.task;
  if (task.sealedExecution) co_return co_await executeSealed(task, progress);
  co_return co_await executePlain(task, progress);
}

asio::awaitable<RunnerResult> XPCCPUBenchRunner::executePlain(const TaskAssignment& task, const Progress& progress) {
  const XPCCPUBenchRequest request{task.id};
  request.validate();
  progress(0.05, std::string("Starting isolated CPU benchmark\u2026"));
  const std::string reply = co_await call(std::string(job_kinds::kCPUBench.plain), request.encode());
  constexpr auto malformed = XPCCPUBenchContractError::malformedResponse;
  const auto response = decodedText<XPCCPUBenchResponse>(reply, malformed);
  try {
    // A contract error from the validation is replaced by malformedResponse, so the caller sees
    // one error for a reply that breaks the contract.
    response.validate();
  } catch (const contracts::ContractError&) {
    contracts::raise(malformed);
  }
  // The result below is built with this task's id, so without this check another task's figures
  // would be reported under it.
  if (response.taskID != task.id) contracts::raise(malformed);
  progress(1.0, std::nullopt);
  co_return RunnerResult::inlineResult(task.id, response.durationSeconds, kWorkloadID, response.inlineResultJSON);
}

asio::awaitable<RunnerResult> XPCCPUBenchRunner::executeSealed(const TaskAssignment& task, const Progress& progress) {
  constexpr auto malformedRequest = SealedXPCCPUBenchContractError::malformedRequest;
  constexpr auto malformedResponse = SealedXPCCPUBenchContractError::malformedResponse;
  const SealedExecutionAssignment& sealed = *task.sealedExecution;
  // A sealed task may carry its input and output places only inside sealedExecution. A plain input
  // or result URL beside it is refused before anything is downloaded.
  if (task.inputURI || task.inlineInputJSON || task.resultPutURL || task.resultPutPrefixURL ||
      sealed.signedManifestJSON.empty() || sealed.inputURI.empty() || sealed.outputPutURL.empty() ||
      sealed.signedManifestJSON.size() > sealed::kSignedManifestMaxBytes)
    contracts::raise(malformedRequest);

  progress(0.05, std::string("Fetching sealed benchmark input\u2026"));
  fs::path fetched =
      co_await download().fetch(sealed.inputURI, TrustedDownload::Purpose::sealedCiphertext, task.id, job_.token);
  std::string ciphertext;
  {
    // The download is removed as soon as it is read, whatever the read's outcome.
    const files::RemoveOnExit downloaded{std::move(fetched)};
    ciphertext = readCiphertext(downloaded.path());
  }

  progress(0.2, std::string("Starting sealed no-network benchmark worker\u2026"));
  SealedXPCCPUBenchRequest request;
  request.signedManifestJSON = sealed.signedManifestJSON;
  request.inputCiphertext = std::move(ciphertext);
  const std::string reply = co_await call(std::string(job_kinds::kCPUBench.sealed), request.encode());
  const auto response = decodedText<SealedXPCCPUBenchResponse>(reply, malformedResponse);
  // NaN compares false with < 0, hence the separate isfinite test. The output must be as long as
  // its descriptor says: a descriptor of 4,112 ciphertext bytes with 4,111 received is refused.
  if (response.taskID != task.id || response.engineUsed != kSealedEngine || !std::isfinite(response.durationSeconds) ||
      response.durationSeconds < 0 ||
      static_cast<std::int64_t>(response.outputCiphertext.size()) != response.outputDescriptor.ciphertextBytes)
    contracts::raise(malformedResponse);
  // Unlike in executePlain, an error from this validation goes to the caller unchanged.
  response.outputDescriptor.validate();

  // Uploading comes after the checks, so a refused reply leaves nothing at the output URL.
  progress(0.85, std::string("Uploading sealed benchmark result\u2026"));
  const std::string uri =
      co_await ArtifactUpload::upload(response.outputCiphertext, "application/octet-stream", sealed.outputPutURL);
  progress(1.0, std::nullopt);
  // The content type here describes the result once decrypted; the upload itself was declared as
  // plain bytes because it is ciphertext.
  co_return sealedResult(response, task.id, uri, "application/json");
}

asio::awaitable<std::string> XPCCPUBenchRunner::call(std::string method, std::string requestJSON) {
  asio::awaitable<std::optional<std::string>> sending =
      XPCRunnerConnection::request(connect_, std::move(method), std::move(requestJSON), job_.token, job_.connection);
  const std::optional<std::string> reply = co_await std::move(sending);
  // A missing reply becomes an empty string, leaving it to the caller's decoding to deal with.
  co_return reply.value_or(std::string());
}

}  // namespace tolvane
