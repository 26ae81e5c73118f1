// Runners of workload ids whose work this build does not perform
// ("blender_metal", "xcode_build", "webkit_test", "notarize",
// "coreml_convert", "xctest_runner"): preparation keeps any task, execution
// always refuses with the runner's fixed text, so the job ends as a failure
// with a readable reason; nothing reaches the compute service and no file is
// written. Whether the ids are advertised is the registry's and the offering
// policy's decision.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/Runners/workload_runner.h"

namespace tolvane {

class PlaceholderRunner final : public WorkloadRunner {
 public:
  struct Values {
    const char* workloadID;
    EngineClass engineClass;
    const char* refusal;  // the executionFailed text
    // The test-farm runner refuses an unprepared execute with notPrepared.
    bool requiresPreparedTask = false;
  };
  // The six placeholders, in the registry's order.
  static const std::vector<Values>& all();

  PlaceholderRunner(asio::any_io_executor executor, Values values)
      : WorkloadRunner(std::move(executor)), values_(values) {}

  bool prepared() const { return task_.has_value(); }

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  asio::awaitable<void> doTeardown() override;
  asio::awaitable<void> doCancel(std::string taskId) override;
  EngineClass fixedEngineClass() const override { return values_.engineClass; }

 private:
  const Values values_;
  std::optional<TaskAssignment> task_;
};

}  // namespace tolvane
