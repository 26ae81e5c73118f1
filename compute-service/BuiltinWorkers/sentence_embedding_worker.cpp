/*
 * Builds one JSON list of sentence vectors from a request's texts. The structs at the top give the
 * shape of that document, and their mappings fix its keys. execute opens the word vectors, takes
 * the dimension from them, fills the list input by input and turns it into text at the end. The
 * result size meets the same limit twice, first as an estimate before any embedding and then as
 * the real byte count. Problems with the request or the size surface as contract errors, the rest
 * of the checks here as the worker's own domain errors.
 */
#include "compute-service/BuiltinWorkers/sentence_embedding_worker.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Execution/contract_conventions.h"
#include "compute-service/token_usage.h"
#include "platform/exec/clock.h"
#include "platform/json/record_mapping.h"
#include "platform/language/english_words.h"
#include "platform/language/word_vectors.h"
#include "platform/unicode/unicode.h"

namespace tolvane::handlers {
namespace {

// ---- The result document, in its documented key order.
struct EmbeddingItem {
  std::string object = "embedding";
  std::size_t index = 0;
  std::vector<double> embedding;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("object", r.object);
      io.required("index", r.index);
      io.required("embedding", r.embedding);
    });
  }
};
// How the vectors were made: the system's word vectors, not the preferred model.
struct EmbeddingProvenance {
  std::string backend = "natural_language";
  std::string modelID = std::string(SystemEmbeddingWorker::kModelLabel);
  // Stays 0 until execute copies in the dimension of the opened word vectors; the other fields
  // keep their fixed values.
  std::uint32_t dimensions = 0;
  std::string computeUnits = "system_decided";
  std::string fallbackReason = "preferred_coreml_unavailable_or_invalid";
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("backend", r.backend);
      io.required("model_id", r.modelID);
      io.required("dimensions", r.dimensions);
      io.required("compute_units", r.computeUnits);
      io.required("fallback_reason", r.fallbackReason);
    });
  }
};
struct EmbeddingResult {
  std::string object = "list";
  std::vector<EmbeddingItem> data;
  std::string model = std::string(SystemEmbeddingWorker::kModelLabel);
  PromptTokenUsage usage;
  EmbeddingProvenance tolvane;
};
// EmbeddingResult has no toJson of its own, so execute hands this mapping to encode itself.
constexpr auto mapEmbeddingResult = [](auto& io, auto& r) {
  io.required("object", r.object);
  io.required("data", r.data);
  io.required("model", r.model);
  io.required("usage", r.usage);
  io.required("tolvane", r.tolvane);
};

}  // namespace

DomainError SystemEmbeddingWorker::error(WorkerError e) {
  // A value other than embeddingUnavailable gets the second text, so a new enumerator needs a
  // branch here. The numeric code is the enumerator's position, and reordering the enum would
  // change it.
  const char* description = e == WorkerError::embeddingUnavailable
                                ? "NLEmbedding(.english) unavailable in isolated worker"
                                : "isolated embedding worker could not encode its result";
  return DomainError(std::string(kErrorDomain), static_cast<int>(e), description);
}

std::uint64_t SystemEmbeddingWorker::estimatedResultBytes(std::size_t inputs, std::uint32_t dimension) {
  // Two inputs of dimension 300 give 4096 + 2 x (9600 + 128) = 23552 bytes. The ull suffix and the
  // cast keep both products in 64 bits.
  return 4'096 + static_cast<std::uint64_t>(inputs) * (32ull * dimension + 128);
}

XPCEmbeddingResponse SystemEmbeddingWorker::execute(const XPCEmbeddingRequest& request,
                                                    const std::filesystem::path& wordVectors,
                                                    const std::function<void()>& throwIfCancelled,
                                                    const exec::Clock& clock) {
  request.validate();
  const auto start = clock.monotonicNow();
  const auto words = language::WordVectors::open(wordVectors);
  // This has to come before the size estimate, because the dimension is known only once the
  // vectors are open.
  if (!words) throw error(WorkerError::embeddingUnavailable);
  const std::uint32_t dimension = words->dimension();
  if (estimatedResultBytes(request.inputs.size(), dimension) > XPCEmbeddingRequest::kResultMaxBytes)
    contracts::raise(XPCEmbeddingContractError::resultTooLarge);

  EmbeddingResult result;
  std::int64_t tokens = 0;
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    throwIfCancelled();
    SentenceVector embedded = sentenceVector(request.inputs[i], *words);
    // A vector file with a non-finite component would otherwise be written as null.
    for (double x : embedded.vector)
      if (!std::isfinite(x)) throw error(WorkerError::invalidResponse);
    tokens += embedded.tokens;
    // The index ties each vector to its text's position in the request. The vector is moved out,
    // so the finiteness check has to come first.
    result.data.push_back({"embedding", i, std::move(embedded.vector)});
  }
  result.usage = {tokens, tokens};
  result.tolvane.dimensions = dimension;
  std::string json;
  // Library exceptions are turned into the worker's own error, so callers need not know the JSON
  // library.
  try {
    json = record_mapping::encode(result, mapEmbeddingResult).dump();
  } catch (const nlohmann::json::exception&) {
    throw error(WorkerError::invalidResponse);
  }
  // The estimate was made from counts alone, so the finished text is measured as well.
  if (json.size() > XPCEmbeddingRequest::kResultMaxBytes) contracts::raise(XPCEmbeddingContractError::resultTooLarge);
  if (!unicode::isValidUtf8(json)) throw error(WorkerError::invalidResponse);

  XPCEmbeddingResponse response;
  response.taskId = request.taskId;
  response.inlineResultJSON = std::move(json);
  // Covers opening the vectors, embedding and serialising, but not the request's validation, which
  // ran before the start was taken.
  response.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();
  response.engineUsed = kEngineUsed;
  response.tokenCount = tokens;
  return response;
}

}  // namespace tolvane::handlers
