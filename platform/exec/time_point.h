#pragma once

#include <chrono>

namespace tolvane::exec {

// The time types alone, for headers that carry times but need no clock
// (clock.h brings Asio with it).
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;
// An instant as peers and records write it: milliseconds since 1970, possibly
// fractional, kept exactly as the number that was read.
using UnixMilliseconds = std::chrono::sys_time<std::chrono::duration<double, std::milli>>;
// The same in seconds since 1970.
using UnixSeconds = std::chrono::sys_time<std::chrono::duration<double>>;

}  // namespace tolvane::exec
