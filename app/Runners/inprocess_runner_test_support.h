// Drives an in-process runner through one job in a test: prepare (when an
// assignment is given), execute in the given context, teardown, on a
// single-threaded io_context while the runner's models work on their own
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Runners/mlx_inference_runner.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane::testing {

struct InProcessRun {
  std::optional<RunnerResult> result;
  nlohmann::json document;  // the inline result, parsed
  std::string error;
  std::optional<RunnerError::Kind> kind;
  std::vector<std::pair<double, std::optional<std::string>>> progress;
  std::int64_t cacheLimitAtEnd = -1;  // the buffer-cache limit before teardown
};

// `onProgress` runs after each report is recorded. With `clock`, a run that
// waits on it is moved to the next deadline.
inline InProcessRun runInProcess(asio::io_context& io, WorkloadRunner& runner, std::optional<TaskAssignment> assignment,
                                 exec::TaskContext context, std::function<void(InProcessRun&)> onProgress = {},
                                 exec::VirtualClock* clock = nullptr) {
  InProcessRun out;
  std::atomic<bool> done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          if (assignment) co_await runner.prepare(*assignment);
          out.result = co_await runner.execute(
              [&](double f, const std::optional<std::string>& m) {
                out.progress.emplace_back(f, m);
                if (onProgress) onProgress(out);
              },
              context);
        } catch (const RunnerError& e) {
          out.kind = e.kind();
          out.error = e.what();
        } catch (const std::exception& e) {
          out.error = e.what();
        }
        out.cacheLimitAtEnd = InProcessBufferCache::limit();
        co_await runner.teardown();
        done = true;
      },
      asio::detached);
  while (!done) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    if (!done && clock != nullptr && clock->nextDeadline()) clock->advanceToNextDeadline();
  }
  if (out.result && out.result->inlineResultJSON) out.document = nlohmann::json::parse(*out.result->inlineResultJSON);
  return out;
}

inline bool reported(const InProcessRun& run, const std::string& message) {
  for (const auto& [fraction, text] : run.progress)
    if (text == message) return true;
  return false;
}

}  // namespace tolvane::testing
