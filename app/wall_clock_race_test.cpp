#include "app/wall_clock_race.h"

#include <gtest/gtest.h>

#include "platform/exec/event.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

struct RaceOutcome {
  bool done = false;
  std::optional<RunnerResult> result;
  std::exception_ptr error;
};

class WallClockRaceTest : public ::testing::Test {
 protected:
  void start(double seconds, RaceBody body, exec::CancelToken caller = {}) {
    auto run = [](exec::Clock& clock, double seconds, exec::CancelToken caller, RaceBody body,
                  RaceOutcome& out) -> asio::awaitable<void> {
      try {
        out.result = co_await raceWithWallClock(clock, seconds, caller, std::move(body));
      } catch (...) {
        out.error = std::current_exception();
      }
      out.done = true;
    };
    asio::co_spawn(io, run(clock, seconds, std::move(caller), std::move(body), outcome), asio::detached);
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
  start(10, [](exec::CancelToken) -> asio::awaitable<RunnerResult> { co_return resultFor("t1"); });
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.result->taskId, "t1");
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(WallClockRaceTest, ARunnerThatIgnoresCancellationEndsAtTheLimitAndItsLateResultIsDropped) {
  exec::Event finish;
  bool sawCancel = false;
  start(5, [&](exec::CancelToken token) -> asio::awaitable<RunnerResult> {
    co_await finish.wait();
    sawCancel = token.isCancelled();
    co_return resultFor("late");
  });
  clock.advance(4999ms);
  exec::testing::drain(io);
  EXPECT_FALSE(outcome.done);
  clock.advance(1ms);
  exec::testing::drain(io);
  ASSERT_TRUE(outcome.done);
  EXPECT_TRUE(timedOut());
  finish.set();
  exec::testing::drain(io);
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(outcome.result);
}

TEST_F(WallClockRaceTest, ZeroNegativeAndNotANumberLimitsTimeOutAtOnce) {
  for (double limit : {0.0, -3.0, std::nan("")}) {
    outcome = RaceOutcome{};
    exec::Event never;
    start(limit, [never](exec::CancelToken) -> asio::awaitable<RunnerResult> {
      co_await never.wait();
      co_return resultFor("never");
    });
    EXPECT_TRUE(outcome.done) << limit;
    EXPECT_TRUE(timedOut()) << limit;
  }
}

TEST_F(WallClockRaceTest, CancellingTheCallerReachesTheRunnerAndTheRaceEndsWithItsError) {
  exec::CancelToken caller;
  start(
      60,
      [](exec::CancelToken token) -> asio::awaitable<RunnerResult> {
        exec::Event stopped;
        auto registration = token.onCancel([stopped] { stopped.set(); });
        co_await stopped.wait();
        throw std::runtime_error("runner stopped");
      },
      caller);
  caller.cancel();
  exec::testing::drain(io);
  ASSERT_TRUE(outcome.done);
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(timedOut());
}

TEST(WallClockLimitTest, BudgetsByWorkloadAndAssignment) {
  EXPECT_EQ(WallClockLimit::budgetSeconds(std::nullopt, "mlx_llm"), 2700);
  EXPECT_EQ(WallClockLimit::budgetSeconds(5000.0, "mlx_llm"), 5000);
  EXPECT_EQ(WallClockLimit::budgetSeconds(10000.0, "mlx_llm"), 7200);
  EXPECT_EQ(WallClockLimit::budgetSeconds(0.2, "mlx_llm"), 1);
  EXPECT_EQ(WallClockLimit::budgetSeconds(std::nullopt, "something_new"), 180);
  EXPECT_EQ(WallClockLimit::maxRuntimeSeconds("whisper_ane"), 1800);
  EXPECT_EQ(WallClockLimit::maxRuntimeSeconds("mlx_finetune"), 3600);
  EXPECT_EQ(WallClockLimit::maxRuntimeSeconds("coreml_vision"), 600);
  EXPECT_EQ(WallClockLimit::maxRuntimeSeconds("mlx_video"), 7200);
  EXPECT_EQ(WallClockLimit::maxRuntimeSeconds("mlx_bgremove"), 900);
}

}  // namespace
}  // namespace tolvane
