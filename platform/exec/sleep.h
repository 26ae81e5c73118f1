#pragma once

#include "platform/exec/clock.h"

namespace tolvane::exec {

// Sleeps for `duration` of the clock's monotonic time. A token that is already
// cancelled, or is cancelled during the sleep, gives `interrupted`; a duration
// of zero or less still checks the token and otherwise returns at once.
asio::awaitable<SleepResult> sleep(Clock& clock, Duration duration, CancelToken token);

// As `sleep`, but an interruption throws CancellationError.
asio::awaitable<void> sleepOrThrow(Clock& clock, Duration duration, CancelToken token);

// The monotonic deadline `duration` from now, saturating instead of overflowing.
MonotonicTime deadlineAfter(const Clock& clock, Duration duration);

}  // namespace tolvane::exec
