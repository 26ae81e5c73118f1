// The "llama_embed" worker: verifies the model, reuses it from the resident
// model store or loads it from a private verified copy, embeds the texts and
// returns an OpenAI-style embedding list as the response's inline result.
#pragma once

#include <memory>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/embedding_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "compute-service/ArrayLibrary/text_embedding_model.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {

class ResidentModelStore;

enum class MLXEmbedWorkerError { emptyEmbedding, batchMismatch, raggedEmbedding, invalidResponse };
std::string_view errorDescription(MLXEmbedWorkerError e) noexcept;
std::string_view errorDomain(MLXEmbedWorkerError) noexcept;

struct TextEmbeddingWorkerDependencies {
  std::function<ModelSnapshotDescriptor(const std::string& signedManifestJSON, const std::string& modelID)> verify;
  std::function<std::filesystem::path(const ModelSnapshotDescriptor&)> materialize;
  std::function<std::shared_ptr<array::TextEmbeddingModel>(const std::filesystem::path&)> load;
  std::function<exec::MonotonicTime()> monotonicNow;
  ResidentModelStore* resident = nullptr;

  // On the job's clock: the verified model store, the array library and the process's resident
  // model store.
  static TextEmbeddingWorkerDependencies system(std::shared_ptr<exec::Clock> clock);
};

struct TextEmbeddingWorker {
  static constexpr std::string_view kWorkloadID = "llama_embed";
  static constexpr std::string_view kResidentRuntime = "mlx_embed";
  // The model whose vectors are the worker's own masked mean.
  static constexpr std::string_view kMeanPoolingModelID = "minilm-l6-v2";
  static constexpr std::size_t kResultMaxBytes = XPCMLXEmbedResponse::kResultMaxBytes;

  // Throws the embedding contract errors, MLXEmbedWorkerError, the verified
  // store's errors and the array library's load errors.
  static XPCMLXEmbedResponse execute(const XPCMLXEmbedRequest& request, bool retainsResidentModel,
                                     const TextEmbeddingWorkerDependencies& dependencies);

  // The result document: keys in the order object, data, model, usage,
  // tolvane. A non-finite component is an invalid response (it has no JSON
  // form); an estimated or real size over 8 MiB is resultTooLarge.
  static std::string resultDocument(const array::EmbeddingOutcome& outcome, const std::string& modelID);
};

}  // namespace tolvane
