/*
 * Checks the poller's parsers on fixed texts, its verdict at the exact limits, and its loop on a
 * virtual clock. The loop test changes a shared reading between clock steps, so the number of
 * events depends on simulated time and not on real waiting.
 */
#include "compute-service/memory_pressure_poller.h"

#include <gtest/gtest.h>

#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace memory_pressure_poller_test {

TEST(MemoryPressurePollerTest, ReadsTheStallAverageAndTheAvailableShare) {
  EXPECT_EQ(MemoryPressurePoller::someStallPercent("some avg10=12.50 avg60=3.00 avg300=1.00 total=99\n"
                                                   "full avg10=40.00 avg60=0.00 avg300=0.00 total=5\n"),
            12.5);
  // A "full" line alone gives nothing: its 40.00 must not stand in for the missing "some" average.
  EXPECT_EQ(MemoryPressurePoller::someStallPercent("full avg10=40.00 avg60=0.00 avg300=0.00 total=5\n"), std::nullopt);
  EXPECT_EQ(MemoryPressurePoller::someStallPercent(""), std::nullopt);
  EXPECT_EQ(MemoryPressurePoller::availableFraction("MemTotal:  1000 kB\nMemFree: 10 kB\nMemAvailable:   250 kB\n"),
            0.25);
  EXPECT_EQ(MemoryPressurePoller::availableFraction("MemTotal: 1000 kB\nMemFree: 10 kB\n"), std::nullopt);
  EXPECT_EQ(MemoryPressurePoller::availableFraction("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), std::nullopt);
  const auto system = MemoryPressurePoller::readSystem();
  EXPECT_TRUE(system.availableFraction.has_value()) << "/proc/meminfo has MemAvailable on every supported kernel";
}

// The two limits differ in kind: a stall of exactly 7.5 is short, while an available share of
// exactly 0.05 is not. Either half decides alone when the other is unknown.
TEST(MemoryPressurePollerTest, ShortAtTheExactThresholds) {
  const struct {
    MemoryReading reading;
    bool expected;
  } cases[] = {
      {{7.49, 0.5}, false},
      {{7.5, 0.5}, true},
      {{0.0, 0.05}, false},
      {{0.0, 0.0499}, true},
      {{std::nullopt, std::nullopt}, false},
      {{std::nullopt, 0.01}, true},
      {{50.0, std::nullopt}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MemoryPressurePoller::isShort(c.reading), c.expected)
        << c.reading.someStallPercent.value_or(-1) << " " << c.reading.availableFraction.value_or(-1);
}

TEST(MemoryPressurePollerTest, FiresOncePerEpisodeOnTheClocksTimer) {
  asio::io_context io;
  exec::VirtualClock clock;
  exec::CancelToken token;
  MemoryReading current{0.0, 0.5};
  int fired = 0;
  // The reader captures `current` by reference, so each later assignment is what the next reading
  // returns.
  asio::co_spawn(io, MemoryPressurePoller::run(clock, [&] { return current; }, [&] { ++fired; }, token), asio::detached);
  auto tick = [&](std::chrono::seconds by) {
    // Drained before the advance so that the loop is already asleep on the clock, and again after
    // it so that the woken loop takes its reading.
    exec::testing::drain(io);
    clock.advance(by);
    exec::testing::drain(io);
  };
  tick(MemoryPressurePoller::kInterval);
  EXPECT_EQ(fired, 0);
  current = {9.0, 0.5};
  tick(MemoryPressurePoller::kInterval - std::chrono::seconds(1));
  EXPECT_EQ(fired, 0) << "read before its interval";
  tick(std::chrono::seconds(1));
  EXPECT_EQ(fired, 1);
  tick(MemoryPressurePoller::kInterval);
  EXPECT_EQ(fired, 1) << "one episode, one event";
  // One reading that is not short ends the episode; without it the next short reading would not
  // fire.
  current = {0.0, 0.5};
  tick(MemoryPressurePoller::kInterval);
  current = {0.0, 0.01};
  tick(MemoryPressurePoller::kInterval);
  EXPECT_EQ(fired, 2) << "a new episode";
  token.cancel();
  exec::testing::drain(io);
  // No sleeper left shows that cancelling woke the loop out of its sleep instead of leaving it on
  // the clock.
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

}  // namespace memory_pressure_poller_test
}  // namespace tolvane
