#include "engine/core/spin_policy.h"

#include <gtest/gtest.h>

#include <span>
#include <utility>

namespace nerrin {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// One thread's waits in order: when each starts, the preemption count the
// system would report then, whether it may spin, and whether the count was
// read for it.
TEST(SpinPolicyTest, APreemptedThreadBlocksWithoutSpinningForAWhile) {
  struct Wait {
    SpinPolicy::Clock::duration at;
    long preemptions;
    bool may_spin;
    bool read;
  };
  const Wait waits[] = {
      {milliseconds(0), 7, true, true},  // the first count is only a baseline
      {microseconds(999), 8, true, false},  // not read again within a millisecond
      {milliseconds(1), 8, false, true},  // grown: quiet from here
      {milliseconds(2), 8, false, true},
      {milliseconds(100), 8, false, true},
      {milliseconds(101) - microseconds(1), 8, false, false},
      {milliseconds(101), 8, true, true},  // quiet time over, no new preemption
      {milliseconds(150), 9, false, true},  // preempted again: quiet again
      {milliseconds(200), 10, false, true},  // and extended
      {milliseconds(299), 10, false, true},
      {milliseconds(300), 10, true, true},
  };
  SpinPolicy policy;
  const SpinPolicy::Clock::time_point start{std::chrono::hours(1)};
  for (const Wait& w : waits) {
    bool read = false;
    const bool may_spin = policy.may_spin(start + w.at, [&] {
      read = true;
      return SpinPolicy::Sample{w.preemptions, std::nullopt};  // no run delay reported
    });
    const auto at = std::chrono::duration_cast<microseconds>(w.at).count();
    EXPECT_EQ(may_spin, w.may_spin) << "at " << at << " us";
    EXPECT_EQ(read, w.read) << "at " << at << " us";
  }
}

// The same waits with the run delay known: only waiting for the CPU at an
// equal competitor's rate (a fifth of the time or more, judged over at least
// 50 ms) stops the spinning; short preemptions by low-priority work do not.
TEST(SpinPolicyTest, OnlyLosingAFifthOfTheTimeToOthersStopsTheSpinning) {
  struct Wait {
    SpinPolicy::Clock::duration at;
    long preemptions;
    SpinPolicy::Clock::duration waited;  // run delay so far
    bool may_spin;
  };
  const Wait faint[] = {
      // A nice-19 loop: a preemption of up to a tick or two now and then.
      {milliseconds(0), 3, milliseconds(1), true},
      {milliseconds(5), 4, milliseconds(5), true},  // 4 ms of 50 judged
      {milliseconds(30), 4, milliseconds(5), true},
      {milliseconds(200), 5, milliseconds(9), true},
      {milliseconds(201), 6, milliseconds(13), true},
      {milliseconds(400), 7, milliseconds(17), true},
      {milliseconds(400) + microseconds(1000), 7, milliseconds(17), true},
      // Asleep for seconds, then a short preemption right after waking.
      {std::chrono::seconds(5), 7, milliseconds(17), true},
      {std::chrono::seconds(5) + milliseconds(2), 8, milliseconds(19), true},
  };
  const Wait competitor[] = {
      {milliseconds(0), 0, milliseconds(0), true},
      // An equal competitor from 10 ms on: half of the time from there.
      {milliseconds(10), 0, milliseconds(0), true},
      {milliseconds(20), 1, milliseconds(4), true},
      {milliseconds(29), 2, milliseconds(9) - microseconds(1), true},  // just under 10 of 50 ms
      {milliseconds(30), 2, milliseconds(10), false},                 // a fifth of 50 ms: quiet
      {milliseconds(60), 3, milliseconds(25), false},
      {milliseconds(100), 4, milliseconds(45), false},  // still losing half: quiet again from here
      {milliseconds(199), 4, milliseconds(45), false},
      // The competitor has gone: quiet until 100 ms after the last proof.
      {milliseconds(200), 4, milliseconds(45), true},
      {milliseconds(260), 4, milliseconds(45), true},
  };
  for (const auto& [name, waits] : {std::pair{"faint", std::span<const Wait>(faint)},
                                    std::pair{"competitor", std::span<const Wait>(competitor)}}) {
    SpinPolicy policy;
    const SpinPolicy::Clock::time_point start{std::chrono::hours(1)};
    for (const Wait& w : waits) {
      const bool may_spin = policy.may_spin(start + w.at, [&] { return SpinPolicy::Sample{w.preemptions, w.waited}; });
      EXPECT_EQ(may_spin, w.may_spin) << name << " at " << std::chrono::duration_cast<microseconds>(w.at).count()
                                      << " us";
    }
  }
}

// Blocking beside busy low-priority loops: each wake-up waits a little for the
// CPU, a third of the time in all, which is not an equal competitor's half.
// Those waits neither extend the quiet time nor count once it is over.
TEST(SpinPolicyTest, TheWakeUpsOwnWaitsDoNotProlongTheBlocking) {
  struct Wait {
    SpinPolicy::Clock::duration at;
    SpinPolicy::Clock::duration waited;  // run delay so far
    bool may_spin;
  };
  const Wait waits[] = {
      {milliseconds(0), milliseconds(0), true},
      {milliseconds(50), milliseconds(12), false},  // a fifth of 50 ms: quiet until 150 ms
      {milliseconds(100), milliseconds(27), false},  // 15 of 50 ms while blocking
      {milliseconds(149), milliseconds(42), false},  // 30 of 99 ms: not extended
      {milliseconds(150), milliseconds(42), true},  // over; the blocking's waits are not judged
      {milliseconds(160), milliseconds(43), true},  // spinning, 1 of 10 ms
      {milliseconds(250), milliseconds(45), true},
  };
  SpinPolicy policy;
  const SpinPolicy::Clock::time_point start{std::chrono::hours(1)};
  for (const Wait& w : waits) {
    const bool may_spin = policy.may_spin(start + w.at, [&] { return SpinPolicy::Sample{0, w.waited}; });
    EXPECT_EQ(may_spin, w.may_spin) << "at " << std::chrono::duration_cast<milliseconds>(w.at).count() << " ms";
  }
}

}  // namespace
}  // namespace nerrin
