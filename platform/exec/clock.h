#pragma once

#include <chrono>
#include <memory>

#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/time_point.h"

namespace tolvane::exec {

// Time since boot that keeps counting while the machine is suspended
// (CLOCK_BOOTTIME); the monotonic clock stops during suspend.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using BootTime = BootClock::time_point;

enum class SleepResult {
  elapsed,      // the whole duration passed
  interrupted,  // the task was cancelled first
};

// The time source of a task. Production code uses `systemClock()`; tests
// inject a VirtualClock so that back-offs and time-outs run without waiting.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime wallNow() const = 0;
  virtual MonotonicTime monotonicNow() const = 0;
  virtual BootTime bootNow() const = 0;

  // Suspends the calling coroutine until the monotonic clock reaches
  // `deadline`, the token is cancelled, or the coroutine is cancelled by Asio.
  // The coroutine must run on a strand or a single-threaded context.
  virtual asio::awaitable<SleepResult> sleepUntil(MonotonicTime deadline, CancelToken token) = 0;
};

// Real time: system_clock, steady_clock (CLOCK_MONOTONIC) and CLOCK_BOOTTIME.
class SystemClock final : public Clock {
 public:
  WallTime wallNow() const override;
  MonotonicTime monotonicNow() const override;
  BootTime bootNow() const override;
  asio::awaitable<SleepResult> sleepUntil(MonotonicTime deadline, CancelToken token) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> systemClock();

}  // namespace tolvane::exec
