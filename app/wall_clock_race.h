// The wall-clock limit under which the provider engine runs a runner: the
// runner and a timer race, the first to deliver settles the outcome, and at
// the limit the race returns even when the runner ignores its cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "app/runner_result.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane {

// Thrown by the race when the limit passes first; internal: the dispatcher
// answers it as the task's time-out (platform/error/error_domains.h).
class WallClockTimeout : public std::runtime_error {
 public:
  WallClockTimeout() : std::runtime_error("wall-clock limit reached") {}
};

struct WallClockLimit {
  static constexpr exec::Duration kMinimum = std::chrono::seconds(1);
  static constexpr exec::Duration kMaximum = std::chrono::seconds(7200);

  // The limit of a workload id (180 s for ids the table does not name).
  static std::chrono::seconds maxRuntime(std::string_view workloadId);
  // The assignment's own limit (its "max_execution_seconds" as sent) when it
  // has one, else the table's, clamped to 1 ... 7200 s (+infinity counts as
  // the maximum, any other non-finite value as the minimum).
  static exec::Duration budget(std::optional<double> assignmentSeconds, std::string_view workloadId);
};

// The runner body: receives the token its side is cancelled through.
using RaceBody = std::function<asio::awaitable<RunnerResult>(exec::CancelToken)>;

// Runs `body` against `limit` (a negative one counts as 0: it times out at
// once). Returns the body's result or throws its error or
// WallClockTimeout. A cancellation of `caller` reaches the body, and the race
// then ends with what the body delivers (or the time-out). Must run on a strand
// or a single-threaded context.
asio::awaitable<RunnerResult> raceWithWallClock(exec::Clock& clock, exec::Duration limit, exec::CancelToken caller,
                                                RaceBody body);

}  // namespace tolvane
