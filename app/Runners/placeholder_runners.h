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

#include "app/Runners/kept_task_runner.h"

namespace tolvane {

class PlaceholderRunner final : public KeptTaskRunner {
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
      : KeptTaskRunner(std::move(executor)), values_(values) {}

  bool prepared() const { return holdsTask(); }

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return values_.engineClass; }

 private:
  const Values values_;
};

}  // namespace tolvane
