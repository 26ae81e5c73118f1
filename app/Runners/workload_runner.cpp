/*
 * Passes the runner operations through isolated() to the hooks of the derived class, and repeats
 * an execution once when a service connection breaks. execute() also keeps the job's context in
 * the runner while doExecute() is running.
 */
#include "app/Runners/workload_runner.h"

#include <exception>
#include <optional>

#include "app/Execution/xpc_reconnect_policy.h"
#include "app/token_stream.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/sleep.h"

namespace tolvane {

asio::awaitable<void> WorkloadRunner::prepare(TaskAssignment task) {
  co_await isolated(doPrepare(std::move(task)));
}

asio::awaitable<RunnerResult> WorkloadRunner::execute(Progress progress, exec::TaskContext context) {
  // The context is set and cleared on the runner's strand, around exactly this call.
  auto body = [](WorkloadRunner* self, Progress progress, exec::TaskContext context) -> asio::awaitable<RunnerResult> {
    self->context_ = std::move(context);
    std::optional<RunnerResult> result;
    // The failure is held back until context_ has been reset, so the runner does not keep the
    // job's sinks after a throw.
    std::exception_ptr error;
    try {
      result = co_await self->doExecute(std::move(progress));
    } catch (...) {
      error = std::current_exception();
    }
    self->context_ = exec::TaskContext();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  };
  co_return co_await isolated(body(this, std::move(progress), std::move(context)));
}

asio::awaitable<void> WorkloadRunner::teardown() { co_await isolated(doTeardown()); }

asio::awaitable<void> WorkloadRunner::cancel(std::string taskId) { co_await isolated(doCancel(std::move(taskId))); }

asio::awaitable<EngineClass> WorkloadRunner::engineClass() {
  auto read = [](const WorkloadRunner* self) -> asio::awaitable<EngineClass> { co_return self->fixedEngineClass(); };
  co_return co_await isolated(read(this));
}

asio::awaitable<void> WorkloadRunner::doCancel(std::string) { co_await doTeardown(); }

asio::awaitable<RunnerResult> WorkloadRunnerExecution::executePrepared(WorkloadRunner& runner, TaskAssignment task,
                                                                       WorkloadRunner::Progress progress,
                                                                       exec::Clock& clock, exec::CancelToken token,
                                                                       exec::TaskContext context) {
  // A retry generates the answer again from its start: only what goes beyond
  // the text already streamed may reach the coordinator.
  const std::shared_ptr<RetriedTextStream> text = RetriedTextStream::wrap(context);
  try {
    // progress and context are copied here, not moved, because a second attempt still needs them.
    co_return co_await runner.execute(progress, context);
  } catch (const std::exception& error) {
    // Other errors leave unchanged. The recovery stands after the handler because co_await is not
    // allowed inside a catch block.
    if (!XPCReconnectPolicy::shouldRetry(error, 1)) throw;
  }
  co_await runner.teardown();
  token.checkCancellation();
  co_await exec::sleepOrThrow(clock, std::chrono::milliseconds(500), token);
  // Checked on both sides of the wait, so a cancelled job is not prepared again.
  token.checkCancellation();
  co_await runner.prepare(std::move(task));
  // Must come before the second execute(), whose text begins at the first character again.
  if (text) text->restart();
  co_return co_await runner.execute(std::move(progress), std::move(context));
}

}  // namespace tolvane
