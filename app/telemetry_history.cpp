/*
 * Keeps a bounded series of load samples: record() stamps each one with the clock's time, appends
 * it, then drops the oldest beyond kCap.
 */
#include "app/telemetry_history.h"

namespace tolvane {

TelemetryHistory::TelemetryHistory(std::shared_ptr<exec::Clock> clock) : clock_(std::move(clock)) {}

void TelemetryHistory::record(const LiveTelemetry& telemetry) {
  points_.push_back(Point{Uuid::random(), clock_->wallNow(), telemetry.cpu.performanceUtilization,
                          telemetry.gpuUtilization, telemetry.aneUtilizationInferred.value_or(0.0),
                          telemetry.thermal});
  while (points_.size() > kCap) points_.pop_front();
}

}  // namespace tolvane
