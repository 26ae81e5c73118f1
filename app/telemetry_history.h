// The recent course of the machine's load (about 30 minutes at one point per
// 2 s) for the dashboard's sparklines and feedback reports. In memory only;
// used on the main executor.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "app/live_telemetry.h"
#include "platform/exec/clock.h"
#include "platform/posix/uuid.h"

namespace tolvane {

class TelemetryHistory {
 public:
  struct Point {
    Uuid id;
    exec::WallTime t;  // when recorded, not the sample's own time stamp
    double cpu = 0;    // performance cores only
    double gpu = 0;
    double ane = 0;  // 0 when the sample has no inferred value
    ThermalState thermal = ThermalState::nominal;
  };

  static constexpr std::size_t kCap = 900;

  explicit TelemetryHistory(std::shared_ptr<exec::Clock> clock);

  const std::deque<Point>& points() const { return points_; }  // oldest first
  void record(const LiveTelemetry& telemetry);

 private:
  std::shared_ptr<exec::Clock> clock_;
  std::deque<Point> points_;
};

}  // namespace tolvane
