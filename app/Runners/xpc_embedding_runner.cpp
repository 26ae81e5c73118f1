/*
 * Obtains a task's texts, has the service embed them and returns the vectors' JSON with a token
 * count for metering. On the plain road, payloadOf() yields inline or downloaded JSON, textsOf()
 * reduces its accepted shapes to a list, and the reply is validated against the request built from
 * it. The sealed road only supplies limits, a reply check and a meter to runSealedInline.
 * doPrepare() hands the task to job_, whose token a later download carries.
 */
#include "app/Runners/xpc_embedding_runner.h"

#include <cmath>
#include <filesystem>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Execution/sentence_embedding_contract.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/downloaded_input.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/strict_json.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// All or nothing: one element that is not a string rejects the whole list. An empty array yields
// an empty list rather than nullopt, so it counts as a recognised shape and is left to the
// request's validation.
std::optional<std::vector<std::string>> textList(const json::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Json& text : value) {
    if (!text.is_string()) return std::nullopt;
    texts.push_back(text.get<std::string>());
  }
  return texts;
}

// "input" of `object` as a list of texts, else as one text.
std::optional<std::vector<std::string>> inputOf(const json::Json& object) {
  const auto input = object.find("input");
  if (input == object.end()) return std::nullopt;
  // A mixed list such as ["a", 1] fails here and is no string either, so it ends as nullopt and
  // the caller moves on to its next shape.
  if (auto list = textList(*input)) return list;
  if (input->is_string()) return std::vector<std::string>{input->get<std::string>()};
  return std::nullopt;
}

}  // namespace

XPCEmbeddingRunner::XPCEmbeddingRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                       std::shared_ptr<const TrustedDownload> download)
    : TwoRoadRunner(std::move(executor), XPCRunnerEnvironment{std::move(connect), nullptr, std::move(download), nullptr},
                    EngineClass::ane) {}

asio::awaitable<void> XPCEmbeddingRunner::doPrepare(TaskAssignment task) {
  // Read before the task is moved into accept(), after which its id can no longer be relied on.
  // The job is accepted even when already cancelled, and only then does the exception leave.
  const bool cancelled = job_.isCancelled(task.id);
  job_.accept(std::move(task));
  if (cancelled) throw exec::CancellationError();
  co_return;
}

std::vector<std::string> XPCEmbeddingRunner::textsOf(std::string_view payload) { return textsOf(payload, {}); }

// The first matching shape wins: a bare list or string, "input" inside a "payload" object,
// top-level "input", and last a "payload" that is itself a string. So
// {"payload":{"input":"a"},"input":"b"} gives "a", but {"payload":"a","input":"b"} gives "b". The
// caller's messages set the wording of both failures.
std::vector<std::string> XPCEmbeddingRunner::textsOf(std::string_view payload, const InputMessages& messages) {
  json::Json value;
  try {
    value = json::parse(payload);
  } catch (const std::exception& e) {
    throw RunnerError::executionFailed(messages.parseFailurePrefix + e.what());
  }
  if (auto list = textList(value)) return *list;
  if (value.is_string()) return {value.get<std::string>()};
  if (value.is_object()) {
    const auto inner = value.find("payload");
    if (inner != value.end() && inner->is_object())
      if (auto texts = inputOf(*inner)) return *texts;
    if (auto texts = inputOf(value)) return *texts;
    if (inner != value.end() && inner->is_string()) return {inner->get<std::string>()};
  }
  throw RunnerError::executionFailed(messages.shapeRejection);
}

// `download` is held by reference while the coroutine is suspended, so the caller must keep it
// alive until the result is awaited. The other arguments are taken by value and live in the
// coroutine's frame.
asio::awaitable<std::string> XPCEmbeddingRunner::fetchedPayload(const TrustedDownload& download, std::string inputURI,
                                                                std::string taskId, exec::CancelToken token) {
  asio::awaitable<fs::path> fetch =
      download.fetch(std::move(inputURI), TrustedDownload::Purpose::json, std::move(taskId), std::move(token));
  fs::path downloaded = co_await std::move(fetch);
  const DownloadedInput input(std::move(downloaded));
  // The purpose's own cap bounds the download; the file cannot be larger.
  std::string bytes = input.read(trustedDownloadByteCap(TrustedDownload::Purpose::json),
                                 [] { throw RunnerError::executionFailed("fetched input_uri payload is too large"); });
  // Checked ahead of parsing, so bad encoding gets its own message instead of a JSON parse error.
  if (!unicode::isValidUtf8(bytes)) throw RunnerError::executionFailed("fetched input_uri payload is not UTF-8");
  co_return bytes;
}

asio::awaitable<std::string> XPCEmbeddingRunner::payloadOf(TaskAssignment task) {
  // Only presence is tested: an empty inline payload still wins over the URI and then fails in
  // textsOf().
  if (task.inlineInputJSON) co_return *task.inlineInputJSON;
  if (!task.inputURI) throw RunnerError::executionFailed("No input provided (neither inline_input_json nor input_uri)");
  asio::awaitable<std::string> fetching = fetchedPayload(downloader(), *task.inputURI, task.id, job_.token);
  co_return co_await std::move(fetching);
}

asio::awaitable<RunnerResult> XPCEmbeddingRunner::executePlain(TaskAssignment task, Progress progress) {
  progress(0.05, std::string("Loading inputs\u2026"));
  asio::awaitable<std::string> reading = payloadOf(task);
  const std::string payload = co_await std::move(reading);
  const XPCEmbeddingRequest request{task.id, textsOf(payload)};
  request.validate();
  // Loading may have taken a while; a job cancelled meanwhile stops before a worker is started.
  checkNotCancelled();

  progress(0.15, std::string("Starting isolated embedding worker\u2026"));
  asio::awaitable<std::optional<std::string>> sending =
      requestInline(std::string(job_kinds::kSentenceEmbedding.plain), request.encode());
  const auto response =
      decodeInlineReply<XPCEmbeddingResponse>(co_await std::move(sending), XPCEmbeddingContractError::malformedResponse);
  // Takes the request as well, so the reply is judged against what was sent, and this happens
  // before completion is reported.
  response.validate(request);
  progress(1.0, std::nullopt);
  co_return RunnerResult::inlineResult(
      task.id, response.durationSeconds, response.engineUsed, response.inlineResultJSON,
      std::map<std::string, double>{{"tokens_in", static_cast<double>(response.tokenCount)}});
}

asio::awaitable<RunnerResult> XPCEmbeddingRunner::executeSealed(TaskAssignment task, Progress progress) {
  // The comparison is passed on as a flag rather than raising an error here.
  const bool ownsKind = task.type == kWorkloadID;
  const SealedInlineLane lane{"embedding", kSealedManifestMaxBytes, TrustedDownload::Purpose::sealedCiphertext,
                              kSealedInputMaxBytes, job_kinds::kSentenceEmbedding.sealed};
  // Captures the task by reference, which holds because the coroutine's frame keeps it alive until
  // the awaited run ends. Refusing negative counts also keeps them out of the metered "tokens_in".
  const auto matches = [&task](const SealedXPCEmbeddingResponse& response) {
    return response.taskID == task.id && response.tokenCount >= 0;
  };
  const auto meter = [](const SealedXPCEmbeddingResponse& response) {
    return std::map<std::string, double>{{"tokens_in", static_cast<double>(response.tokenCount)}};
  };
  asio::awaitable<RunnerResult> running = runSealedInline<SealedXPCEmbeddingRequest, SealedXPCEmbeddingResponse>(
      task, ownsKind, lane, XPCEmbeddingContractError::malformedResponse, matches, meter, std::move(progress));
  co_return co_await std::move(running);
}

}  // namespace tolvane
