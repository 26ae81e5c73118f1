/*
 * Holds the cache's timing arithmetic and its links to a clock: clamped delays, a growing
 * back-off, uniform random draws, and function objects that read or sleep on the clock. backoff
 * passes its factor through clampJitter, and both uniform overloads share one locked helper. The
 * clock functions own a share of their clock, so it lives as long as they do.
 */
#include "app/Security/verified_manifest_cache_timing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "platform/exec/sleep.h"

namespace tolvane::manifest_cache_timing {

exec::Duration clampRefreshDelay(exec::Duration delay) noexcept {
  return std::clamp(delay, kMinimumRefreshDelay, kMaximumRefreshDelay);
}

double clampJitter(double factor) noexcept {
  // Tested first because comparisons with NaN are false, so std::clamp would not replace it.
  if (!std::isfinite(factor)) return 1;
  return std::clamp(factor, kMinimumJitter, kMaximumJitter);
}

exec::Duration backoff(int failures, double jitter) noexcept {
  // Three failures with jitter 1.2 give 1.2 x 5 x 4 = 24 s; four with 1.0 give 40 s, cut to 30 s.
  const int exponent = std::clamp(failures, 1, kMaximumFailures) - 1;
  const double seconds = std::min(clampJitter(jitter) * 5 * std::ldexp(1.0, exponent), 30.0);
  return std::chrono::round<exec::Duration>(std::chrono::duration<double>(seconds));
}

namespace {

template <class Distribution>
typename Distribution::result_type draw(Distribution distribution) {
  // Each distribution type gets its own engine and mutex, since these are statics of a template.
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return distribution(engine);
}

}  // namespace

double uniform(double low, double high) {
  // Closed interval: the upper end is reachable.
  return draw(std::uniform_real_distribution<double>(low, std::nextafter(high, INFINITY)));
}

exec::Duration uniform(exec::Duration low, exec::Duration high) {
  // Needs low <= high; both ends can be drawn.
  return exec::Duration(draw(std::uniform_int_distribution<exec::Duration::rep>(low.count(), high.count())));
}

std::function<exec::BootTime()> bootTime(std::shared_ptr<exec::Clock> clock) {
  return [clock = std::move(clock)] { return clock->bootNow(); };
}

namespace {

// A plain function, not a capturing coroutine lambda: the frame owns its clock.
asio::awaitable<bool> sleepOn(std::shared_ptr<exec::Clock> clock, exec::Duration delay, exec::CancelToken token) {
  const exec::Duration bounded = std::max(delay, exec::Duration::zero());
  const exec::SleepResult result = co_await exec::sleep(*clock, bounded, token);
  // A token cancelled just as the sleep ran out also gives false.
  co_return result == exec::SleepResult::elapsed && !token.isCancelled();
}

}  // namespace

std::function<asio::awaitable<bool>(exec::Duration, exec::CancelToken)> clockSleep(std::shared_ptr<exec::Clock> clock) {
  return [clock = std::move(clock)](exec::Duration delay, exec::CancelToken token) {
    return sleepOn(clock, delay, std::move(token));
  };
}

}  // namespace tolvane::manifest_cache_timing
