// The language-model rerank worker ("mlx_rerank"): a causal reranker scores
// each document by its probability of answering "yes", through the resident
// model store under its own key.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/Execution/rerank_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "compute-service/LanguageModelWorkers/chat_worker.h"

namespace tolvane::lm {

class EngineModel;

inline constexpr const char* kRerankWorkload = "mlx_rerank";
inline constexpr const char* kRerankFramework = "MLXRerank";
inline constexpr const char* kDefaultRerankInstruction =
    "Given a web search query, retrieve relevant passages that answer the query";

struct RerankWorkerEnvironment {
  std::function<ModelSnapshotDescriptor(const XPCMLXRerankRequest&)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<std::shared_ptr<EngineModel>(const std::filesystem::path&)> load;
  ResidentModelStore& resident;
  const exec::Clock& clock;
  RuntimeCacheHooks cache;
};

XPCMLXRerankResponse executeRerank(const XPCMLXRerankRequest& request, bool retainsResidentModel,
                                   const RerankWorkerEnvironment& environment);

}  // namespace tolvane::lm
