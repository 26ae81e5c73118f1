#include "compute-service/Handlers/sentence_embedding_handlers.h"

#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/Handlers/inline_kinds.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/BuiltinWorkers/sentence_embedding_worker.h"

namespace tolvane::handlers {

PlainKind sentenceEmbeddingKind(std::filesystem::path wordVectors) {
  return requestKind<XPCEmbeddingRequest>(
      PlainKind{}, decodeCheckedRequest<XPCEmbeddingRequest>,
      [wordVectors = std::move(wordVectors)](const XPCEmbeddingRequest& request, const std::vector<JobInput>&, const JobContext& context) {
        const XPCEmbeddingResponse response = SystemEmbeddingWorker::execute(
            request, wordVectors, [&context] { context.throwIfCancelled(); }, context.clock());
        return JobResult{response.encode(), std::nullopt};
      });
}

SealedKind sealedSentenceEmbeddingKind(std::filesystem::path wordVectors) {
  return inlineSealedKind<SealedEmbeddingInput, SealedXPCEmbeddingRequest, SealedXPCEmbeddingContractError>(
      [wordVectors = std::move(wordVectors)](const SealedExecutionManifest& manifest, const SealedInput& input,
                                             const JobContext& context) {
        const XPCEmbeddingRequest plain = SealedEmbeddingInput::request(input.plaintext, manifest);
        XPCEmbeddingResponse result = SystemEmbeddingWorker::execute(
            plain, wordVectors, [&context] { context.throwIfCancelled(); }, context.clock());
        return inlineSealedWork<SealedXPCEmbeddingResponse>(
            manifest, std::move(result.inlineResultJSON), result.durationSeconds,
            [tokens = result.tokenCount](auto& response) { response.tokenCount = tokens; });
      });
}

}  // namespace tolvane::handlers
