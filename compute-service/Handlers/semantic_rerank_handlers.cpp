#include "compute-service/Handlers/semantic_rerank_handlers.h"

#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/Handlers/inline_kinds.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/BuiltinWorkers/semantic_rerank_worker.h"

namespace tolvane::handlers {

PlainKind semanticRerankKind(std::filesystem::path wordVectors) {
  return requestKind<XPCRerankRequest>(
      PlainKind{}, decodeCheckedRequest<XPCRerankRequest>,
      [wordVectors = std::move(wordVectors)](const XPCRerankRequest& request, const std::vector<JobInput>&, const JobContext& context) {
        const XPCRerankResponse response = SystemSemanticRerankWorker::execute(
            request, wordVectors, [&context] { context.throwIfCancelled(); }, context.clock());
        return JobResult{response.encode(), std::nullopt};
      });
}

SealedKind sealedSemanticRerankKind(std::filesystem::path wordVectors) {
  return inlineSealedKind<SealedRerankInput, SealedXPCRerankRequest, SealedXPCRerankContractError>(
      [wordVectors = std::move(wordVectors)](const SealedExecutionManifest& manifest, const SealedInput& input,
                                             const JobContext& context) {
        const XPCRerankRequest plain = SealedRerankInput::request(input.plaintext, manifest.taskID);
        XPCRerankResponse result = SystemSemanticRerankWorker::execute(
            plain, wordVectors, [&context] { context.throwIfCancelled(); }, context.clock());
        result.validate();
        return inlineSealedWork<SealedXPCRerankResponse>(manifest, std::move(result.inlineResultJSON),
                                                         result.durationSeconds,
                                                         [](auto& response) { response.queryCount = 1; });
      });
}

}  // namespace tolvane::handlers
