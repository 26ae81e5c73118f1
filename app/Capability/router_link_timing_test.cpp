/*
 * Drives the reconnect back-off and the stale-ack watch with the default timing, without a socket
 * or real waiting. The back-off tests read successive waits as whole seconds, and the watch test
 * moves a virtual clock across the threshold.
 */
#include "app/Capability/router_link_timing.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace router_link_timing_test {

using std::chrono::seconds;

// Each take() advances the back-off, so a second call goes on where the first stopped unless
// reset() comes between.
std::vector<long> waits(ReconnectBackoff& backoff, int n) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) out.push_back(std::chrono::duration_cast<seconds>(backoff.take()).count());
  return out;
}

TEST(ReconnectBackoffTest, DoublesToThirtyAndResetsAfterAGoodConnect) {
  ReconnectBackoff backoff{RouterLinkTiming{}};
  // 16 s doubles to 32 s, which the maximum cuts to 30 s, and the wait then stays there.
  EXPECT_EQ(waits(backoff, 8), (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  backoff.reset();
  EXPECT_EQ(waits(backoff, 2), (std::vector<long>{1, 2}));
}

TEST(ReconnectBackoffTest, StaleReplacementWhoseReconnectFailsKeepsGrowing) {
  ReconnectBackoff backoff{RouterLinkTiming{}};
  backoff.reset();  // the replaced connection had got its capability out
  EXPECT_EQ(waits(backoff, 4), (std::vector<long>{1, 2, 4, 8}));
}

TEST(StaleAckWatchTest, StaleOnlyAfterTheFirstAck) {
  exec::VirtualClock clock;
  StaleAckWatch watch(RouterLinkTiming{}.staleAckThreshold);
  watch.connected();
  clock.advance(seconds(300));
  EXPECT_FALSE(watch.isStale(clock.monotonicNow())) << "a router that never acks is never stale";
  watch.acked(clock.monotonicNow());
  // The watch compares strictly, so 30 s of silence still passes and one nanosecond more does not.
  clock.advance(seconds(30));
  EXPECT_FALSE(watch.isStale(clock.monotonicNow())) << "exactly the threshold is still alive";
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(watch.isStale(clock.monotonicNow()));
  watch.connected();
  EXPECT_FALSE(watch.isStale(clock.monotonicNow())) << "a new connection starts without an ack";
}

}  // namespace router_link_timing_test
}  // namespace tolvane
