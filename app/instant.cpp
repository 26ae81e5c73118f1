/*
 * Takes the current time from the platform's system clock and converts it to an Instant.
 */
#include "app/instant.h"

#include "platform/exec/clock.h"

namespace tolvane {

Instant Instant::now() { return fromWallTime(exec::systemClock()->wallNow()); }

}  // namespace tolvane
