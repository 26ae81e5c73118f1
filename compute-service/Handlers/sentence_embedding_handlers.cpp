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
  SealedKind kind;
  kind.outputMaximumBytes = SealedEmbeddingInput::kOutputMaximumBytes;
  kind.decode = [wordVectors = std::move(wordVectors)](std::string_view data) {
    SealedJob job = inlineSealedJob<SealedXPCEmbeddingRequest, SealedXPCEmbeddingContractError>(
        data, SealedEmbeddingInput::kManifest);
    job.run = [wordVectors](const SealedExecutionManifest& manifest, const SealedInput& input,
                            const JobContext& context) {
      const XPCEmbeddingRequest plain = SealedEmbeddingInput::request(input.plaintext, manifest);
      XPCEmbeddingResponse result = SystemEmbeddingWorker::execute(
          plain, wordVectors, [&context] { context.throwIfCancelled(); }, context.clock());
      SealedWork work;
      work.resultPlaintext = std::move(result.inlineResultJSON);
      work.respond = [taskID = manifest.taskID, workload = manifest.workloadID, duration = result.durationSeconds,
                      tokens = result.tokenCount](const SealedOutput& output) {
        auto response = inlineSealedResponse<SealedXPCEmbeddingResponse>(taskID, workload, duration, output);
        response.tokenCount = tokens;
        return contracts::encodeJson(response.toJson());
      };
      return work;
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
