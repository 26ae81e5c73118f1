#include "app/Security/verified_manifest_cache_timing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "platform/exec/sleep.h"

namespace tolvane::manifest_cache_timing {

double clampRefreshDelay(double seconds) noexcept {
  if (std::isnan(seconds) || seconds == INFINITY) return kDefaultRefreshDelay;
  return std::clamp(seconds, kMinimumRefreshDelay, kMaximumRefreshDelay);
}

double clampJitter(double factor) noexcept {
  if (!std::isfinite(factor)) return 1;
  return std::clamp(factor, kMinimumJitter, kMaximumJitter);
}

double backoffSeconds(int failures, double jitter) noexcept {
  const int exponent = std::clamp(failures, 1, kMaximumFailures) - 1;
  return std::min(clampJitter(jitter) * 5 * std::ldexp(1.0, exponent), 30.0);
}

double uniform(double low, double high) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  // Closed interval: the upper end is reachable.
  return std::uniform_real_distribution<double>(low, std::nextafter(high, INFINITY))(engine);
}

std::function<double()> bootSeconds(std::shared_ptr<exec::Clock> clock) {
  return [clock = std::move(clock)] {
    return std::chrono::duration<double>(clock->bootNow().time_since_epoch()).count();
  };
}

namespace {

// A plain function, not a capturing coroutine lambda: the frame owns its clock.
asio::awaitable<bool> sleepOn(std::shared_ptr<exec::Clock> clock, double seconds, exec::CancelToken token) {
  const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e9) : (seconds > 0 ? 1e9 : 0.0);
  const auto duration = std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(bounded));
  const exec::SleepResult result = co_await exec::sleep(*clock, duration, token);
  co_return result == exec::SleepResult::elapsed && !token.isCancelled();
}

}  // namespace

std::function<asio::awaitable<bool>(double, exec::CancelToken)> clockSleep(std::shared_ptr<exec::Clock> clock) {
  return [clock = std::move(clock)](double seconds, exec::CancelToken token) {
    return sleepOn(clock, seconds, std::move(token));
  };
}

}  // namespace tolvane::manifest_cache_timing
