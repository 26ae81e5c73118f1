/*
 * Compares the real clocks with each other and checks that the shared instance is unique.
 */
#include "platform/exec/clock.h"

#include <gtest/gtest.h>

namespace tolvane::exec {
namespace {

TEST(SystemClockTest, BootTimeIncludesAllMonotonicTime) {
  SystemClock clock;
  const MonotonicTime monotonic = clock.monotonicNow();
  // Read after the monotonic clock, so the time between the two readings can only enlarge boot and
  // keep the comparison valid.
  const BootTime boot = clock.bootNow();
  // CLOCK_BOOTTIME is CLOCK_MONOTONIC plus the time spent suspended.
  EXPECT_GE(boot.time_since_epoch(), monotonic.time_since_epoch());
  EXPECT_GE(clock.bootNow(), boot);
  EXPECT_GE(clock.monotonicNow(), monotonic);
}

TEST(SystemClockTest, SharedInstanceIsOneClock) {
  EXPECT_EQ(systemClock().get(), systemClock().get());
}

}  // namespace
}  // namespace tolvane::exec
