/*
 * Tests the owner's conditions in a fixed order, battery, heat, schedule, then use of the machine,
 * and returns at the first refusal, so the order settles which reason is shown. evaluate takes its
 * readings as arguments and callbacks; shouldAcceptWork feeds it the real power supplies and the
 * clock. Missing telemetry counts as zero idle seconds and switches the heat and load rules off.
 */
#include "app/routine_manager.h"

#include <algorithm>
#include <ctime>

#include "app/Energy/power_supply.h"

namespace tolvane::RoutineManager {

namespace {

RunConditionVerdict refuse(AvailabilityState state, const char* reason) { return {false, state, std::string(reason)}; }

}  // namespace

RunConditionVerdict evaluate(const RoutineConfig& config, const LiveTelemetry* telemetry,
                             const std::function<bool()>& onBattery, const std::function<int()>& hourOfDay) {
  const double idle = telemetry ? telemetry->userIdleSeconds : 0.0;
  const double threshold = static_cast<double>(config.idleThresholdMinutes) * 60.0;

  if (config.acOnlyMode && onBattery()) return refuse(AvailabilityState::onBattery, "On battery power");
  if (telemetry && (telemetry->thermal == ThermalState::serious || telemetry->thermal == ThermalState::critical)) {
    return refuse(AvailabilityState::thermalPressure, "Thermal pressure");
  }
  // allows() accepts any hour for a disabled window, so testing enabled first changes no verdict;
  // it spares the hour lookup.
  if (config.scheduledWindow && config.scheduledWindow->enabled && !config.scheduledWindow->allows(hourOfDay())) {
    return refuse(AvailabilityState::outsideHours, "Outside scheduled hours");
  }
  // Must precede the threshold test, which would otherwise judge an idle figure that is not known.
  if (config.idleOnlyMode && telemetry && !telemetry->userIdleKnown) {
    return refuse(AvailabilityState::highUserLoad, kIdleUnknown);
  }
  if (config.idleOnlyMode && idle < threshold) {
    return refuse(AvailabilityState::highUserLoad, "Waiting until you're not using this computer");
  }
  // Load matters only while the owner is around: with a 10 minute threshold, 600 idle seconds is
  // not below 600, so even a loaded machine accepts work. Either core group at 0.7 is enough,
  // since the larger figure is tested.
  if (!config.idleOnlyMode && idle < threshold && telemetry) {
    const double load = std::max(telemetry->cpu.performanceUtilization, telemetry->cpu.efficiencyUtilization);
    if (load >= kBusyUtilization || telemetry->memoryPressure == "critical") {
      return refuse(AvailabilityState::highUserLoad, "Your computer is busy");
    }
  }
  return {};
}

RunConditionVerdict shouldAcceptWork(const RoutineConfig& config, const std::optional<LiveTelemetry>& telemetry,
                                     const exec::Clock& clock, const std::filesystem::path& powerSupplyRoot) {
  return evaluate(
      config, telemetry ? &*telemetry : nullptr, [&] { return isOnBattery(powerSupplyRoot); },
      [&] { return localHour(clock.wallNow()); });
}

bool isOnBattery(const std::filesystem::path& powerSupplyRoot) {
  return power::isOnBattery(power::readPowerSupplies(powerSupplyRoot));
}

std::string localTimeOfDay(exec::WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return "?";
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

int localHour(exec::WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return 0;
  return local.tm_hour;
}

}  // namespace tolvane::RoutineManager
