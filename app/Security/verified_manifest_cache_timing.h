// The numbers of the verified-value cache, apart from the cache itself so
// they can be tested and reused without instantiating the template.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane::manifest_cache_timing {

using namespace std::chrono_literals;

// A value older than this is never answered nor accepted from a load.
inline constexpr exec::Duration kMaximumAge = 120s;
// A load started on demand gets at most this long; a background load gets exactly this.
inline constexpr exec::Duration kLoadTimeout = 10s;
inline constexpr exec::Duration kMinimumRefreshDelay = 75s;
inline constexpr exec::Duration kMaximumRefreshDelay = 95s;
inline constexpr exec::Duration kDefaultRefreshDelay = 85s;
inline constexpr double kMinimumJitter = 0.8;
inline constexpr double kMaximumJitter = 1.2;
inline constexpr int kMaximumFailures = 4;

// Into [75, 95] s.
exec::Duration clampRefreshDelay(exec::Duration delay) noexcept;
// Into [0.8, 1.2]; a value that is not finite becomes 1.
double clampJitter(double factor) noexcept;
// The wait after `failures` (1..4) consecutive failed loads:
// min(jitter x 5 x 2^(failures - 1), 30) s, the jitter clamped first.
exec::Duration backoff(int failures, double jitter) noexcept;

// A number drawn uniformly from [low, high], thread-safe.
double uniform(double low, double high);
// A span drawn uniformly from [low, high], thread-safe.
exec::Duration uniform(exec::Duration low, exec::Duration high);

// The clock's boot time (keeps counting while the machine sleeps).
std::function<exec::BootTime()> bootTime(std::shared_ptr<exec::Clock> clock);
// Sleeps max(delay, 0) of the clock's time; false when the token cut it short.
std::function<asio::awaitable<bool>(exec::Duration, exec::CancelToken)> clockSleep(std::shared_ptr<exec::Clock> clock);

}  // namespace tolvane::manifest_cache_timing
