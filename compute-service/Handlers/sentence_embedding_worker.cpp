/*
 * Turns the texts of a request into one JSON document of embeddings, in input order. The request
 * is validated, the vector file opened and the result size estimated before any text is embedded;
 * the finished document is then measured and checked again. Cancellation comes from a callback
 * that throws, run before each text. A missing vector file or a result that cannot be encoded
 * gives the worker's own error, while a broken request or an oversized result gives a contract
 * error.
 */
#include "compute-service/Handlers/sentence_embedding_worker.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Execution/contract_conventions.h"
#include "platform/exec/clock.h"
#include "platform/language/english_words.h"
#include "platform/language/word_vectors.h"
#include "platform/unicode/unicode.h"

namespace tolvane::handlers {
// The enumerator's number becomes the error code, so renumbering changes what callers see. Every
// value but `embeddingUnavailable` gets the encoding text, so a new enumerator needs a branch
// here.
DomainError SystemEmbeddingWorker::error(WorkerError e) {
  const char* description = e == WorkerError::embeddingUnavailable
                                ? "NLEmbedding(.english) unavailable in isolated worker"
                                : "isolated embedding worker could not encode its result";
  return DomainError(std::string(kErrorDomain), static_cast<int>(e), description);
}

std::uint64_t SystemEmbeddingWorker::estimatedResultBytes(std::size_t inputs, std::uint32_t dimension) {
  // Computed in 64 bits throughout. Two inputs of 300 dimensions give 4,096 + 2 x (9,600 + 128) =
  // 23,552.
  return 4'096 + static_cast<std::uint64_t>(inputs) * (32ull * dimension + 128);
}

XPCEmbeddingResponse SystemEmbeddingWorker::execute(const XPCEmbeddingRequest& request,
                                                    const std::filesystem::path& wordVectors,
                                                    const std::function<void()>& throwIfCancelled) {
  request.validate();
  const exec::Clock& clock = *exec::systemClock();
  // Taken before the vector file is opened, so loading counts towards the duration. A monotonic
  // clock is not disturbed by changes of the system time.
  const auto start = clock.monotonicNow();
  const auto words = language::WordVectors::open(wordVectors);
  if (!words) throw error(WorkerError::embeddingUnavailable);
  const std::uint32_t dimension = words->dimension();
  if (estimatedResultBytes(request.inputs.size(), dimension) > XPCEmbeddingRequest::kResultMaxBytes)
    contracts::raise(XPCEmbeddingContractError::resultTooLarge);

  // The ordered type keeps keys as inserted; the default one would sort them.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  std::int64_t tokens = 0;
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    throwIfCancelled();
    SentenceVector embedded = sentenceVector(request.inputs[i], *words);
    // A vector file with a non-finite component would otherwise be written as null.
    for (double x : embedded.vector)
      if (!std::isfinite(x)) throw error(WorkerError::invalidResponse);
    tokens += embedded.tokens;
    nlohmann::ordered_json item;
    item["object"] = "embedding";
    item["index"] = i;
    item["embedding"] = std::move(embedded.vector);
    data.push_back(std::move(item));
  }

  nlohmann::ordered_json document;
  document["object"] = "list";
  document["data"] = std::move(data);
  document["model"] = kModelLabel;
  // nlohmann reads a brace list of pairs that begin with strings as an object.
  document["usage"] = {{"prompt_tokens", tokens}, {"total_tokens", tokens}};
  document["tolvane"] = {{"backend", "natural_language"},
                         {"model_id", kModelLabel},
                         {"dimensions", dimension},
                         {"compute_units", "system_decided"},
                         {"fallback_reason", "preferred_coreml_unavailable_or_invalid"}};
  std::string json;
  try {
    // dump() throws on strings that are not valid UTF-8.
    json = document.dump();
  } catch (const nlohmann::json::exception&) {
    throw error(WorkerError::invalidResponse);
  }
  // The estimate is only a rule of 32 bytes per component, so the real length is compared too.
  if (json.size() > XPCEmbeddingRequest::kResultMaxBytes) contracts::raise(XPCEmbeddingContractError::resultTooLarge);
  if (!unicode::isValidUtf8(json)) throw error(WorkerError::invalidResponse);

  XPCEmbeddingResponse response;
  response.taskId = request.taskId;
  response.inlineResultJSON = std::move(json);
  response.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();
  response.engineUsed = kEngineUsed;
  response.tokenCount = tokens;
  return response;
}

}  // namespace tolvane::handlers
