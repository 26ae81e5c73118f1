/*
 * Checks how a sleep ends: by elapsed time, by its token or by Asio cancellation. The virtual
 * clock serves the cases where no time should pass, and the system clock those that need a real
 * timer or another thread. Most cases run the sleep to its end with runUntilComplete; those that
 * must act in the middle of a sleep spawn it and drain the context first.
 */
#include "platform/exec/sleep.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/exec/cancellation_error.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane::exec {
namespace {

using namespace std::chrono_literals;

TEST(SleepTest, CancelledSleepReportsInterruption) {
  asio::io_context io;
  VirtualClock clock;
  CancelToken token;
  std::optional<SleepResult> result;
  // The lambda is passed uncalled, so co_spawn keeps the closure alive for as long as its
  // coroutine runs.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await sleep(clock, 30s, token); }, asio::detached);
  testing::drain(io);
  // Makes sure the sleep is already waiting, so the cancellation below does not merely meet the
  // check at the start of `sleep`.
  ASSERT_EQ(clock.sleeperCount(), 1u);
  token.cancel();
  testing::drain(io);
  EXPECT_EQ(result, SleepResult::interrupted);
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(SleepTest, ImmediateOutcomes) {
  struct Case {
    const char* name;
    Duration duration;
    bool cancelledBefore;
    SleepResult expected;
  };
  const Case cases[] = {
      {"zero", 0s, false, SleepResult::elapsed},
      {"negative", -3s, false, SleepResult::elapsed},
      {"already cancelled", 30s, true, SleepResult::interrupted},
      {"zero but cancelled", 0s, true, SleepResult::interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    VirtualClock clock;
    CancelToken token;
    if (c.cancelledBefore) token.cancel();
    // No time moves, so each outcome must come without a sleeper.
    EXPECT_EQ(runUntilComplete(io, sleep(clock, c.duration, token)), c.expected);
    EXPECT_EQ(clock.sleeperCount(), 0u);
  }
}

TEST(SleepTest, SleepOrThrowThrowsCancellationError) {
  asio::io_context io;
  VirtualClock clock;
  CancelToken token;
  token.cancel();
  EXPECT_THROW(runUntilComplete(io, sleepOrThrow(clock, 1s, token)), CancellationError);
}

TEST(SleepTest, SystemClockSleepElapses) {
  asio::io_context io;
  SystemClock clock;
  const MonotonicTime start = clock.monotonicNow();
  EXPECT_EQ(runUntilComplete(io, sleep(clock, 2ms, CancelToken())), SleepResult::elapsed);
  // Only the lower bound is checked, since scheduling may delay the wake-up by any amount.
  EXPECT_GE(clock.monotonicNow() - start, 2ms);
}

TEST(SleepTest, SystemClockSleepIsCancelledFromAnotherThread) {
  asio::io_context io;
  SystemClock clock;
  CancelToken token;
  std::thread canceller;
  auto body = [&]() -> asio::awaitable<SleepResult> {
    // The cancellation may land before the sleep begins or while it waits; both orders must give
    // the same result.
    canceller = std::thread([token] { token.cancel(); });
    // The longest duration saturates the deadline, so in practice only the token can end this
    // sleep.
    co_return co_await sleep(clock, Duration::max(), token);
  };
  EXPECT_EQ(runUntilComplete(io, body()), SleepResult::interrupted);
  // Destroying a thread that is still joinable would terminate the program.
  canceller.join();
}

TEST(SleepTest, AsioCancellationOfTheSleeperReportsInterruption) {
  asio::io_context io;
  SystemClock clock;
  asio::cancellation_signal signal;
  std::optional<SleepResult> result;
  // Nothing holds this fresh token to cancel it, so an interruption can only come from the signal.
  asio::co_spawn(io, sleep(clock, 1h, CancelToken()),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, SleepResult r) { result = r; }));
  testing::drain(io);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(result, SleepResult::interrupted);
}

TEST(SleepTest, DeadlineSaturatesInsteadOfOverflowing) {
  VirtualClock clock;
  EXPECT_EQ(deadlineAfter(clock, Duration::max()), MonotonicTime::max());
  // A negative duration gives the present time, not a deadline in the past.
  EXPECT_EQ(deadlineAfter(clock, -1s), clock.monotonicNow());
  EXPECT_EQ(deadlineAfter(clock, 5s), clock.monotonicNow() + 5s);
}

}  // namespace
}  // namespace tolvane::exec
