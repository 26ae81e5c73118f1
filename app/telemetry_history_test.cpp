/*
 * Feeds samples to record() on a virtual clock and checks the cap, the order and where each field
 * of a point comes from.
 */
#include "app/telemetry_history.h"

#include <gtest/gtest.h>

#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace telemetry_history_test {

class TelemetryHistoryTest : public ::testing::Test {
 protected:
  // Declared before history_, whose initialiser reads it: members are built in this order.
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  TelemetryHistory history_{clock_};
};

TEST_F(TelemetryHistoryTest, KeepsTheNewest900OldestFirst) {
  LiveTelemetry sample;
  // One sample more than the cap: 0.000 is dropped, so 0.001 is the oldest left and 0.900 the
  // newest.
  for (int i = 0; i < 901; ++i) {
    sample.gpuUtilization = i / 1000.0;
    history_.record(sample);
    // Sets the recording times apart, which the last check compares.
    clock_->advance(std::chrono::seconds(2));
  }
  ASSERT_EQ(history_.points().size(), 900u);
  EXPECT_DOUBLE_EQ(history_.points().front().gpu, 0.001);
  EXPECT_DOUBLE_EQ(history_.points().back().gpu, 0.9);
  EXPECT_LT(history_.points().front().t, history_.points().back().t);
}

TEST_F(TelemetryHistoryTest, PointFields) {
  LiveTelemetry sample;
  sample.cpu.performanceUtilization = 0;
  sample.cpu.efficiencyUtilization = 0.8;
  sample.gpuUtilization = 0.25;
  sample.thermal = ThermalState::serious;
  // Given so that a point copying this stamp would fail the comparison with wallNow().
  sample.timestamp = exec::UnixSeconds(std::chrono::seconds(12345));
  history_.record(sample);
  const auto& point = history_.points().back();
  EXPECT_EQ(point.cpu, 0);  // efficiency-core load does not count
  EXPECT_EQ(point.gpu, 0.25);
  EXPECT_EQ(point.ane, 0);  // no inferred value
  EXPECT_EQ(point.thermal, ThermalState::serious);
  EXPECT_EQ(point.t, clock_->wallNow());  // time of recording, not the sample's

  sample.aneUtilizationInferred = 1.0;
  history_.record(sample);
  EXPECT_EQ(history_.points().back().ane, 1.0);
}

}  // namespace telemetry_history_test
}  // namespace tolvane
