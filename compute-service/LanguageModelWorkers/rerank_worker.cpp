#include "compute-service/LanguageModelWorkers/rerank_worker.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "app/Security/verified_model_store.h"
#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/LanguageModel/pooling_and_rerank.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/clock.h"

namespace tolvane::lm {

XPCMLXRerankResponse executeRerank(const XPCMLXRerankRequest& request, bool retainsResidentModel,
                                   const RerankWorkerEnvironment& env) {
  request.validate();
  const exec::MonotonicTime start = env.clock.monotonicNow();
  const ModelSnapshotDescriptor descriptor = env.verify(request);
  // Refused before anything is copied or loaded.
  if (descriptor.framework != kRerankFramework)
    throw VerifiedModelStore::StoreError(VerifiedModelStore::StoreError::Kind::modelUnavailable);
  const std::optional<std::string> key =
      retainsResidentModel ? ResidentModelStore::key(kRerankWorkload, request.modelID, descriptor.treeSHA256) : std::nullopt;

  JobCleanup cleanup(env.cache);

  std::shared_ptr<EngineModel> model = key ? env.resident.take<EngineModel>(key) : nullptr;
  const bool residentHit = model != nullptr;
  if (!model) {
    env.resident.evict();
    const std::filesystem::path copy = env.materialize(descriptor);
    cleanup.removeLater(copy);
    model = env.load(copy);
  }
  env.cache.setCacheLimit(kJobCacheLimitBytes);
  const RerankOutcome outcome = scoreRerank(model->reranker(), request.instruction.value_or(kDefaultRerankInstruction),
                                            request.query, request.documents);
  if (!residentHit && key) env.resident.keep(model, key, residentEvictionHook(env.cache));

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < outcome.scores.size(); ++i) {
    nlohmann::ordered_json r;
    r["index"] = i;
    r["relevance_score"] = outcome.scores[i];
    results.push_back(std::move(r));
  }
  nlohmann::ordered_json document;
  document["object"] = "list";
  document["model"] = request.modelID;
  document["results"] = std::move(results);
  document["usage"]["prompt_tokens"] = outcome.tokenCount;
  document["usage"]["total_tokens"] = outcome.tokenCount;
  document["tolvane"]["backend"] = "mlx_rerank";
  document["tolvane"]["model_id"] = request.modelID;
  document["tolvane"]["truncated_documents"] = outcome.truncatedDocuments;
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::type_error&) {
    contracts::raise(XPCMLXRerankContractError::resultTooLarge);
  }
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
