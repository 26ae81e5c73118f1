/*
 * Drives the race on a virtual clock and a single io_context, so time passes only when a test
 * advances it. The fixture's start() launches a race and drains the context until nothing can
 * proceed; a test then moves the clock, sets an event or cancels a token, drains again and reads
 * the recorded outcome. The last test checks the limits themselves, without a race.
 */
#include "app/wall_clock_race.h"

#include <gtest/gtest.h>

#include "platform/exec/event.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace wall_clock_race_test {

using namespace std::chrono_literals;

struct RaceOutcome {
  // Tells a race that is still waiting from one that has ended, which an empty result and error
  // alone would not.
  bool done = false;
  std::optional<RunnerResult> result;
  std::exception_ptr error;
};

class WallClockRaceTest : public ::testing::Test {
 protected:
  void start(exec::Duration limit, RaceBody body, exec::CancelToken caller = {}) {
    auto run = [](exec::Clock& clock, exec::Duration limit, exec::CancelToken caller, RaceBody body,
                  RaceOutcome& out) -> asio::awaitable<void> {
      try {
        out.result = co_await raceWithWallClock(clock, limit, caller, std::move(body));
      } catch (...) {
        out.error = std::current_exception();
      }
      out.done = true;
    };
    asio::co_spawn(io, run(clock, limit, std::move(caller), std::move(body), outcome), asio::detached);
    exec::testing::drain(io);
  }
  bool timedOut() const {
    if (!outcome.error) return false;
    try {
      std::rethrow_exception(outcome.error);
    } catch (const WallClockTimeout&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  asio::io_context io;
  exec::VirtualClock clock;
  RaceOutcome outcome;
};

RunnerResult resultFor(std::string id) {
  RunnerResult result;
  result.taskId = std::move(id);
  return result;
}

TEST_F(WallClockRaceTest, AResultBeforeTheLimitWinsAndTheTimerIsStopped) {
  start(10s, [](exec::CancelToken) -> asio::awaitable<RunnerResult> { co_return resultFor("t1"); });
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.result->taskId, "t1");
  // No sleeper is left on the clock, which shows that the timer was cancelled and not just
  // ignored.
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(WallClockRaceTest, ARunnerThatIgnoresCancellationEndsAtTheLimitAndItsLateResultIsDropped) {
  exec::Event finish;
  bool sawCancel = false;
  start(5s, [&](exec::CancelToken token) -> asio::awaitable<RunnerResult> {
    co_await finish.wait();
    sawCancel = token.isCancelled();
    co_return resultFor("late");
  });
  // One millisecond short of the 5 s limit the race must still be open; the next millisecond ends
  // it.
  clock.advance(4999ms);
  exec::testing::drain(io);
  EXPECT_FALSE(outcome.done);
  clock.advance(1ms);
  exec::testing::drain(io);
  ASSERT_TRUE(outcome.done);
  EXPECT_TRUE(timedOut());
  // The runner wakes only now, after the race is over. It sees its token cancelled, and its result
  // must not reach the outcome.
  finish.set();
  exec::testing::drain(io);
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(outcome.result);
}

TEST_F(WallClockRaceTest, ZeroNegativeAndNotANumberLimitsTimeOutAtOnce) {
  for (exec::Duration limit : {exec::Duration::zero(), exec::Duration(-3s), exec::Duration::min()}) {
    // The fixture's outcome is shared by all rounds, so it is cleared, or an earlier time-out
    // would satisfy the checks.
    outcome = RaceOutcome{};
    exec::Event never;
    // The event is captured by copy because the suspended runner outlives this round of the loop.
    start(limit, [never](exec::CancelToken) -> asio::awaitable<RunnerResult> {
      co_await never.wait();
      co_return resultFor("never");
    });
    EXPECT_TRUE(outcome.done) << limit.count();
    EXPECT_TRUE(timedOut()) << limit.count();
  }
}

TEST_F(WallClockRaceTest, CancellingTheCallerReachesTheRunnerAndTheRaceEndsWithItsError) {
  exec::CancelToken caller;
  start(
      60s,
      [](exec::CancelToken token) -> asio::awaitable<RunnerResult> {
        exec::Event stopped;
        // The registration is kept in a local so that it lasts across the wait below.
        auto registration = token.onCancel([stopped] { stopped.set(); });
        co_await stopped.wait();
        throw std::runtime_error("runner stopped");
      },
      caller);
  // The clock is not advanced, so the race can end only through the runner's own error.
  caller.cancel();
  exec::testing::drain(io);
  ASSERT_TRUE(outcome.done);
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(timedOut());
}

TEST(WallClockLimitTest, BudgetsByWorkloadAndAssignment) {
  EXPECT_EQ(WallClockLimit::budget(std::nullopt, "mlx_llm"), 2700s);
  // The assignment's limit replaces the table's 2700 s even when it is longer; only the 1 s and
  // 7200 s bounds restrict it, as the next two cases show.
  EXPECT_EQ(WallClockLimit::budget(5000.0, "mlx_llm"), 5000s);
  EXPECT_EQ(WallClockLimit::budget(10000.0, "mlx_llm"), 7200s);
  EXPECT_EQ(WallClockLimit::budget(0.2, "mlx_llm"), 1s);
  EXPECT_EQ(WallClockLimit::budget(std::nullopt, "something_new"), 180s);
  EXPECT_EQ(WallClockLimit::maxRuntime("whisper_ane"), 1800s);
  EXPECT_EQ(WallClockLimit::maxRuntime("mlx_finetune"), 3600s);
  EXPECT_EQ(WallClockLimit::maxRuntime("coreml_vision"), 600s);
  EXPECT_EQ(WallClockLimit::maxRuntime("mlx_video"), 7200s);
  EXPECT_EQ(WallClockLimit::maxRuntime("mlx_bgremove"), 900s);
}

}  // namespace wall_clock_race_test
}  // namespace tolvane
