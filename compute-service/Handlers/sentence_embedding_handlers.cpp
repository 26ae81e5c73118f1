#include "compute-service/Handlers/sentence_embedding_handlers.h"

#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/Handlers/inline_kinds.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/BuiltinWorkers/sentence_embedding_worker.h"

namespace tolvane::handlers {

PlainKind sentenceEmbeddingKind(std::filesystem::path wordVectors) {
  return resourceRequestKind<SystemEmbeddingWorker, XPCEmbeddingRequest>(std::move(wordVectors));
}

SealedKind sealedSentenceEmbeddingKind(std::filesystem::path wordVectors) {
  return inlineSealedKind<SealedEmbeddingInput, SealedXPCEmbeddingRequest, SealedXPCEmbeddingContractError>(
      [embed = onResource<SystemEmbeddingWorker>(std::move(wordVectors))](
          const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
        XPCEmbeddingResponse result = embed(SealedEmbeddingInput::request(input.plaintext, manifest), context);
        return inlineSealedWork<SealedXPCEmbeddingResponse>(
            manifest, std::move(result.inlineResultJSON), result.durationSeconds,
            [tokens = result.tokenCount](auto& response) { response.tokenCount = tokens; });
      });
}

}  // namespace tolvane::handlers
