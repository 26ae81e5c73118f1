/*
 * Ranks a request's documents by how closely their word vectors point the query's way. execute
 * validates, opens the vector file and embeds the query, then embeds and scores the documents one
 * at a time with cosine; sorting, cutting to topK and writing the JSON follow. Refusals and
 * cancellation leave as exceptions, so a response is returned only when complete.
 */
#include "compute-service/BuiltinWorkers/semantic_rerank_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "compute-service/BuiltinWorkers/sentence_embedding_worker.h"
#include "platform/exec/clock.h"
#include "platform/language/word_vectors.h"

namespace tolvane::handlers {

// Components past the shorter vector count neither in the dot product nor in the lengths: {3, 4}
// with {6, 8, 100} gives 50 / (10 x 5) = 1.
double SystemSemanticRerankWorker::cosine(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  // Two roots multiplied, not the root of aa * bb, which could overflow or underflow sooner.
  const double product = std::sqrt(bb) * std::sqrt(aa);
  return product > 0 ? dot / product : 0.0;
}

XPCRerankResponse SystemSemanticRerankWorker::execute(const XPCRerankRequest& request,
                                                      const std::filesystem::path& wordVectors,
                                                      const std::function<void()>& throwIfCancelled,
                                                      const exec::Clock& clock) {
  request.validate();
  const auto start = clock.monotonicNow();
  const auto words = language::WordVectors::open(wordVectors);
  if (!words) contracts::raise(XPCRerankContractError::executionUnavailable);
  const SentenceVector query = sentenceVector(request.query, *words);
  if (query.known == 0) contracts::raise(XPCRerankContractError::executionUnavailable);

  std::vector<std::pair<std::size_t, double>> scored;
  scored.reserve(request.documents.size());
  for (std::size_t i = 0; i < request.documents.size(); ++i) {
    // Called without a test for emptiness, so the caller must pass a real callable; it stops the
    // loop by throwing.
    throwIfCancelled();
    const SentenceVector document = sentenceVector(request.documents[i], *words);
    // -1 is the lowest value a cosine can take, so documents without a known word sort behind
    // those that score higher.
    scored.emplace_back(i, document.known > 0 ? cosine(query.vector, document.vector) : -1.0);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cut only after sorting, or a good match late in the request would be lost.
  scored.resize(std::min(scored.size(), static_cast<std::size_t>(request.topK)));

  // Sorted keys at every level.
  nlohmann::json results = nlohmann::json::array();
  for (const auto& [index, score] : scored) {
    // A vector file with a non-finite component would otherwise be written as null.
    if (!std::isfinite(score)) contracts::raise(XPCRerankContractError::executionUnavailable);
    // The index is the document's place in the request, not its rank.
    results.push_back({{"index", index}, {"score", score}, {"document", request.documents[index]}});
  }
  const nlohmann::json document = {{"object", kObject},
                                   {"engine", kEngine},
                                   {"model_note", kModelNote},
                                   {"results", std::move(results)},
                                   {"usage", {{"queries", 1}}}};
  std::string json;
  try {
    // With strict, invalid UTF-8 in an echoed document throws type_error instead of being replaced
    // or dropped.
    json = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    contracts::raise(XPCRerankContractError::resultTooLarge);
  }
  if (json.size() > XPCRerankResponse::kResultMaxBytes) contracts::raise(XPCRerankContractError::resultTooLarge);

  XPCRerankResponse response;
  response.taskID = request.taskID;
  response.inlineResultJSON = std::move(json);
  response.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();
  response.engineUsed = XPCRerankResponse::kEngineUsed;
  response.queryCount = 1;
  return response;
}

}  // namespace tolvane::handlers
