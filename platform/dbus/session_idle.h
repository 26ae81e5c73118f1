// How long the owner has left this machine alone, from logind: the idle hint
// of the owner's login session (the one this process runs in, else the
// user's display session). The desktop sets the hint; logind keeps it for
// text consoles itself.
//
// Headless rule: with no logind, no session, or a session that does not
// answer, the idle time is unknown (nullopt), never a guess. Callers that
// wait for an idle owner must say that they cannot tell rather than wait for
// ever.
#pragma once

#include <chrono>
#include <optional>

#include "platform/dbus/dbus_bus.h"
#include "platform/exec/time_point.h"

namespace tolvane::SessionIdle {

inline constexpr char kLogindService[] = "org.freedesktop.login1";

// Zero while the session is in use (IdleHint false); `now` minus
// IdleSinceHint while it is idle, never negative. Every call waits at most
// dbus::kCallTimeoutMicroseconds.
std::optional<std::chrono::duration<double>> read(const dbus::BusTarget& target, exec::WallTime now);

}  // namespace tolvane::SessionIdle
