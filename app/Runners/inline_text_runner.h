// The text kinds on the ANE slot whose input and result travel inside the
// request and reply JSON (rerank, translation, language analysis): the held
// task goes the kind's plain road or its sealed one, which is
// runSealedInline with the kind's lane and checks.
#pragma once

#include <cstddef>
#include <utility>

#include "app/Runners/xpc_runner_frame.h"

namespace tolvane {

class InlineTextRunner : public XPCRunnerFrame {
 public:
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  // The sealed input's cap by its download purpose: texts (1 MiB + 16) and
  // wide texts (2 MiB + 16).
  static constexpr std::size_t kSealedTextInputMaxBytes = 1'048'592;
  static constexpr std::size_t kSealedWideTextInputMaxBytes = 2'097'168;

  InlineTextRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
      : XPCRunnerFrame(std::move(executor), std::move(environment)) {}

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override {
    const TaskAssignment task = heldTask();
    if (task.sealedExecution) co_return co_await executeSealed(task, std::move(progress));
    co_return co_await executePlain(task, std::move(progress));
  }
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

  virtual asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) = 0;
  virtual asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) = 0;
};

}  // namespace tolvane
