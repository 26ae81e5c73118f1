/*
 * Drives the registry's slot waiting on a virtual clock, so time-outs of many seconds are tested
 * without real waiting. The helpers start a coroutine, drain the context and return; an acquire
 * that must wait leaves its optional empty until a later release or advance fills it. Nothing runs
 * between these calls, so the order of statements in a test is the order of events. An empty
 * optional equals neither true nor false, so the comparisons also prove that the acquire has
 * ended.
 */
#include <optional>

#include <gtest/gtest.h>

#include "app/Runners/runner_registry.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace runner_slots_test {

using namespace std::chrono_literals;
using exec::testing::drain;

class RunnerSlotsTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  std::shared_ptr<RunnerRegistry> registry_ =
      std::make_shared<RunnerRegistry>(io_.get_executor(), clock_, std::vector<RunnerEntry>{});

  // Starts an acquire; its result appears in the returned slot once it ends.
  std::shared_ptr<std::optional<bool>> acquire(EngineClass engine, double timeout = 20) {
    // Shared with the coroutine, which may write the result long after this helper has returned.
    auto out = std::make_shared<std::optional<bool>>();
    auto body = [](std::shared_ptr<RunnerRegistry> r, EngineClass e, double t,
                   std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
      *out = co_await r->acquire(e, std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(t)));
    };
    asio::co_spawn(io_, body(registry_, engine, timeout, out), asio::detached);
    drain(io_);
    return out;
  }
  std::shared_ptr<std::optional<bool>> acquireRuntime(const std::string& id, double timeout = 20) {
    auto out = std::make_shared<std::optional<bool>>();
    auto body = [](std::shared_ptr<RunnerRegistry> r, std::string id, double t,
                   std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
      *out =
          co_await r->acquireRuntime(id, std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(t)));
    };
    asio::co_spawn(io_, body(registry_, id, timeout, out), asio::detached);
    drain(io_);
    return out;
  }
  void release(EngineClass engine) {
    asio::co_spawn(io_, registry_->release(engine), asio::detached);
    drain(io_);
  }
  void releaseRuntime(const std::string& id) {
    asio::co_spawn(io_, registry_->releaseRuntime(id), asio::detached);
    drain(io_);
  }
  void advance(exec::Duration d) {
    // Moving the clock makes sleeps due; the drain then runs the expiry and the waiter it wakes.
    clock_->advance(d);
    drain(io_);
  }
};

TEST_F(RunnerSlotsTest, GpuIsHandedOverWithoutFreeingTheSlot) {
  EXPECT_EQ(*acquire(EngineClass::gpu), true);
  auto second = acquire(EngineClass::gpu);
  EXPECT_FALSE(second->has_value());
  release(EngineClass::gpu);
  EXPECT_EQ(*second, true);
  // The slot now belongs to the second caller. Had the release lowered the count, this third one
  // would have been admitted at once.
  auto third = acquire(EngineClass::gpu, 0);
  advance(1ms);
  EXPECT_EQ(*third, false) << "the count stayed at capacity during the hand-over";
}

TEST_F(RunnerSlotsTest, CpuAdmitsFourAtOnce) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*acquire(EngineClass::cpu), true);
  auto fifth = acquire(EngineClass::cpu);
  EXPECT_FALSE(fifth->has_value());
  // Exactly the default time-out of 20 seconds, so a deadline counts as reached at equality.
  advance(20s);
  EXPECT_EQ(*fifth, false);
}

TEST_F(RunnerSlotsTest, RuntimeWaitersAreServedInArrivalOrder) {
  EXPECT_EQ(*acquireRuntime("mlx_llm"), true);
  auto first = acquireRuntime("mlx_llm");
  auto second = acquireRuntime("mlx_llm");
  EXPECT_EQ(*acquireRuntime("whisper_ane"), true) << "runtime ids are independent";
  releaseRuntime("mlx_llm");
  EXPECT_EQ(*first, true);
  EXPECT_FALSE(second->has_value());
  releaseRuntime("mlx_llm");
  EXPECT_EQ(*second, true);
}

TEST_F(RunnerSlotsTest, TimedOutWaiterIsNeverGranted) {
  EXPECT_EQ(*acquireRuntime("x"), true);
  auto early = acquireRuntime("x", 5);
  advance(1s);
  auto late = acquireRuntime("x", 20);
  // The clock now stands at 6 s: the early waiter's limit was 5 s, the late one's is 1 + 20 = 21
  // s.
  advance(5s);
  EXPECT_EQ(*early, false);
  releaseRuntime("x");
  EXPECT_EQ(*late, true) << "the release skips the timed-out waiter";
  releaseRuntime("x");
  EXPECT_EQ(*acquireRuntime("x", 0), true) << "the slot is free again";
}

TEST_F(RunnerSlotsTest, ReleaseJustBeforeTimeOutWins) {
  EXPECT_EQ(*acquire(EngineClass::ane), true);
  auto waiting = acquire(EngineClass::ane, 20);
  advance(19s);
  release(EngineClass::ane);
  EXPECT_EQ(*waiting, true);
  // Moves the clock to 21 s, past the 20 s time-out of a waiter already granted at 19 s.
  advance(2s);
  EXPECT_EQ(*waiting, true) << "the late time-out finds nothing to do";
  auto next = acquire(EngineClass::ane, 0);
  advance(1ms);
  EXPECT_EQ(*next, false);
}

TEST_F(RunnerSlotsTest, ReleasingAnIdleRuntimeChangesNothing) {
  releaseRuntime("never");
  EXPECT_EQ(*acquireRuntime("never", 0), true);
}

TEST_F(RunnerSlotsTest, ZeroTimeOutEndsWithFalseAndLeavesNoWaiter) {
  EXPECT_EQ(*acquireRuntime("x"), true);
  // Ends without moving the clock, since a sleep of zero is due at once.
  EXPECT_EQ(*acquireRuntime("x", 0), false);
  releaseRuntime("x");
  EXPECT_EQ(*acquireRuntime("x", 0), true) << "the expired waiter was not handed the slot";
}

TEST_F(RunnerSlotsTest, NewcomerAfterHandOverMustWait) {
  EXPECT_EQ(*acquire(EngineClass::videoToolbox), true);
  auto waiting = acquire(EngineClass::videoToolbox);
  release(EngineClass::videoToolbox);
  // Arrives after the hand-over, so the engine is still full although a release has run. Its limit
  // is 1 s, while the earlier waiter had 20 s.
  auto newcomer = acquire(EngineClass::videoToolbox, 1);
  advance(1s);
  EXPECT_EQ(*waiting, true);
  EXPECT_EQ(*newcomer, false);
}

}  // namespace runner_slots_test
}  // namespace tolvane
