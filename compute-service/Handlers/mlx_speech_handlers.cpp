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
      const MLXSpeechWorkerDependencies dependencies = MLXSpeechWorkerDependencies::system(context.sharedClock());
      // The package's errors answer their own domain and case number.
      SystemMLXSpeechWorker::Result result = withCancel(context, [&](exec::CancelToken* cancel) {
        return SystemMLXSpeechWorker::execute(request, true, dependencies, cancel);
      });
      return JobResult{result.response.encode(), std::move(result.outputFile)};
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
