/*
 * Drives the throttle with explicit times, so the 100 ms interval is tested without waiting. The
 * tests follow text from held frames into the next one sent, or out through takeHeldText().
 */
#include "app/Capability/progress_frame_throttle.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace progress_frame_throttle_test {

using std::chrono::milliseconds;

TEST(ProgressFrameThrottleTest, HoldsWithinATenthAndCarriesText) {
  ProgressFrameThrottle throttle;
  const auto t0 = ProgressFrameThrottle::Date{} + std::chrono::hours(1000);
  auto first = throttle.admit("t", "A", t0);
  EXPECT_TRUE(first.send);
  EXPECT_EQ(first.partialText, "A");
  EXPECT_FALSE(throttle.admit("t", "B", t0 + milliseconds(50)).send);
  // At 120 ms the frame brings no text of its own, so "B" can only come from the one held at 50
  // ms.
  auto third = throttle.admit("t", std::nullopt, t0 + milliseconds(120));
  EXPECT_TRUE(third.send);
  EXPECT_EQ(third.partialText, "B");
}

TEST(ProgressFrameThrottleTest, HeldTextsConcatenate) {
  ProgressFrameThrottle throttle;
  const auto t0 = ProgressFrameThrottle::Date{} + std::chrono::hours(1000);
  throttle.admit("t", std::nullopt, t0);
  EXPECT_FALSE(throttle.admit("t", "C", t0 + milliseconds(10)).send);
  // The interval runs from the send at t0, not from the held call at 10 ms; the older text comes
  // first.
  auto sent = throttle.admit("t", "D", t0 + milliseconds(110));
  EXPECT_TRUE(sent.send);
  EXPECT_EQ(sent.partialText, "CD");
}

TEST(ProgressFrameThrottleTest, EdgesOfTheInterval) {
  ProgressFrameThrottle throttle;
  const auto t0 = ProgressFrameThrottle::Date{} + std::chrono::hours(1000);
  EXPECT_TRUE(throttle.admit("t", std::nullopt, t0).send);
  EXPECT_FALSE(throttle.admit("t", std::nullopt, t0 + milliseconds(20)).send);
  // A held frame without text must leave no entry behind.
  EXPECT_EQ(throttle.heldText().count("t"), 0u);
  EXPECT_FALSE(throttle.admit("t", "x", t0 - milliseconds(500)).send) << "a clock running backwards holds";
  // Exactly 100 ms is enough, and the frame carries the "x" held by the call before it.
  auto exact = throttle.admit("t", std::nullopt, t0 + milliseconds(100));
  EXPECT_TRUE(exact.send);
  EXPECT_EQ(exact.partialText, "x");
  EXPECT_TRUE(throttle.admit("other", std::nullopt, t0 + milliseconds(101)).send) << "tasks are independent";
  throttle.clear("t");
  // Just 2 ms after the last send this passes, because clear() also dropped the send time.
  EXPECT_TRUE(throttle.admit("t", std::nullopt, t0 + milliseconds(102)).send);
}

TEST(ProgressFrameThrottleTest, TakingTheHeldTextEmptiesIt) {
  ProgressFrameThrottle throttle;
  const auto t0 = ProgressFrameThrottle::Date{} + std::chrono::hours(1000);
  EXPECT_EQ(throttle.takeHeldText("t"), std::nullopt);
  throttle.admit("t", "A", t0);
  EXPECT_EQ(throttle.takeHeldText("t"), std::nullopt) << "sent text is not held";
  throttle.admit("t", "B", t0 + milliseconds(10));
  throttle.admit("t", "C", t0 + milliseconds(20));
  EXPECT_EQ(throttle.takeHeldText("t"), "BC");
  EXPECT_EQ(throttle.takeHeldText("t"), std::nullopt);
  // Taking the text leaves the send time in place, so the next frame is still due 100 ms after t0.
  auto next = throttle.admit("t", std::nullopt, t0 + milliseconds(100));
  EXPECT_TRUE(next.send);
  EXPECT_EQ(next.partialText, std::nullopt) << "taken text is not sent twice";
}

}  // namespace progress_frame_throttle_test
}  // namespace tolvane
