#include "compute-service/Handlers/mlx_bgremove_handlers.h"

#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "compute-service/MLXBgRemove/mlx_bgremove_worker.h"
#include "platform/files/remove_on_exit.h"

namespace tolvane::handlers {

PlainKind mlxBgRemoveKind() {
  PlainKind kind;
  kind.keepsResidentModel = false;
  kind.inputs = {InputRule{InputRule::Mode::privateCopy, SystemMLXBgRemoveWorker::kMaxInputBytes, "bin", "bgremove"}};
  // The copy's own reasons (too large, empty, not a regular file, changed
  // while copied, no scratch) all answer the contract's inputTooLarge.
  kind.inputFailures = InputFailures::allTooLarge;
  kind.raiseInputTooLarge = [] { contracts::raise(XPCMLXBgRemoveContractError::inputTooLarge); };
  kind.decode = [](std::string_view data) {
    XPCMLXBgRemoveRequest request = XPCMLXBgRemoveRequest::decode(data);
    PlainJob job;
    job.run = [request = std::move(request)](const std::vector<JobInput>& inputs, const JobContext& context) {
      const MLXBgRemoveWorkerDependencies dependencies = MLXBgRemoveWorkerDependencies::system(context.sharedClock());
      const std::filesystem::path& input = inputs.at(0).file;
      // The private input copy goes as soon as the worker is done with it.
      const files::RemoveOnExit removeInput{input};
      SystemMLXBgRemoveWorker::Result result = withCancel(context, [&](exec::CancelToken* cancel) {
        return SystemMLXBgRemoveWorker::execute(request, input, dependencies, cancel);
      });
      return JobResult{result.response.encode(), std::move(result.outputFile)};
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
