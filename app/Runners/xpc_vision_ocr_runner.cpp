/*
 * Carries one OCR task along a plain or a sealed road to a result. The plain road parses the
 * options, resolves the input blobs, packs both into one payload file and turns the service's
 * reply into an inline result. The sealed road downloads the ciphertext, bounds its size,
 * exchanges it for an output handle and a response record, and passes both on for upload. Either
 * way the page count ends up as the metering figure, and a reply that fails the checks made here
 * raises the malformed-response error.
 */
#include "app/Runners/xpc_vision_ocr_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/vision_ocr_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/vision_runner_io.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using OCRError = XPCVisionOCRContractError;

// Limit handed to the size probe of the ciphertext. The sealed input cap is tested separately
// afterwards and has its own error.
constexpr std::int64_t kProbeMaxBytes = 21'474'836'480;  // 20 GiB
// The result travels as a JSON string inside the response: escaping at most
// doubles it.
constexpr std::size_t kReplyMaxBytes = 2 * 20'971'520 + 65'536;

[[noreturn]] void malformedResponse() { contracts::raise(OCRError::malformedResponse); }

}  // namespace

VisionOCROptions XPCVisionOCRRunner::options(const TaskAssignment& task) {
  return VisionOCROptions::parse(MediaRunnerIO::payload(task), kHardPageCap);
}

asio::awaitable<RunnerResult> XPCVisionOCRRunner::executePlain(TaskAssignment task, Progress progress) {
  progress(0.05, std::string("Loading OCR input\u2026"));
  // Parsing comes before the blobs are resolved, so options that throw end the task before any
  // input is gathered.
  const VisionOCROptions ocrOptions = options(task);
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving = VisionRunnerIO::requireInputBlobs(
      task, downloader(), jobToken(), "input_rejected: No image data found in input");
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);

  std::vector<XPCVisionOCRPayload::Document> documents;
  for (const auto& blob : blobs) documents.push_back({blob.filename, blob.bytes});
  std::vector<std::uint8_t> payload;
  try {
    payload = XPCVisionOCRPayload::encode(ocrOptions.normalized(), documents);
  } catch (const std::exception&) {
    // Whatever encode throws is reported under this one text; the original reason is not passed
    // on.
    throw RunnerError::executionFailed("input_rejected: Vision OCR input exceeds its bounded worker envelope");
  }
  documents.clear();
  // The guard sits in the coroutine frame and has to outlive the exchange below, which takes the
  // file by its path.
  const files::RemoveOnExit file{
      RunnerSteps::writePrivateFile(payload, "tv-xpc-ocr-input-", "Could not prepare bounded OCR worker input")};
  payload = {};
  checkNotCancelled();

  progress(0.2, std::string("Starting isolated OCR worker\u2026"));
  const XPCVisionOCRRequest request{task.id};
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(job_kinds::kVisionOCR.plain), request.encode(), file.path());
  const xpc::Message reply = co_await std::move(sent);
  // Emptiness is tested first because blobs[0] may not be read on an empty vector. The limit works
  // out at 41,943,040 + 65,536 = 42,008,576 bytes.
  if (reply.blobs.empty() || reply.blobs[0].size() > kReplyMaxBytes) malformedResponse();
  const XPCVisionOCRResponse response = XPCVisionOCRResponse::decode(
      std::string_view(reinterpret_cast<const char*>(reply.blobs[0].data()), reply.blobs[0].size()), request);
  progress(1.0, std::nullopt);

  co_return RunnerResult::inlineResult(
      task.id, response.durationSeconds, response.engineUsed, response.inlineResultJSON,
      std::map<std::string, double>{{"pages", static_cast<double>(response.pageCount)}});
}

asio::awaitable<RunnerResult> XPCVisionOCRRunner::executeSealed(TaskAssignment task, Progress progress) {
  requireSealedTask(task, kWorkloadID, kSealedManifestMaxBytes, "Vision OCR");

  progress(0.05, std::string("Fetching sealed document\u2026"));
  asio::awaitable<fs::path> fetch = fetchSealedCiphertext(task);
  fs::path downloadedFile = co_await std::move(fetch);
  const files::RemoveOnExit downloaded{downloadedFile};
  posix::UniqueFd ciphertext = openForReading(downloadedFile);
  // The size comes from the open handle that is later sent, not from the path, so both concern the
  // same file.
  const std::optional<std::int64_t> inputBytes = fileSize(ciphertext.get(), kProbeMaxBytes);
  if (!inputBytes) malformedResponse();
  if (*inputBytes < kSealedInputMinBytes || *inputBytes > kSealedInputMaxBytes)
    throw RunnerError::executionFailed("Sealed Vision OCR input exceeds its cap");

  progress(0.2, std::string("Starting sealed Vision worker\u2026"));
  asio::awaitable<std::pair<posix::UniqueFd, SealedXPCVisionOCRResponse>> exchanging =
      exchangeSealed<SealedXPCVisionOCRRequest, SealedXPCVisionOCRResponse>(
          job_kinds::kVisionOCR.sealed, task, std::move(ciphertext), kReplyMaxBytes, malformedResponse);
  auto [output, response] = co_await std::move(exchanging);
  // Infinity would pass the >= 0 test, so isfinite is needed as well; a NaN fails both.
  if (response.taskID != task.id || response.pageCount < 0 ||
      !(std::isfinite(response.durationSeconds) && response.durationSeconds >= 0))
    malformedResponse();
  // Copied into the task's scratch and uploaded from there: the same bytes
  // as from memory, without holding 20 MiB.
  const std::map<std::string, double> metering{{"pages", static_cast<double>(response.pageCount)}};
  // The page count had to be copied into metering first, since response is moved away here.
  asio::awaitable<RunnerResult> delivering = deliverSealed(
      task, std::move(output), std::move(response),
      SealedUpload{"ocr", kSealedOutputMaxBytes, malformedResponse, 0.85, "Uploading sealed result\u2026",
                   kSealedContentType},
      std::move(progress), metering);
  co_return co_await std::move(delivering);
}

}  // namespace tolvane
