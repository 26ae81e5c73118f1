#include "compute-service/Handlers/mlx_embed_handlers.h"

#include "app/Execution/embedding_contract.h"
#include "compute-service/ArrayLibrary/text_embedding_worker.h"
#include "compute-service/Handlers/inline_kinds.h"

namespace tolvane::handlers {

PlainKind mlxEmbedKind() {
  PlainKind kind;
  kind.keepsResidentModel = true;
  // Undecodable JSON is malformedRequest; a request that decodes but breaks
  // the contract gets the contract's own error.
  return requestKind<XPCMLXEmbedRequest>(
      std::move(kind), decodeCheckedRequest<XPCMLXEmbedRequest>,
      [](const XPCMLXEmbedRequest& request, const std::vector<JobInput>&, const JobContext& context) {
        const TextEmbeddingWorkerDependencies dependencies = TextEmbeddingWorkerDependencies::system(context.sharedClock());
        return JobResult{TextEmbeddingWorker::execute(request, true, dependencies).encode(), std::nullopt};
      },
      ResidentIdle{});
}

}  // namespace tolvane::handlers
