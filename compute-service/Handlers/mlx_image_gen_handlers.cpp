/*
 * Builds the picture job wholly from a shared template, which is given the worker, its
 * dependencies and the method name.
 */
#include "compute-service/Handlers/mlx_image_gen_handlers.h"

#include "compute-service/Flux2Image/mlx_image_gen_worker.h"
#include "compute-service/Handlers/kind_builders.h"

namespace tolvane::handlers {

PlainKind mlxImageGenerationKind() {
  return stagedFileResultKind<SystemMLXImageGenerationWorker, MLXImageGenerationWorkerDependencies>(
      kMLXImageGenerationMethod);
}

}  // namespace tolvane::handlers
