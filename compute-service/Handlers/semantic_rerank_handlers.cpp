#include "compute-service/Handlers/semantic_rerank_handlers.h"

#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/Handlers/inline_kinds.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/BuiltinWorkers/semantic_rerank_worker.h"

namespace tolvane::handlers {

PlainKind semanticRerankKind(std::filesystem::path wordVectors) {
  return resourceRequestKind<SystemSemanticRerankWorker, XPCRerankRequest>(std::move(wordVectors));
}

SealedKind sealedSemanticRerankKind(std::filesystem::path wordVectors) {
  return inlineSealedKind<SealedRerankInput, SealedXPCRerankRequest, SealedXPCRerankContractError>(
      [rerank = onResource<SystemSemanticRerankWorker>(std::move(wordVectors))](
          const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
        XPCRerankResponse result = rerank(SealedRerankInput::request(input.plaintext, manifest.taskID), context);
        result.validate();
        return inlineSealedWork<SealedXPCRerankResponse>(manifest, std::move(result.inlineResultJSON),
                                                         result.durationSeconds,
                                                         [](auto& response) { response.queryCount = 1; });
      });
}

}  // namespace tolvane::handlers
