#include "engine/core/spin_policy.h"

#include <gtest/gtest.h>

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
      return w.preemptions;
    });
    const auto at = std::chrono::duration_cast<microseconds>(w.at).count();
    EXPECT_EQ(may_spin, w.may_spin) << "at " << at << " us";
    EXPECT_EQ(read, w.read) << "at " << at << " us";
  }
}

}  // namespace
}  // namespace nerrin
