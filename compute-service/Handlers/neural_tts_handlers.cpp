#include "compute-service/Handlers/neural_tts_handlers.h"

#include <stop_token>

#include "app/Execution/sealed_speech_synthesis_contract.h"
#include "compute-service/SpeechSynthesis/neural_tts_worker.h"
#include "packages/voxmere/kokoro_config.h"
#include "platform/exec/cancel_token.h"

namespace tolvane::handlers {
namespace {

constexpr char kSealedNeuralEngine[] = "neural_tts:sealed_xpc_file_v1";

SystemNeuralTTSWorker::Result speakNeural(const XPCNeuralTTSRequest& request, const JobContext& context) {
  const NeuralTTSWorkerDependencies dependencies = NeuralTTSWorkerDependencies::system(context.sharedClock());
  exec::CancelToken cancel;
  std::stop_callback forward(context.stopToken(), [&cancel] { cancel.cancel(); });
  // The package's errors answer their own domain and case number.
  return SystemNeuralTTSWorker::execute(request, dependencies, &cancel);
}

}  // namespace

PlainKind neuralTTSKind() {
  PlainKind kind;
  kind.decode = [](std::string_view data) {
    XPCNeuralTTSRequest request = XPCNeuralTTSRequest::decode(data);
    PlainJob job;
    job.run = [request = std::move(request)](const std::vector<JobInput>&, const JobContext& context) {
      SystemNeuralTTSWorker::Result result = speakNeural(request, context);
      return JobResult{result.response.encode(), std::move(result.outputFile)};
    };
    return job;
  };
  return kind;
}

SealedKind sealedNeuralTTSKind() {
  SealedKind kind;
  kind.fileReply = true;
  kind.outputMaximumBytes = SealedNeuralTTSInput::kOutputMaximumBytes;
  kind.decode = [](std::string_view data) {
    const SealedXPCNeuralTTSRequest request = SealedXPCNeuralTTSRequest::decode(data);
    SealedJob job;
    job.signedManifestJSON = request.signedManifestJSON;
    job.inputCiphertext = request.inputCiphertext;
    job.admit = [bytes = request.inputCiphertext.size()](const SealedExecutionManifest& manifest) {
      sealed::requireManifest<SealedXPCNeuralTTSError>(manifest, SealedNeuralTTSInput::kManifest, bytes);
    };
    job.run = [modelManifest = request.signedModelManifestJSON](
                  const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
      const XPCNeuralTTSRequest plain = SealedNeuralTTSInput::request(input.plaintext, manifest.taskID, modelManifest);
      SystemNeuralTTSWorker::Result result = speakNeural(plain, context);
      SealedWork work;
      work.resultFile = result.outputFile;
      work.respond = [taskID = manifest.taskID, response = result.response](const SealedOutput& output) {
        SealedXPCNeuralTTSResponse sealed;
        sealed.taskID = taskID;
        sealed.modelID = std::string(SealedXPCNeuralTTSResponse::kModelID);
        sealed.outputDescriptor = output.descriptor;
        sealed.durationSeconds = response.durationSeconds;
        sealed.engineUsed = kSealedNeuralEngine;
        sealed.characterCount = response.characters;
        sealed.outputSeconds = response.outputSeconds;
        return contracts::encodeJson(sealed.toJson());
      };
      return work;
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
