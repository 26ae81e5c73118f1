/*
 * Reads the wall, monotonic and boot clocks, and builds a cancellable sleep from an Event that
 * either the deadline or the token ends.
 */
#include "platform/exec/clock.h"

#include <time.h>

#include "platform/exec/event.h"

namespace tolvane::exec {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }
MonotonicTime SystemClock::monotonicNow() const { return std::chrono::steady_clock::now(); }
BootTime SystemClock::bootNow() const { return BootClock::now(); }

asio::awaitable<SleepResult> SystemClock::sleepUntil(MonotonicTime deadline, CancelToken token) {
  Event wake;
  // Must stay registered across the wait. An already cancelled token sets the event here, so the
  // wait returns at once.
  auto registration = token.onCancel([wake] { wake.set(); });
  Event::WaitResult result = co_await wake.wait(deadline);
  // The token is checked again because it may be cancelled just after the deadline wins; an Asio
  // abort also counts as interrupted.
  co_return result == Event::WaitResult::deadline && !token.isCancelled() ? SleepResult::elapsed
                                                                           : SleepResult::interrupted;
}

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tolvane::exec
