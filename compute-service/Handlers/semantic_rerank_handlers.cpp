/*
 * Binds one rerank worker to a plain job kind and a sealed one, both reading the word vectors at
 * the path they are given. The sealed kind hands its builder two functions: one turns decrypted
 * text into a request, the other checks the worker's result and yields the function that completes
 * the reply.
 */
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
  return resourceSealedKind<SystemSemanticRerankWorker, SealedRerankInput, SealedXPCRerankRequest,
                            SealedXPCRerankContractError, SealedXPCRerankResponse>(
      std::move(wordVectors),
      [](std::string_view plaintext, const SealedExecutionManifest& manifest) {
        return SealedRerankInput::request(plaintext, manifest.taskID);
      },
      [](const XPCRerankResponse& result) {
        result.validate();
        // The count is the constant 1 and nothing of `result` is captured, so this function does
        // not depend on how long the result lives.
        return [](SealedXPCRerankResponse& response) { response.queryCount = 1; };
      });
}

}  // namespace tolvane::handlers
