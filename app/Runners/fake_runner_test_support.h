/*
 * Stands in for a real runner in tests: each execute plays the next scripted texts and then the
 * next scripted outcome. The counters and the prepared flag are public, so a test can check which
 * steps ran and how often.
 */
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "app/Runners/runner_error.h"
#include "app/Runners/workload_runner.h"
#include "app/token_stream.h"

namespace tolvane::testing {

// A runner whose execute outcomes are scripted by the test.
class ScriptedRunner : public WorkloadRunner {
 public:
  ScriptedRunner(asio::any_io_executor executor, EngineClass engine) : WorkloadRunner(std::move(executor)), engine_(engine) {}

  std::deque<std::function<RunnerResult()>> outcomes;  // each either returns or throws
  // Streamed through the job's text sink before each outcome, piece by piece.
  std::deque<std::vector<std::string>> texts;
  int prepares = 0;
  int executes = 0;
  int teardowns = 0;
  bool prepared = false;

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override {
    ++prepares;
    prepared = true;
    taskId_ = task.id;
    co_return;
  }
  asio::awaitable<RunnerResult> doExecute(Progress progress) override {
    ++executes;
    // The call is already counted here, so an execute without a prepare raises the counter but
    // uses up no text or outcome.
    if (!prepared) throw RunnerError::notPrepared();
    if (progress) progress(0.5, std::nullopt);
    if (!texts.empty()) {
      for (const auto& piece : texts.front()) TokenStream::emit(executionContext(), piece);
      texts.pop_front();
    }
    // Queue one outcome for each execute that gets this far, since front() needs a non-empty
    // deque. It is popped before it runs, so an outcome that throws is used up as well.
    auto outcome = outcomes.front();
    outcomes.pop_front();
    co_return outcome();
  }
  asio::awaitable<void> doTeardown() override {
    ++teardowns;
    // The next execute is refused until the runner is prepared again.
    prepared = false;
    co_return;
  }
  EngineClass fixedEngineClass() const override { return engine_; }

 private:
  EngineClass engine_;
  std::string taskId_;
};

inline RunnerResult okResult(const std::string& taskId, const std::string& engine = "test") {
  RunnerResult result;
  result.taskId = taskId;
  result.resultURI = "inline://result/" + taskId;
  result.engineUsed = engine;
  return result;
}

}  // namespace tolvane::testing
