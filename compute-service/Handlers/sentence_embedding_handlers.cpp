/*
 * Offers one embedding worker as a plain and a sealed job kind over the same word-vector file. The
 * sealed kind parses the decrypted text with `SealedEmbeddingInput::request` and carries the
 * worker's token count over into the reply.
 */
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
  return resourceSealedKind<SystemEmbeddingWorker, SealedEmbeddingInput, SealedXPCEmbeddingRequest,
                            SealedXPCEmbeddingContractError, SealedXPCEmbeddingResponse>(
      std::move(wordVectors), SealedEmbeddingInput::request, [](const XPCEmbeddingResponse& result) {
        // The count is copied into the closure, so the function stays valid after `result` is
        // gone.
        return [tokens = result.tokenCount](SealedXPCEmbeddingResponse& response) { response.tokenCount = tokens; };
      });
}

}  // namespace tolvane::handlers
