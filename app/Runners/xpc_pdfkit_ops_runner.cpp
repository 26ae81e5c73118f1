/*
 * Runs PDF operations in an isolated worker and delivers what it produces. A plain task is turned
 * into a validated request, its documents are gathered into local files and packed into one
 * bundle, and the reply comes back as inline JSON, one PDF or a bundle of parts. Files that come
 * back are copied into the task's scratch directory and then uploaded or inlined by
 * deliverParts(). A sealed task skips the packing: its single ciphertext file goes to the worker
 * by descriptor and the output is passed on for upload. Temporary files are registered for removal
 * on exit, so they go away on errors too.
 */
#include "app/Runners/xpc_pdfkit_ops_runner.h"

#include <cmath>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_pdf_operations_contract.h"
#include "app/Execution/xpc_bounded_file_bundle.h"
#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/base64.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using PDFError = XPCPDFKitOpsContractError;
using SealedPDFError = SealedXPCPDFKitOpsContractError;

// An inline result travels as a JSON string inside the response: escaping at
// most doubles it.
constexpr std::size_t kPDFReplyMaxBytes = 2 * 8'388'608 + 65'536;

// Besides being called directly, this and sealedMalformed() are handed to helpers as their failure
// callback. Neither returns, so code after a failed check can rely on the condition.
[[noreturn]] void pdfMalformedResponse() { contracts::raise(PDFError::malformedResponse); }
[[noreturn]] void sealedMalformed() { contracts::raise(SealedPDFError::malformedResponse); }

// Gives null both for a missing key and for a value that is not a string. The pointer refers into
// the object, so the object must outlive it.
const std::string* stringAt(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The merge's "inputs" when it is an array of objects.
const json::Json* mergeInputs(const json::Json& payload) {
  const auto found = payload.find("inputs");
  if (found == payload.end() || !found->is_array()) return nullptr;
  // One entry that is not an object disqualifies the whole array. An empty array still passes and
  // counts as zero further inputs.
  for (const auto& entry : *found) {
    if (!entry.is_object()) return nullptr;
  }
  return &*found;
}

// A merge entry's inline document: "data:" URLs keep what follows their
// first comma; characters outside the base64 alphabet are skipped.
std::vector<std::uint8_t> decodeEntry(const std::string& text) {
  std::string_view body = text;
  if (body.rfind("data:", 0) == 0) {
    const std::size_t comma = body.find(',');
    // A "data:" prefix without a comma leaves an empty body, not the whole text.
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
  }
  std::string clean;
  for (const char c : body) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  }
  // The decoded size, worked out from the text before anything is decoded.
  if (clean.size() / 4 * 3 > XPCPDFKitOpsRunner::kInlineDocumentMaxBytes + 3)
    throw MediaRunnerIO::IOError::inlineTooLarge(
        static_cast<std::int64_t>(XPCPDFKitOpsRunner::kInlineDocumentMaxBytes));
  auto bytes = json::base64Decode(clean);
  if (!bytes) throw MediaRunnerIO::IOError::badBase64("pdf_b64");
  // The estimate above leaves 3 bytes of slack because padding makes it too high: 8 characters
  // ending in "==" are estimated at 6 bytes but decode to 4. This second check is on the exact
  // size.
  if (bytes->size() > XPCPDFKitOpsRunner::kInlineDocumentMaxBytes)
    throw MediaRunnerIO::IOError::inlineTooLarge(
        static_cast<std::int64_t>(XPCPDFKitOpsRunner::kInlineDocumentMaxBytes));
  return std::move(*bytes);
}

// The default body of a file reply, or the worker's inline object.
json::Json body(const XPCPDFKitOpsResponse& response) {
  // Inline JSON that parses to something other than an object, such as an array, falls through to
  // the default body, since the callers add keys to the result.
  if (response.inlineResultJSON) {
    json::Json parsed = json::parse(*response.inlineResultJSON);
    if (parsed.is_object()) return parsed;
  }
  return json::Json{{"object", "pdf.ops.result"},
                    {"engine", "pdfkit:xpc_v1"},
                    {"op", response.operation},
                    {"page_count", response.pageCount}};
}

}  // namespace

// Only hands the task over to job_; the payload is parsed and inputs are fetched during execution.
asio::awaitable<void> XPCPDFKitOpsRunner::doPrepare(TaskAssignment task) {
  job_.accept(std::move(task));
  co_return;
}

// Builds the request from the payload alone, before any document is fetched. inputCount is
// therefore a forecast that resolveInputs() later has to meet.
XPCPDFKitOpsRequest XPCPDFKitOpsRunner::request(const TaskAssignment& task) {
  const json::Json payload = MediaRunnerIO::payload(task);
  const std::string* op = stringAt(payload, "op");
  if (op == nullptr) throw RunnerError::executionFailed("input_rejected: pdfkit_ops requires 'op'");
  XPCPDFKitOpsRequest request;
  request.taskID = task.id;
  request.operation = *op;
  request.inputCount = 1;
  if (*op == "merge") {
    // The primary document is already counted, so a merge with two entries under "inputs" gives 3.
    // Unusable "inputs" leave the count at 1.
    if (const json::Json* inputs = mergeInputs(payload))
      request.inputCount += static_cast<std::int64_t>(inputs->size());
  }
  if (const std::string* pages = stringAt(payload, "pages")) request.pages = *pages;
  if (const std::string* text = stringAt(payload, "text")) request.watermarkText = *text;
  try {
    request.validate();
  } catch (const contracts::ContractError&) {
    // The contract error is replaced by an "input_rejected" failure, which marks the payload as
    // the cause.
    throw RunnerError::executionFailed("input_rejected: pdfkit_ops has invalid operation options");
  }
  return request;
}

// Collects the documents as local files, the primary one first and then the merge entries in
// payload order. That order is the one in which they are packed into the bundle.
asio::awaitable<std::vector<fs::path>> XPCPDFKitOpsRunner::resolveInputs(XPCPDFKitOpsRequest request,
                                                                         TaskAssignment task) {
  std::vector<fs::path> files;
  asio::awaitable<fs::path> primary =
      MediaRunnerIO::localFile(task, TrustedDownload::Purpose::pdf, "pdf_b64", "pdf", downloader(), jobToken());
  files.push_back(co_await std::move(primary));
  if (request.operation == "merge") {
    const json::Json payload = MediaRunnerIO::payload(task);
    const json::Json* inputs = mergeInputs(payload);
    if (inputs == nullptr) throw RunnerError::executionFailed("input_rejected: merge requires inputs");
    for (std::size_t i = 0; i < inputs->size(); ++i) {
      const json::Json& entry = (*inputs)[i];
      const std::string* uri = stringAt(entry, "input_uri");
      // A non-empty "input_uri" wins over "pdf_b64" when an entry has both; an empty one counts as
      // absent.
      if (uri != nullptr && !uri->empty()) {
        asio::awaitable<fs::path> fetch = downloader().fetch(*uri, TrustedDownload::Purpose::pdf, task.id, jobToken());
        files.push_back(co_await std::move(fetch));
        continue;
      }
      const std::string* b64 = stringAt(entry, "pdf_b64");
      if (b64 == nullptr) throw MediaRunnerIO::IOError::noInput("pdf_b64");
      const std::vector<std::uint8_t> bytes = decodeEntry(*b64);
      const auto lease = TaskScratch::openDirectory(task.id);
      // The index keeps the names of inline entries apart within the task's one scratch directory;
      // entry 0 becomes "clip-0.pdf".
      const std::string name = "clip-" + std::to_string(i) + ".pdf";
      lease->replaceFile(name, bytes);
      files.push_back(lease->url() / name);
    }
  }
  if (static_cast<std::int64_t>(files.size()) != request.inputCount)
    throw RunnerError::executionFailed("input_rejected: pdfkit_ops input count changed while preparing");
  co_return files;
}

// Uploads or inlines the parts, records them in the body and returns the result URI. The body is a
// reference into the caller's frame, so the caller must await this before using or dropping it.
asio::awaitable<std::string> XPCPDFKitOpsRunner::deliverParts(std::vector<fs::path> parts, TaskAssignment task,
                                                              fs::path scratch, json::Json& body) {
  // A prefix URL takes precedence even for a single part, which is then listed under "outputs" as
  // an upload of "part-1.pdf". Part names count from 1 while k counts from 0.
  if (task.resultPutPrefixURL && !task.resultPutPrefixURL->empty()) {
    json::Json outputs = json::Json::array();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const std::string target =
          ArtifactUpload::namedURL(*task.resultPutPrefixURL, "part-" + std::to_string(k + 1) + ".pdf");
      asio::awaitable<std::string> upload = ArtifactUpload::put(parts[k].string(), "application/pdf", target, scratch);
      outputs.push_back(co_await std::move(upload));
    }
    // The first URL is copied out before outputs is moved into the body. With no parts the URI
    // falls back to the inline form.
    const std::string first = outputs.empty() ? "inline://result/" + task.id : outputs[0].get<std::string>();
    body["outputs"] = std::move(outputs);
    co_return first;
  }
  if (parts.size() == 1) {
    asio::awaitable<MediaRunnerIO::Delivery> delivering =
        MediaRunnerIO::deliverFile(parts[0], "application/pdf", task, scratch);
    const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);
    MediaRunnerIO::merge(delivery, body, "pdf_b64", "output_uri");
    co_return MediaRunnerIO::resultURI(delivery, task.id);
  }
  // Without a prefix URL there is nowhere to put several files, so only task ids with the
  // self-test prefix get past this point.
  if (task.id.rfind(MediaRunnerIO::kSelfTestPrefix, 0) != 0) {
    throw RunnerError::executionFailed("split produced " + std::to_string(parts.size()) +
                                       " outputs but the task carries no result_put_prefix_url");
  }
  json::Json outputs = json::Json::array();
  for (const auto& part : parts) {
    // The part files are removed when executePlain() ends, so the size and hash are what the
    // result keeps of them.
    outputs.push_back({{"output_bytes", fs::file_size(part)}, {"output_sha256", MediaRunnerIO::sha256(part)}});
  }
  body["outputs"] = std::move(outputs);
  body["note"] = "selftest run \u2014 outputs not uploaded";
  co_return "inline://result/" + task.id;
}

asio::awaitable<RunnerResult> XPCPDFKitOpsRunner::executePlain(TaskAssignment task, Progress progress) {
  // Building the request first rejects bad options before any download.
  const XPCPDFKitOpsRequest pdfRequest = request(task);
  progress(0.05, std::string("Fetching PDF input\u2026"));
  asio::awaitable<std::vector<fs::path>> resolving = resolveInputs(pdfRequest, task);
  const std::vector<fs::path> inputs = co_await std::move(resolving);
  const fs::path scratch = TaskScratch::openDirectory(task.id)->url();

  files::RemoveOnExit cleanup;
  const fs::path bundle = scratch / ("xpc-pdf-input-" + Uuid::random().uppercase() + ".bundle");
  try {
    XPCBoundedFileBundle::pack(inputs, bundle, kMaxInputFiles, kMaxBundleBytes);
  } catch (const XPCBoundedFileBundleError& e) {
    // The bundle is registered for cleanup only after packing succeeds, so a partly written one
    // has to be removed by hand here and in the handler below.
    std::error_code ignored;
    fs::remove(bundle, ignored);
    if (e.kind() == XPCBoundedFileBundleError::Kind::tooLarge)
      throw RunnerError::executionFailed("input_rejected: pdfkit_ops inputs exceed the 1 GiB worker limit");
    throw RunnerError::executionFailed("input_rejected: pdfkit_ops could not prepare a bounded PDF bundle");
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove(bundle, ignored);
    throw RunnerError::executionFailed("input_rejected: pdfkit_ops could not prepare a bounded PDF bundle");
  }
  cleanup.add(bundle);
  // The last stop before the worker starts; the bundle is already registered, so a cancellation
  // here still removes it.
  checkNotCancelled();

  progress(0.3, std::string("Starting isolated PDF worker\u2026"));
  asio::awaitable<xpc::Message> sent =
      executeIsolated(std::string(job_kinds::kPDFOperations.plain), pdfRequest.encode(), bundle);
  xpc::Message reply = co_await std::move(sent);
  const auto response =
      plainReply<XPCPDFKitOpsResponse>(reply, kPDFReplyMaxBytes, PDFError::malformedResponse, task);
  if (response.operation != pdfRequest.operation) pdfMalformedResponse();
  const bool hasHandle = !reply.fds.empty() && reply.fds[0];

  json::Json result = body(response);
  std::string resultURI = "inline://result/" + task.id;
  // "pdf" and "bundle" must come with a file descriptor, "inline_json" needs none, and any other
  // kind is a malformed reply.
  if (response.outputKind == "pdf" || response.outputKind == "bundle") {
    if (!hasHandle) pdfMalformedResponse();
    const bool single = response.outputKind == "pdf";
    const fs::path copy = scratch / ("xpc-pdf-output-" + Uuid::random().uppercase() + (single ? ".pdf" : ".bundle"));
    // Registered before the copy starts, so that a copy that fails halfway is removed as well.
    cleanup.add(copy);
    copyOutput(reply.fds[0].get(), copy, response.outputBytes, pdfMalformedResponse);
    std::vector<fs::path> parts{copy};
    if (!single) {
      parts = XPCBoundedFileBundle::unpack(copy, scratch, "pdf", kMaxParts, kMaxBundleBytes, "pdf-output");
      for (const auto& part : parts) cleanup.add(part);
      // The worker's stated count must equal the number of files unpacked, because that count is
      // later reported as usage and metering.
      if (static_cast<std::int64_t>(parts.size()) != response.outputCount) pdfMalformedResponse();
    } else {
      progress(0.85, std::string("Delivering PDF\u2026"));
    }
    asio::awaitable<std::string> delivering = deliverParts(parts, task, scratch, result);
    resultURI = co_await std::move(delivering);
  } else if (response.outputKind != "inline_json") {
    pdfMalformedResponse();
  }
  // Set after delivery, replacing any values the worker's inline object had under these keys. A
  // split into 3 parts reports 3 here, in usage and in metering.
  result["output_count"] = response.outputCount;
  result["usage"] = {{"operations", response.outputCount}};
  progress(1.0, std::nullopt);

  RunnerResult out;
  out.taskId = task.id;
  out.resultURI = resultURI;
  out.durationSeconds = response.durationSeconds;
  out.engineUsed = kEngine;
  // Serializing can fail on strings that are not valid UTF-8, which becomes an ordinary execution
  // failure.
  try {
    out.inlineResultJSON = json::dump(result);
  } catch (const json::JsonError&) {
    throw RunnerError::executionFailed("Result not UTF-8 encodable");
  }
  out.metering = std::map<std::string, double>{{"operations", static_cast<double>(response.outputCount)}};
  co_return out;
}

asio::awaitable<RunnerResult> XPCPDFKitOpsRunner::executeSealed(TaskAssignment task, Progress progress) {
  // This has to come first, as the next line dereferences the sealed assignment without a check of
  // its own.
  if (!sealedTaskValid(task, kWorkloadID, kSealedManifestMaxBytes)) contracts::raise(SealedPDFError::malformedRequest);
  const SealedExecutionAssignment sealed = *task.sealedExecution;

  progress(0.05, std::string("Fetching sealed PDF input\u2026"));
  asio::awaitable<fs::path> fetch =
      downloader().fetch(sealed.inputURI, TrustedDownload::Purpose::sealedPDFCiphertext, task.id, jobToken());
  fs::path downloadedFile = co_await std::move(fetch);
  files::RemoveOnExit cleanup{downloadedFile};
  posix::UniqueFd ciphertext = openForReading(downloadedFile);
  const std::optional<std::int64_t> inputBytes = fileSize(ciphertext.get(), kSealedMaxBytes);
  // A file with no usable size or no bytes raises malformedResponse, while one with at least 1
  // byte but fewer than kSealedInputMinBytes raises invalidInput.
  if (!inputBytes || *inputBytes < 1) sealedMalformed();
  if (*inputBytes < kSealedInputMinBytes) contracts::raise(SealedPDFError::invalidInput);

  progress(0.2, std::string("Starting sealed no-network PDF worker\u2026"));
  // The descriptor moves into the exchange and must not be used here afterwards. The downloaded
  // file itself stays registered for removal until this coroutine ends.
  asio::awaitable<std::pair<posix::UniqueFd, SealedXPCPDFKitOpsResponse>> exchanging =
      exchangeSealed<SealedXPCPDFKitOpsRequest, SealedXPCPDFKitOpsResponse>(
          job_kinds::kPDFOperations.sealed, task, std::move(ciphertext), kPDFReplyMaxBytes, sealedMalformed);
  auto [output, response] = co_await std::move(exchanging);
  // The reply must belong to this task and carry the sealed engine tag before its output is passed
  // on for upload.
  if (!RunnerSteps::sealedReplyFor(response, task.id, kSealedEngine)) sealedMalformed();
  asio::awaitable<RunnerResult> delivering = deliverSealed(
      task, std::move(output), std::move(response),
      SealedUpload{"pdf", kSealedMaxBytes, sealedMalformed, 0.9, "Uploading sealed PDF result\u2026",
                   kSealedContentType},
      std::move(progress));
  co_return co_await std::move(delivering);
}

}  // namespace tolvane
