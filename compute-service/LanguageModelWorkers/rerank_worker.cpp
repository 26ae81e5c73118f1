/*
 * Scores the documents of one request with a causal reranker and returns the scores as a JSON text
 * of limited size. executeRerank() verifies the model first, because the descriptor decides both
 * whether the job is refused and which resident key applies. It then takes the model from the
 * resident store or copies and loads it, scores, and encodes the result through the mapping
 * structs at the top. Verification, copying and loading come in through the environment, so tests
 * can replace them.
 */
#include "compute-service/LanguageModelWorkers/rerank_worker.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "app/Security/verified_model_store.h"
#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/LanguageModel/pooling_and_rerank.h"
#include "compute-service/resident_model_store.h"
#include "compute-service/token_usage.h"
#include "platform/exec/clock.h"
#include "platform/json/record_mapping.h"

namespace tolvane::lm {
namespace {

// ---- The result document, in its documented key order.
struct RerankItem {
  std::size_t index = 0;
  double relevanceScore = 0;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("index", r.index);
      io.required("relevance_score", r.relevanceScore);
    });
  }
};
struct RerankProvenance {
  std::string backend = "mlx_rerank";
  std::string modelID;
  std::int64_t truncatedDocuments = 0;
  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("backend", r.backend);
      io.required("model_id", r.modelID);
      io.required("truncated_documents", r.truncatedDocuments);
    });
  }
};
struct RerankResult {
  std::string object = "list";
  std::string model;
  std::vector<RerankItem> results;
  PromptTokenUsage usage;
  RerankProvenance tolvane;
};
constexpr auto mapRerankResult = [](auto& io, auto& r) {
  io.required("object", r.object);
  io.required("model", r.model);
  io.required("results", r.results);
  io.required("usage", r.usage);
  io.required("tolvane", r.tolvane);
};

}  // namespace

XPCMLXRerankResponse executeRerank(const XPCMLXRerankRequest& request, bool retainsResidentModel,
                                   const RerankWorkerEnvironment& env) {
  request.validate();
  const exec::MonotonicTime start = env.clock.monotonicNow();
  const ModelSnapshotDescriptor descriptor = env.verify(request);
  // Refused before anything is copied or loaded.
  if (descriptor.framework != kRerankFramework)
    throw VerifiedModelStore::StoreError(VerifiedModelStore::StoreError::Kind::modelUnavailable);
  // The verified tree hash is part of the key, so changed files under the same model id do not
  // match a model kept earlier. Without retention there is no key, and the store is neither asked
  // nor filled.
  const std::optional<std::string> key =
      retainsResidentModel ? ResidentModelStore::key(kRerankWorkload, request.modelID, descriptor.treeSHA256) : std::nullopt;

  // Declared before the model so that it is destroyed after it: locals go in reverse order, and
  // the clean-up runs once this function's model reference is gone.
  JobCleanup cleanup(env.cache);

  std::shared_ptr<EngineModel> model = key ? env.resident.take<EngineModel>(key) : nullptr;
  const bool residentHit = model != nullptr;
  if (!model) {
    // Evicting before the load keeps the store from holding the old model while the new one is
    // read.
    env.resident.evict();
    const std::filesystem::path copy = env.materialize(descriptor);
    // Registered before the load, so a load that throws still leaves the copy to the clean-up.
    cleanup.removeLater(copy);
    model = env.load(copy);
  }
  env.cache.setCacheLimit(kJobCacheLimitBytes);
  const RerankOutcome outcome = scoreRerank(model->reranker(), request.instruction.value_or(kDefaultRerankInstruction),
                                            request.query, request.documents);
  // Reached only when scoring succeeded; a newly loaded model whose scoring throws is not kept.
  if (!residentHit && key) env.resident.keep(model, key, residentEvictionHook(env.cache));

  RerankResult result;
  result.model = request.modelID;
  // Results stay in request order and are not ranked: scores 0.2, 0.9, 0.4 give indexes 0, 1, 2.
  for (std::size_t i = 0; i < outcome.scores.size(); ++i) result.results.push_back({i, outcome.scores[i]});
  result.usage = {outcome.tokenCount, outcome.tokenCount};
  result.tolvane.modelID = request.modelID;
  result.tolvane.truncatedDocuments = outcome.truncatedDocuments;
  std::string text;
  try {
    text = record_mapping::encode(result, mapRerankResult).dump();
  } catch (const nlohmann::json::type_error&) {
    contracts::raise(XPCMLXRerankContractError::resultTooLarge);
  }
  // The limit counts the bytes of the encoded text, and a text of exactly the limit passes.
  if (text.size() > XPCMLXRerankResponse::kResultMaxBytes) contracts::raise(XPCMLXRerankContractError::resultTooLarge);

  XPCMLXRerankResponse response;
  response.taskID = request.taskID;
  response.inlineResultJSON = std::move(text);
  response.durationSeconds = std::chrono::duration<double>(env.clock.monotonicNow() - start).count();
  response.engineUsed = std::string(XPCMLXRerankResponse::kEngineUsed);
  response.tokenCount = outcome.tokenCount;
  response.residentHit = residentHit;
  response.validate(request);
  return response;
}

}  // namespace tolvane::lm
