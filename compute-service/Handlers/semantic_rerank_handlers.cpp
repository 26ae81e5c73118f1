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
  SealedKind kind;
  kind.outputMaximumBytes = SealedRerankInput::kOutputMaximumBytes;
  kind.decode = [wordVectors = std::move(wordVectors)](std::string_view data) {
    SealedJob job =
        inlineSealedJob<SealedXPCRerankRequest, SealedXPCRerankContractError>(data, SealedRerankInput::kManifest);
    job.run = [wordVectors](const SealedExecutionManifest& manifest, const SealedInput& input,
                            const JobContext& context) {
      const XPCRerankRequest plain = SealedRerankInput::request(input.plaintext, manifest.taskID);
      XPCRerankResponse result = SystemSemanticRerankWorker::execute(
          plain, wordVectors, [&context] { context.throwIfCancelled(); }, context.clock());
      result.validate();
      SealedWork work;
      work.resultPlaintext = std::move(result.inlineResultJSON);
      work.respond = [taskID = manifest.taskID, workload = manifest.workloadID,
                      duration = result.durationSeconds](const SealedOutput& output) {
        auto response = inlineSealedResponse<SealedXPCRerankResponse>(taskID, workload, duration, output);
        response.queryCount = 1;
        return contracts::encodeJson(response.toJson());
      };
      return work;
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
