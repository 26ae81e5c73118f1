/*
 * Checks how the virtual clock moves its three times and wakes its sleepers. The coroutine tests
 * follow one rhythm: spawn, drain so that the sleeps are registered, move time, then drain again
 * so that woken coroutines run. Leaving out a drain would make the assertions look at a state the
 * coroutines have not reached yet.
 */
#include "platform/exec/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/exec/sleep.h"
#include "platform/exec/io_test_support.h"

namespace tolvane::exec {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClockTest, TimeMovesOnlyWhenTheTestMovesIt) {
  // `move` is a plain function pointer, so the lambdas in the table cannot capture; the last three
  // fields are the expected change of each clock.
  struct Case {
    const char* name;
    void (*move)(VirtualClock&);
    Duration wall, monotonic, boot;
  };
  const Case cases[] = {
      {"nothing", [](VirtualClock&) {}, 0s, 0s, 0s},
      {"advance", [](VirtualClock& c) { c.advance(90s); }, 90s, 90s, 90s},
      {"negative advance", [](VirtualClock& c) { c.advance(-5s); }, 0s, 0s, 0s},
      {"suspend", [](VirtualClock& c) { c.suspend(1h); }, 1h, 0s, 1h},
      {"wall jump back",
       [](VirtualClock& c) { c.setWallTime(VirtualClock::defaultWallStart() - 10min); }, -10min, 0s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock for each case keeps one move from shifting the next case's starting point.
    VirtualClock clock;
    const WallTime wall = clock.wallNow();
    const MonotonicTime monotonic = clock.monotonicNow();
    const BootTime boot = clock.bootNow();
    c.move(clock);
    EXPECT_EQ(clock.wallNow() - wall, c.wall);
    EXPECT_EQ(clock.monotonicNow() - monotonic, c.monotonic);
    EXPECT_EQ(clock.bootNow() - boot, c.boot);
  }
}

TEST(VirtualClockTest, ThirtySecondBackOffCompletesWithoutWaiting) {
  asio::io_context io;
  VirtualClock clock;
  CancelToken token;
  const MonotonicTime start = clock.monotonicNow();
  std::vector<Duration> attempts;
  bool done = false;
  // A retry loop with a doubling back-off capped at 15 s: attempts at
  // 0, 1, 3, 7, 15 and 30 s.
  auto retry = [&]() -> asio::awaitable<void> {
    Duration backOff = 1s;
    for (int attempt = 0; attempt < 6; ++attempt) {
      attempts.push_back(clock.monotonicNow() - start);
      // The sixth attempt succeeds without another sleep, so the loop ends at 30 s with nobody
      // left waiting.
      if (attempt == 5) break;
      const SleepResult slept = co_await sleep(clock, backOff, token);
      if (slept != SleepResult::elapsed) co_return;
      // The sleeps are 1, 2, 4, 8 and 15 s: doubling 8 s gives 16 s, which the cap cuts to 15 s.
      // Their sum is 30 s.
      backOff = std::min<Duration>(backOff * 2, 15s);
    }
    done = true;
  };
  asio::co_spawn(io, retry(), asio::detached);
  testing::drain(io);
  while (!done) {
    // An assert and not an expect: with no sleeper, nextDeadline would be empty and the
    // dereference below invalid.
    ASSERT_EQ(clock.sleeperCount(), 1u);
    const MonotonicTime deadline = *clock.nextDeadline();
    // Both ends of the window are inclusive, so a window of a single instant still matches.
    EXPECT_TRUE(clock.hasSleeperBetween(deadline, deadline));
    EXPECT_TRUE(clock.hasSleeperBetween(deadline - 1s, deadline + 1s));
    EXPECT_FALSE(clock.hasSleeperBetween(deadline - 2s, deadline - 1s)) << "a window that ends before it";
    EXPECT_FALSE(clock.hasSleeperBetween(deadline + 1ns, deadline + 1s)) << "a window that starts after it";
    clock.advanceToNextDeadline();
    testing::drain(io);
  }
  EXPECT_EQ(attempts, (std::vector<Duration>{0s, 1s, 3s, 7s, 15s, 30s}));
  EXPECT_EQ(clock.monotonicNow() - start, 30s);
}

TEST(VirtualClockTest, SleepersWakeInDeadlineOrderAndNotBefore) {
  asio::io_context io;
  VirtualClock clock;
  CancelToken token;
  std::vector<int> woken;
  auto sleeper = [&](int id, Duration d) -> asio::awaitable<void> {
    const SleepResult slept = co_await sleep(clock, d, token);
    if (slept == SleepResult::elapsed) woken.push_back(id);
  };
  // Spawned out of deadline order, so the order of waking cannot come from the order of
  // registration.
  asio::co_spawn(io, sleeper(3, 30s), asio::detached);
  asio::co_spawn(io, sleeper(1, 10s), asio::detached);
  asio::co_spawn(io, sleeper(2, 20s), asio::detached);
  testing::drain(io);
  EXPECT_EQ(clock.nextDeadline(), clock.monotonicNow() + 10s);
  clock.advance(9s);
  testing::drain(io);
  EXPECT_TRUE(woken.empty());
  // 9 s + 11 s lands exactly on the 20 s deadline, so one move makes sleepers 1 and 2 due and
  // leaves 3 asleep.
  clock.advance(11s);
  testing::drain(io);
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  clock.suspend(1h);  // monotonic time stands still during suspend
  testing::drain(io);
  EXPECT_EQ(woken.size(), 2u);
  // Monotonic time is now 20 s + 10 s, the third deadline; the suspended hour did not count
  // towards it.
  clock.advance(10s);
  testing::drain(io);
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.sleeperCount(), 0u);
  EXPECT_FALSE(clock.nextDeadline());
}

}  // namespace
}  // namespace tolvane::exec
