/*
 * Speaks a text for plain and sealed requests through one shared worker call, which also carries
 * the request's stop. The plain kind returns the encoded response with the audio file. The sealed
 * kind rebuilds a plain request from the decrypted input, then returns the audio file together
 * with a function that completes the sealed reply.
 */
#include "compute-service/Handlers/neural_tts_handlers.h"

#include "app/Execution/sealed_speech_synthesis_contract.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "compute-service/SpeechSynthesis/neural_tts_worker.h"

namespace tolvane::handlers {
namespace {

constexpr char kSealedNeuralEngine[] = "neural_tts:sealed_xpc_file_v1";

SystemNeuralTTSWorker::Result speakNeural(const XPCNeuralTTSRequest& request, const JobContext& context) {
  const NeuralTTSWorkerDependencies dependencies = NeuralTTSWorkerDependencies::system(context.sharedClock());
  // The package's errors answer their own domain and case number.
  return withCancel(context, [&](exec::CancelToken* cancel) {
    return SystemNeuralTTSWorker::execute(request, dependencies, cancel);
  });
}

}  // namespace

PlainKind neuralTTSKind() {
  return requestKind<XPCNeuralTTSRequest>(
      PlainKind{}, XPCNeuralTTSRequest::decode,
      [](const XPCNeuralTTSRequest& request, const std::vector<JobInput>&, const JobContext& context) {
        SystemNeuralTTSWorker::Result result = speakNeural(request, context);
        return JobResult{result.response.encode(), std::move(result.outputFile)};
      });
}

SealedKind sealedNeuralTTSKind() {
  SealedKind kind;
  kind.fileReply = true;
  // The limit has to be on the kind before it is moved into the builder below.
  kind.outputMaximumBytes = SealedNeuralTTSInput::kOutputMaximumBytes;
  return sealedRequestKind<SealedXPCNeuralTTSRequest, SealedXPCNeuralTTSError>(
      std::move(kind), SealedNeuralTTSInput::kManifest,
      [](const SealedXPCNeuralTTSRequest& request, const SealedExecutionManifest& manifest, const SealedInput& input,
         const JobContext& context) {
        // Here the input is taken from the decrypted bytes in memory, where the sealed fine-tuning
        // job reads a file. The task id is the sealed manifest's.
        const XPCNeuralTTSRequest plain = SealedNeuralTTSInput::request(input.plaintext, manifest.taskID, request.signedModelManifestJSON);
        SystemNeuralTTSWorker::Result result = speakNeural(plain, context);
        SealedWork work;
        work.resultFile = result.outputFile;
        // The respond function outlives this lambda's locals, so it captures its own copy of the
        // response; a reference to result would dangle once work is returned. The callback adds
        // the speech fields, with the model id a constant of the contract and not a value reported
        // by the worker.
        work.respond = sealedFileReply<SealedXPCNeuralTTSResponse>(
            manifest.taskID, result.response.durationSeconds, kSealedNeuralEngine,
            [response = result.response](auto& sealed) {
              sealed.modelID = std::string(SealedXPCNeuralTTSResponse::kModelID);
              sealed.characterCount = response.characters;
              sealed.outputSeconds = response.outputSeconds;
            });
        return work;
      });
}

}  // namespace tolvane::handlers
