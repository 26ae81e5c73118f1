#include "compute-service/Handlers/mlx_embed_handlers.h"

#include "app/Execution/embedding_contract.h"
#include "compute-service/ArrayLibrary/text_embedding_worker.h"
#include "platform/json/strict_json.h"

namespace tolvane::handlers {

PlainKind mlxEmbedKind() {
  PlainKind kind;
  kind.keepsResidentModel = true;
  kind.decode = [](std::string_view data) {
    // Undecodable JSON is malformedRequest (the frame's answer to any other
    // exception); a request that decodes but breaks the contract gets the
    // contract's own error.
    XPCMLXEmbedRequest request = XPCMLXEmbedRequest::fromJson(json::parse(data));
    try {
      request.validate();
    } catch (const contracts::ContractError& error) {
      throw RequestRefused{error};
    }
    PlainJob job;
    job.residentIdleSeconds = request.residentIdleSeconds
                                  ? std::optional<double>(static_cast<double>(*request.residentIdleSeconds))
                                  : std::nullopt;
    job.run = [request = std::move(request)](const std::vector<JobInput>&, const JobContext& context) {
      const TextEmbeddingWorkerDependencies dependencies = TextEmbeddingWorkerDependencies::system(context.sharedClock());
      return JobResult{TextEmbeddingWorker::execute(request, true, dependencies).encode(), std::nullopt};
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
