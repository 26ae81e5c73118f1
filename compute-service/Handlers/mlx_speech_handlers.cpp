/*
 * Answers a speech request with the worker's encoded response and its audio file, forwarding the
 * request's stop to the worker while it runs.
 */
#include "compute-service/Handlers/mlx_speech_handlers.h"

#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "compute-service/SpeechSynthesis/mlx_speech_worker.h"

namespace tolvane::handlers {

PlainKind mlxSpeechKind() {
  PlainKind kind;
  // This flag and the ResidentIdle passed last set the job apart from neuralTTSKind, which passes
  // neither.
  kind.keepsResidentModel = true;
  // Strict decoding validates too: any failure answers malformedRequest.
  return requestKind<XPCMLXSpeechRequest>(
      std::move(kind), XPCMLXSpeechRequest::decode,
      [](const XPCMLXSpeechRequest& request, const std::vector<JobInput>&, const JobContext& context) {
        const MLXSpeechWorkerDependencies dependencies = MLXSpeechWorkerDependencies::system(context.sharedClock());
        // The package's errors answer their own domain and case number.
        SystemMLXSpeechWorker::Result result = withCancel(context, [&](exec::CancelToken* cancel) {
          return SystemMLXSpeechWorker::execute(request, true, dependencies, cancel);
        });
        // Braced initialisers run left to right, so the response is encoded before the file is
        // moved out.
        return JobResult{result.response.encode(), std::move(result.outputFile)};
      },
      ResidentIdle{});
}

}  // namespace tolvane::handlers
