#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/Runners/engine_class.h"
#include "app/runner_result.h"
#include "app/task_assignment.h"
#include "platform/exec/actor.h"
#include "platform/exec/clock.h"
#include "platform/exec/task_context.h"

namespace tolvane {

// Every runner: one assignment at a time, from prepare to teardown. Operations
// run serialised on the runner's strand; an operation that waits lets another
// operation of the same runner run, so cancel() reaches a running execute().
class WorkloadRunner : public exec::Actor {
 public:
  using Progress = std::function<void(double fraction, const std::optional<std::string>& message)>;

  explicit WorkloadRunner(asio::any_io_executor executor) : exec::Actor(std::move(executor)) {}
  virtual ~WorkloadRunner() = default;

  asio::awaitable<void> prepare(TaskAssignment task);
  // `context` is the job's: its bindings (text, phase and model-stage sinks)
  // are what the runner's code reports into while this call runs.
  asio::awaitable<RunnerResult> execute(Progress progress, exec::TaskContext context = exec::TaskContext());
  asio::awaitable<void> teardown();
  asio::awaitable<void> cancel(std::string taskId);
  asio::awaitable<EngineClass> engineClass();

 protected:
  // The context of the running execute(); a default context outside one.
  const exec::TaskContext& executionContext() const { return context_; }

  virtual asio::awaitable<void> doPrepare(TaskAssignment task) = 0;
  virtual asio::awaitable<RunnerResult> doExecute(Progress progress) = 0;
  virtual asio::awaitable<void> doTeardown() = 0;
  // By default a cancel tears the runner down; runners that can stop a
  // running call override it.
  virtual asio::awaitable<void> doCancel(std::string taskId);
  virtual EngineClass fixedEngineClass() const = 0;

 private:
  exec::TaskContext context_;
};

// Executes a prepared runner; after a broken connection to a service it tears
// down, waits 0.5 s, prepares and executes once more.
struct WorkloadRunnerExecution {
  static asio::awaitable<RunnerResult> executePrepared(WorkloadRunner& runner, TaskAssignment task,
                                                       WorkloadRunner::Progress progress, exec::Clock& clock,
                                                       exec::CancelToken token,
                                                       exec::TaskContext context = exec::TaskContext());
};

}  // namespace tolvane
