// A runner whose prepared task is all it holds of a job: prepare keeps the
// task, teardown and cancel forget it. Cancel does not stop an execute under
// way, and what the runner loaded for earlier jobs stays loaded. The
// in-process runners are such runners.
#pragma once

#include <optional>
#include <string>

#include "app/Runners/runner_error.h"
#include "app/Runners/workload_runner.h"

namespace tolvane {

class KeptTaskRunner : public WorkloadRunner {
 protected:
  using WorkloadRunner::WorkloadRunner;

  asio::awaitable<void> doPrepare(TaskAssignment task) override {
    task_ = std::move(task);
    co_return;
  }
  asio::awaitable<void> doTeardown() override {
    task_.reset();
    co_return;
  }
  asio::awaitable<void> doCancel(std::string) override {
    task_.reset();
    co_return;
  }

  bool holdsTask() const { return task_.has_value(); }
  // A copy of the prepared task; RunnerError::notPrepared without one.
  TaskAssignment preparedTask() const {
    if (!task_) throw RunnerError::notPrepared();
    return *task_;
  }

 private:
  std::optional<TaskAssignment> task_;
};

}  // namespace tolvane
