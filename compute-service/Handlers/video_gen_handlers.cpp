#include "compute-service/Handlers/video_gen_handlers.h"

#include "compute-service/WanVideo/video_gen_worker.h"

namespace tolvane::handlers {

PlainKind videoGenerationKind() {
  PlainKind kind;
  kind.keepsResidentModel = false;
  kind.decode = [](std::string_view data) {
    XPCVideoGenerationRequest request = XPCVideoGenerationRequest::decode(data);
    PlainJob job;
    job.progressTaskID = request.taskID;
    job.run = [request = std::move(request)](const std::vector<JobInput>&, const JobContext& context) {
      const VideoGenerationWorkerDependencies dependencies = VideoGenerationWorkerDependencies::system(context.sharedClock());
      SystemVideoGenerationWorker::Result result = SystemVideoGenerationWorker::execute(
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
