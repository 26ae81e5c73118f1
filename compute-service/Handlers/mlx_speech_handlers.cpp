#include "compute-service/Handlers/mlx_speech_handlers.h"

#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "compute-service/SpeechSynthesis/mlx_speech_worker.h"
#include "packages/voxmere/kokoro_config.h"

namespace tolvane::handlers {

PlainKind mlxSpeechKind() {
  PlainKind kind;
  kind.keepsResidentModel = true;
  kind.decode = [](std::string_view data) {
    // Strict decoding validates too: any failure answers malformedRequest.
    XPCMLXSpeechRequest request = XPCMLXSpeechRequest::decode(data);
    PlainJob job;
    job.residentIdleSeconds = request.residentIdleSeconds
                                  ? std::optional<double>(static_cast<double>(*request.residentIdleSeconds))
                                  : std::nullopt;
    job.run = [request = std::move(request)](const std::vector<JobInput>&, const JobContext& context) {
      static const MLXSpeechWorkerDependencies dependencies = MLXSpeechWorkerDependencies::system();
      try {
        SystemMLXSpeechWorker::Result result = withCancel(context, [&](exec::CancelToken* cancel) {
          return SystemMLXSpeechWorker::execute(request, true, dependencies, cancel);
        });
        return JobResult{result.response.encode(), std::move(result.outputFile)};
      } catch (const voxmere::KokoroError& error) {
        // The package's errors travel with their case number.
        throw DomainError("Voxmere.KokoroError", static_cast<int>(error.kind()), error.what());
      }
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
