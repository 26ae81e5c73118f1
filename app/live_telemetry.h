// One sample of the machine's load and state, sent as the heartbeat payload
// and read by the run-condition gate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exec/time_point.h"
#include "platform/json/strict_json.h"

namespace tolvane {

enum class ThermalState { nominal, fair, serious, critical };
std::string_view toWire(ThermalState state) noexcept;
std::optional<ThermalState> thermalStateFromWire(std::string_view text) noexcept;

enum class PowerSource { ac, battery, unknown };
std::string_view toWire(PowerSource source) noexcept;
std::optional<PowerSource> powerSourceFromWire(std::string_view text) noexcept;

struct CPUTelemetry {
  double performanceUtilization = 0;
  double efficiencyUtilization = 0;

  json::Json toJson() const;
  static CPUTelemetry fromJson(const json::Json& object);
};

struct LiveTelemetry {
  CPUTelemetry cpu;
  double gpuUtilization = 0;
  std::string memoryPressure = "unknown";
  ThermalState thermal = ThermalState::nominal;
  PowerSource power = PowerSource::unknown;
  std::optional<double> batteryPercent;
  double userIdleSeconds = 0;
  // Not on the wire: false when no session reported idle time (the wire then
  // says 0). Idle-only work cannot tell whether the owner is away.
  bool userIdleKnown = true;
  std::map<std::string, std::int64_t> engineInFlight;
  std::optional<double> aneUtilizationInferred;
  exec::UnixSeconds timestamp{};

  // 1.0 when the in-flight counts under "ane", "whisper_ane" and
  // "coreml_embed" add up to at least one; absent otherwise.
  static std::optional<double> inferAneUtilization(const std::map<std::string, std::int64_t>& engineInFlight);

  json::Json toJson() const;
  static LiveTelemetry fromJson(const json::Json& object);
};

}  // namespace tolvane
