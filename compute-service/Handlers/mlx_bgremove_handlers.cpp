#include "compute-service/Handlers/mlx_bgremove_handlers.h"

#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "compute-service/MLXBgRemove/mlx_bgremove_worker.h"
#include "platform/files/remove_on_exit.h"

namespace tolvane::handlers {

PlainKind mlxBgRemoveKind() {
  // The copy's own reasons (too large, empty, not a regular file, changed
  // while copied, no scratch) all answer the contract's inputTooLarge.
  return fileInputKind<XPCMLXBgRemoveContractError>(
      kBackgroundRemovalMethod,
      InputRule{InputRule::Mode::privateCopy, SystemMLXBgRemoveWorker::kMaxInputBytes, "bin", "bgremove"},
      InputFailures::allTooLarge, [](const XPCMLXBgRemoveRequest& request, const JobInput& input, const JobContext& context) {
        const MLXBgRemoveWorkerDependencies dependencies = MLXBgRemoveWorkerDependencies::system(context.sharedClock());
        // The private input copy goes as soon as the worker is done with it.
        const files::RemoveOnExit removeInput{input.file};
        SystemMLXBgRemoveWorker::Result result = withCancel(context, [&](exec::CancelToken* cancel) {
          return SystemMLXBgRemoveWorker::execute(request, input.file, dependencies, cancel);
        });
        return WithFile<XPCMLXBgRemoveResponse>{std::move(result.response), std::move(result.outputFile)};
      });
}

}  // namespace tolvane::handlers
