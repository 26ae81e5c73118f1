// Instants written as a UTC civil date and time, for tests that place events
// around local midnights and clock changes.
#pragma once

#include <chrono>

#include "platform/exec/time_point.h"

namespace tolvane::testing {

inline exec::WallTime utc(int y, unsigned m, unsigned d, int h, int minute = 0, int second = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(minute) + seconds(second);
}

}  // namespace tolvane::testing
