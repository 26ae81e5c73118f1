// A runner that hands one job at a time to the compute service: a cancel
// records the id and, for the held task, asks the service to end it and ends
// the job's waits; teardown ends a request still in flight and forgets the
// task. Each runner keeps its own prepare and execute.
#pragma once

#include <string>
#include <utility>

#include "app/Runners/workload_runner.h"
#include "app/Runners/xpc_runner_connection.h"

namespace tolvane {

class ServiceJobRunner : public WorkloadRunner {
 protected:
  explicit ServiceJobRunner(asio::any_io_executor executor) : WorkloadRunner(std::move(executor)) {}

  asio::awaitable<void> doTeardown() override {
    job_.teardown();
    co_return;
  }
  asio::awaitable<void> doCancel(std::string taskId) override {
    job_.cancel(taskId);
    co_return;
  }

  ServiceRunnerJob job_;
};

}  // namespace tolvane
