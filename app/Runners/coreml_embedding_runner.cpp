/*
 * Turns one task into a JSON document of sentence vectors. doExecute drives the job: parseInputs
 * gets the texts from the inline JSON or a download, embedWithWordVectors makes one vector per
 * text and adds up the tokens, and responseJSON writes the document. The backend metadata set
 * while embedding supplies both the model facts in the document and the engine named in the
 * result. The number of texts is checked before the vector file is opened, so a refused job does
 * not load it.
 */
#include "app/Runners/coreml_embedding_runner.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_embedding_runner.h"
#include "platform/language/sentence_vector.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

constexpr char kWordVectorsLabel[] = "apple-nl-en-300d";

std::string inputsMessage(std::size_t count) {
  return "Embedding " + std::to_string(count) + " input" + (count == 1 ? "" : "s") + "\u2026";
}

}  // namespace

// The values fill the struct by position, so they must keep the order of its fields. Several
// neighbours are strings, and swapping two of them would still compile.
EmbeddingBackendMetadata EmbeddingBackendMetadata::wordVectors(std::int64_t dimensions) {
  return {"natural_language",
          kWordVectorsLabel,
          kWordVectorsLabel,
          dimensions,
          "system_decided",
          "coreml_embed:natural_language",
          "preferred_coreml_unavailable_or_invalid"};
}

// Only the path is settled here; a missing vector file shows up when a job runs, not at
// construction.
CoreMLEmbeddingRunner::CoreMLEmbeddingRunner(asio::any_io_executor executor,
                                             std::optional<std::filesystem::path> wordVectors,
                                             std::shared_ptr<const TrustedDownload> download)
    : KeptTaskRunner(std::move(executor)),
      wordVectors_(wordVectors ? std::move(*wordVectors) : language::englishWordVectorsPath()),
      download_(std::move(download)) {}

// Inline input wins when the task has both sources. The task is taken by value so that it stays
// alive in the coroutine frame during the download.
asio::awaitable<std::vector<std::string>> CoreMLEmbeddingRunner::parseInputs(TaskAssignment task) {
  static const XPCEmbeddingRunner::InputMessages kMessages{
      "Failed to parse inline_input_json: ",
      "input_rejected: inline_input_json shape unrecognized - expected array of strings, single string, or an "
      "envelope with payload.input."};
  if (task.inlineInputJSON) {
    // Tested before parsing, so that bad bytes get this message and not the parser's.
    if (!unicode::isValidUtf8(*task.inlineInputJSON)) throw RunnerError::executionFailed("input payload is not UTF-8");
    co_return XPCEmbeddingRunner::textsOf(*task.inlineInputJSON, kMessages);
  }
  if (!task.inputURI) throw RunnerError::executionFailed("No input provided (neither inline_input_json nor input_uri)");
  const TrustedDownload& download = download_ ? *download_ : TrustedDownload::shared();
  asio::awaitable<std::string> fetching = XPCEmbeddingRunner::fetchedPayload(download, *task.inputURI, task.id, {});
  const std::string payload = co_await std::move(fetching);
  co_return XPCEmbeddingRunner::textsOf(payload, kMessages);
}

EmbeddingResponse CoreMLEmbeddingRunner::embedWithWordVectors(const language::WordVectors& words,
                                                              const std::vector<std::string>& texts,
                                                              const Progress& progress) {
  progress(0.05, inputsMessage(texts.size()));
  EmbeddingResponse response;
  // The dimension comes from the opened file, so the document reports what was really used.
  response.backend = EmbeddingBackendMetadata::wordVectors(words.dimension());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    language::SentenceVector embedded = language::sentenceVector(texts[i], words);
    response.vectors.push_back(std::move(embedded.vector));
    response.tokenCount += embedded.tokens;
    // With two texts the reports are 0.5 and 0.95. The division is reached only inside the loop,
    // so an empty list cannot divide by zero.
    progress(static_cast<double>(i + 1) * 0.9 / static_cast<double>(texts.size()) + 0.05, std::nullopt);
  }
  return response;
}

std::string CoreMLEmbeddingRunner::responseJSON(const EmbeddingResponse& response) {
  // Made an array from the start, so that a response without vectors gives [] and not null. Rows
  // keep the order of the texts, and "index" is the position in that order.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < response.vectors.size(); ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", response.vectors[i]}});
  const EmbeddingBackendMetadata& backend = response.backend;
  nlohmann::ordered_json owner = {{"backend", backend.name},
                                  {"model_id", backend.modelId},
                                  {"dimensions", backend.dimensions},
                                  {"compute_units", backend.computeUnits}};
  // Without a reason the key is left out, not written as null.
  if (backend.fallbackReason) owner["fallback_reason"] = *backend.fallbackReason;
  const nlohmann::ordered_json document = {
      {"object", "list"},
      {"data", std::move(data)},
      {"model", backend.modelLabel},
      {"usage", {{"prompt_tokens", response.tokenCount}, {"total_tokens", response.tokenCount}}},
      {"tolvane", std::move(owner)}};
  return document.dump();
}

asio::awaitable<RunnerResult> CoreMLEmbeddingRunner::doExecute(Progress progress) {
  // A copy, so the job keeps its task even if the runner forgets its own while the download is
  // awaited.
  const TaskAssignment task = preparedTask();
  const exec::Clock& clock = executionContext().clock();
  const auto started = clock.monotonicNow();
  progress(0.05, std::string("Loading inputs\u2026"));
  asio::awaitable<std::vector<std::string>> parsing = parseInputs(task);
  const std::vector<std::string> texts = co_await std::move(parsing);
  // The method's only cancellation check. It follows the last co_await, and everything after it
  // runs without suspending.
  executionContext().checkCancellation();
  if (texts.empty()) throw RunnerError::executionFailed("input_rejected: No input texts to embed");
  // 4,096 texts pass and 4,097 are refused.
  if (texts.size() > kMaxTexts)
    throw RunnerError::executionFailed("input_rejected: more than " + std::to_string(kMaxTexts) + " texts to embed");

  // The preferred backend is absent here (see the header): fall back silently.
  progress(0.165, std::string("Loading word embedding\u2026"));
  const std::optional<language::WordVectors> words = language::WordVectors::open(wordVectors_);
  // This error type carries its text unchanged, so the message lacks the "Execution failed: " that
  // input faults get.
  if (!words)
    throw EmbeddingBackendError(EmbeddingBackendError::Kind::unavailable,
                                "NLEmbedding(.english) unavailable on this host");
  progress(0.3, std::nullopt);
  // Maps the backend's 0.05 to 0.33 and its 0.95 to 0.87. Passed on unscaled, the first report
  // would fall back from 0.3 to 0.05.
  const EmbeddingResponse response = embedWithWordVectors(
      *words, texts,
      [&](double fraction, const std::optional<std::string>& message) { progress(0.3 + 0.6 * fraction, message); });
  progress(0.95, std::string("Building response\u2026"));
  std::string document = responseJSON(response);
  progress(1.0, std::nullopt);

  // The clock is read again here, so the duration covers fetching, opening the vectors, embedding
  // and writing the document.
  co_return RunnerResult::inlineResult(
      task.id, std::chrono::duration<double>(clock.monotonicNow() - started).count(), response.backend.engineUsed,
      std::move(document), std::map<std::string, double>{{"tokens_in", static_cast<double>(response.tokenCount)}});
}

}  // namespace tolvane
