#include "compute-service/Handlers/mlx_image_gen_handlers.h"

#include "compute-service/Flux2Image/mlx_image_gen_worker.h"

namespace tolvane::handlers {

PlainKind mlxImageGenerationKind() {
  PlainKind kind;
  kind.keepsResidentModel = false;
  kind.decode = [](std::string_view data) {
    XPCMLXImageGenerationRequest request = XPCMLXImageGenerationRequest::decode(data);
    PlainJob job;
    job.progressTaskID = request.taskID;
    job.run = [request = std::move(request)](const std::vector<JobInput>&, const JobContext& context) {
      const MLXImageGenerationWorkerDependencies dependencies = MLXImageGenerationWorkerDependencies::system(context.sharedClock());
      SystemMLXImageGenerationWorker::Result result = SystemMLXImageGenerationWorker::execute(
          request,
          [&context](std::string_view stage, std::int64_t done, std::int64_t total) {
            context.reportProgress(XPCExecutionProgress{std::string(stage), done, total});
          },
          dependencies, context.stopToken());
      return JobResult{result.response.encode(), std::move(result.outputURL)};
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
