/*
 * Settles the outcomes that need no waiting, then hands the clock an absolute deadline.
 */
#include "platform/exec/sleep.h"

#include "platform/exec/cancellation_error.h"

namespace tolvane::exec {

MonotonicTime deadlineAfter(const Clock& clock, Duration duration) {
  const MonotonicTime now = clock.monotonicNow();
  if (duration <= Duration::zero()) return now;
  // Comparing with the room left avoids computing a sum that could overflow.
  if (duration >= MonotonicTime::max() - now) return MonotonicTime::max();
  return now + duration;
}

asio::awaitable<SleepResult> sleep(Clock& clock, Duration duration, CancelToken token) {
  // Tested before the duration, so a cancelled sleep of zero length reports an interruption.
  if (token.isCancelled()) co_return SleepResult::interrupted;
  if (duration <= Duration::zero()) co_return SleepResult::elapsed;
  co_return co_await clock.sleepUntil(deadlineAfter(clock, duration), token);
}

asio::awaitable<void> sleepOrThrow(Clock& clock, Duration duration, CancelToken token) {
  const SleepResult result = co_await sleep(clock, duration, token);
  if (result == SleepResult::interrupted) throw CancellationError();
}

}  // namespace tolvane::exec
