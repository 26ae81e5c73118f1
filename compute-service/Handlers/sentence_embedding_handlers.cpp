#include "compute-service/Handlers/sentence_embedding_handlers.h"

#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/Handlers/sentence_embedding_worker.h"
#include "platform/json/strict_json.h"

namespace tolvane::handlers {

PlainKind sentenceEmbeddingKind(std::filesystem::path wordVectors) {
  PlainKind kind;
  kind.decode = [wordVectors = std::move(wordVectors)](std::string_view data) {
    // Undecodable JSON is malformedRequest; a request that decodes but breaks
    // the contract is answered with the contract's own error, unclaimed.
    XPCEmbeddingRequest request = XPCEmbeddingRequest::fromJson(json::parse(data));
    try {
      request.validate();
    } catch (const contracts::ContractError& error) {
      throw RequestRefused{error.toDomainError()};
    }
    PlainJob job;
    job.run = [request = std::move(request), wordVectors](const std::vector<JobInput>&, const JobContext& context) {
      const XPCEmbeddingResponse response =
          SystemEmbeddingWorker::execute(request, wordVectors, [&context] { context.throwIfCancelled(); });
      return JobResult{response.encode(), std::nullopt};
    };
    return job;
  };
  return kind;
}

SealedKind sealedSentenceEmbeddingKind(std::filesystem::path wordVectors) {
  SealedKind kind;
  kind.outputMaximumBytes = SealedEmbeddingInput::kOutputMaximumBytes;
  kind.decode = [wordVectors = std::move(wordVectors)](std::string_view data) {
    const SealedXPCEmbeddingRequest request = SealedXPCEmbeddingRequest::decode(data);
    SealedJob job;
    job.signedManifestJSON = request.signedManifestJSON;
    job.inputCiphertext = request.inputCiphertext;
    const std::size_t ciphertextBytes = request.inputCiphertext.size();
    job.admit = [ciphertextBytes](const SealedExecutionManifest& manifest) {
      sealed::requireManifest<SealedXPCEmbeddingContractError>(manifest, SealedEmbeddingInput::kManifest,
                                                               ciphertextBytes);
    };
    job.run = [wordVectors](const SealedExecutionManifest& manifest, const SealedInput& input,
                            const JobContext& context) {
      const XPCEmbeddingRequest plain = SealedEmbeddingInput::request(input.plaintext, manifest);
      XPCEmbeddingResponse result =
          SystemEmbeddingWorker::execute(plain, wordVectors, [&context] { context.throwIfCancelled(); });
      SealedWork work;
      work.resultPlaintext = std::move(result.inlineResultJSON);
      work.respond = [taskID = manifest.taskID, workload = manifest.workloadID, duration = result.durationSeconds,
                      tokens = result.tokenCount](const SealedOutput& output) {
        SealedXPCEmbeddingResponse response;
        response.taskID = taskID;
        response.outputCiphertext = output.ciphertext;
        response.outputDescriptor = output.descriptor;
        response.durationSeconds = duration;
        response.engineUsed = sealed::engineID(workload, false);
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
