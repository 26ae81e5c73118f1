#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

#include "platform/exec/time_point.h"

namespace tolvane::exec {

// Peers and stored files write instants as milliseconds since 1970, possibly
// fractional; in the process they are WallTimes. Whole and fractional parts
// are converted apart so that a whole millisecond count survives the round
// trip exactly and the stored or sent number stays the one that was read.

// `ms` must be finite and within the WallTime range (about the years 1678 to
// 2262); callers check numbers from outside first.
inline WallTime wallTimeFromUnixMilliseconds(double ms) {
  const double whole = std::floor(ms);
  const auto nanos = static_cast<std::int64_t>(std::llround((ms - whole) * 1e6));
  return WallTime(std::chrono::milliseconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos));
}

inline double unixMilliseconds(WallTime t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto whole = std::chrono::floor<std::chrono::milliseconds>(since);
  return static_cast<double>(whole.count()) + static_cast<double>((since - whole).count()) / 1e6;
}

// Milliseconds of a span, as peers and stored files write them.
inline double milliseconds(std::chrono::nanoseconds span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

}  // namespace tolvane::exec
