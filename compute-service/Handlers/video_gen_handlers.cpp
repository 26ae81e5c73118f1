/*
 * Builds the video generation job kind by giving the worker and its dependencies type to the
 * shared staged-file template.
 */
#include "compute-service/Handlers/video_gen_handlers.h"

#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/WanVideo/video_gen_worker.h"

namespace tolvane::handlers {

PlainKind videoGenerationKind() {
  return stagedFileResultKind<SystemVideoGenerationWorker, VideoGenerationWorkerDependencies>(
      kVideoGenerationMethod);
}

}  // namespace tolvane::handlers
