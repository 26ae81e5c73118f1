/*
 * Converts load samples to and from JSON and derives a neural-engine figure from in-flight counts.
 * One mapping per struct serves both encode and decode, so the two directions share their key
 * names. Enum fields pass through the name tables. Encoding does not run the inference: the caller
 * stores its result in the sample first.
 */
#include "app/live_telemetry.h"

#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

namespace {
constexpr WireNames kThermalNames(std::array<std::pair<ThermalState, std::string_view>, 4>{{
    {ThermalState::nominal, "nominal"},
    {ThermalState::fair, "fair"},
    {ThermalState::serious, "serious"},
    {ThermalState::critical, "critical"},
}});
constexpr WireNames kPowerNames(std::array<std::pair<PowerSource, std::string_view>, 3>{{
    {PowerSource::ac, "ac"},
    {PowerSource::battery, "battery"},
    {PowerSource::unknown, "unknown"},
}});
}  // namespace

std::string_view toWire(ThermalState state) noexcept { return kThermalNames.toWire(state); }
std::optional<ThermalState> thermalStateFromWire(std::string_view text) noexcept { return kThermalNames.fromWire(text); }
std::string_view toWire(PowerSource source) noexcept { return kPowerNames.toWire(source); }
std::optional<PowerSource> powerSourceFromWire(std::string_view text) noexcept { return kPowerNames.fromWire(text); }

namespace {
constexpr auto mapCPUTelemetry = [](auto& io, auto& r) {
  io.required("performance_utilization", r.performanceUtilization);
  io.required("efficiency_utilization", r.efficiencyUtilization);
};

// The order of these calls is the key order of the encoded object. userIdleKnown is not mapped, so
// a decoded sample holds its default of true whatever the sender had.
constexpr auto mapTelemetry = [](auto& io, auto& r) {
  io.required("cpu", r.cpu);
  // Matching is exact: "Serious" is not a known name, and decoding then fails with the path
  // "thermal".
  io.required("thermal", r.thermal, record_mapping::wireText(thermalStateFromWire));
  io.required("power", r.power, record_mapping::wireText(powerSourceFromWire));
  io.required("timestamp", r.timestamp);
  io.required("gpu_utilization", r.gpuUtilization);
  io.required("memory_pressure", r.memoryPressure);
  // An empty optional leaves its key out of the object.
  io.optional("battery_percent", r.batteryPercent);
  io.required("user_idle_seconds", r.userIdleSeconds);
  io.required("engine_in_flight", r.engineInFlight);
  io.optional("ane_utilization_inferred", r.aneUtilizationInferred);
};
}  // namespace

Json CPUTelemetry::toJson() const { return record_mapping::encode(*this, mapCPUTelemetry); }
CPUTelemetry CPUTelemetry::fromJson(const Json& o) { return record_mapping::decode<CPUTelemetry>(o, mapCPUTelemetry); }

std::optional<double> LiveTelemetry::inferAneUtilization(const std::map<std::string, std::int64_t>& engineInFlight) {
  std::int64_t total = 0;
  for (const char* key : {"ane", "whisper_ane", "coreml_embed"}) {
    // A missing key adds nothing, and other engines such as "mlx_llm" are not counted.
    auto it = engineInFlight.find(key);
    if (it != engineInFlight.end()) total += it->second;
  }
  // The result is a flag, not a load: a total of 2 still gives 1.0.
  if (total >= 1) return 1.0;
  return std::nullopt;
}

Json LiveTelemetry::toJson() const { return record_mapping::encode(*this, mapTelemetry); }
LiveTelemetry LiveTelemetry::fromJson(const Json& o) { return record_mapping::decode<LiveTelemetry>(o, mapTelemetry); }

}  // namespace tolvane
