#pragma once

#include <chrono>

namespace tolvane::exec {

// The time types alone, for headers that carry times but need no clock
// (clock.h brings Asio with it).
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

}  // namespace tolvane::exec
