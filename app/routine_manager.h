// The run-condition gate: whether the machine may take work now under the
// owner's run settings, the latest telemetry, the power source and the local
// hour, and the state and reason to show when it may not. Stateless; callable
// from any executor at the same time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/availability_snapshot.h"
#include "app/live_telemetry.h"
#include "app/routine_config.h"
#include "platform/exec/clock.h"

namespace tolvane {

struct RunConditionVerdict {
  bool allowed = true;
  AvailabilityState state = AvailabilityState::ready;
  std::optional<std::string> reason;  // empty when allowed

  friend bool operator==(const RunConditionVerdict&, const RunConditionVerdict&) = default;
};

namespace RoutineManager {

inline constexpr double kBusyUtilization = 0.7;
// Idle-only mode on a machine where no session reports idle time (headless,
// or no logind): saying so beats waiting for an idle time that never comes.
inline constexpr char kIdleUnknown[] =
    "Can't tell whether you're using this computer: no desktop session reports idle time";

// The gate over explicit inputs. `onBattery` is asked only in AC-only mode and
// `hourOfDay` (0-23, local) only when a schedule window is enabled, so each
// costs a read only when it matters.
RunConditionVerdict evaluate(const RoutineConfig& config, const LiveTelemetry* telemetry,
                             const std::function<bool()>& onBattery, const std::function<int()>& hourOfDay);

// The gate on this machine: the power supplies under `powerSupplyRoot` and the
// local hour of `clock`'s wall time.
RunConditionVerdict shouldAcceptWork(const RoutineConfig& config, const std::optional<LiveTelemetry>& telemetry,
                                     const exec::Clock& clock,
                                     const std::filesystem::path& powerSupplyRoot = "/sys/class/power_supply");

// Whether the internal battery powers the machine right now; false without one
// or when the supplies cannot be read. Read afresh on every call.
bool isOnBattery(const std::filesystem::path& powerSupplyRoot = "/sys/class/power_supply");

// The hour (0-23) of `time` in the local time zone.
int localHour(exec::WallTime time);
// "HH:MM:SS" of `time` on the owner's local clock.
std::string localTimeOfDay(exec::WallTime time);

}  // namespace RoutineManager
}  // namespace tolvane
