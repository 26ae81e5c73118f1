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

Json CPUTelemetry::toJson() const {
  Json out = Json::object();
  out["performance_utilization"] = performanceUtilization;
  out["efficiency_utilization"] = efficiencyUtilization;
  return out;
}

CPUTelemetry CPUTelemetry::fromJson(const Json& o) {
  return {json::requireDouble(o, "performance_utilization"), json::requireDouble(o, "efficiency_utilization")};
}

std::optional<double> LiveTelemetry::inferAneUtilization(const std::map<std::string, std::int64_t>& engineInFlight) {
  std::int64_t total = 0;
  for (const char* key : {"ane", "whisper_ane", "coreml_embed"}) {
    auto it = engineInFlight.find(key);
    if (it != engineInFlight.end()) total += it->second;
  }
  if (total >= 1) return 1.0;
  return std::nullopt;
}

Json LiveTelemetry::toJson() const {
  Json out = Json::object();
  out["cpu"] = cpu.toJson();
  out["thermal"] = toWire(thermal);
  out["power"] = toWire(power);
  out["timestamp"] = timestamp;
  out["gpu_utilization"] = gpuUtilization;
  out["memory_pressure"] = memoryPressure;
  record_json::putOptional(out, "battery_percent", batteryPercent);
  out["user_idle_seconds"] = userIdleSeconds;
  out["engine_in_flight"] = Json(engineInFlight);
  record_json::putOptional(out, "ane_utilization_inferred", aneUtilizationInferred);
  return out;
}

LiveTelemetry LiveTelemetry::fromJson(const Json& o) {
  json::asObject(o, "");
  LiveTelemetry out;
  out.cpu = record_json::requireRecord(o, "cpu", CPUTelemetry::fromJson);
  out.thermal = record_json::requireEnum<ThermalState>(o, "thermal", thermalStateFromWire);
  out.power = record_json::requireEnum<PowerSource>(o, "power", powerSourceFromWire);
  out.timestamp = json::requireDouble(o, "timestamp");
  out.gpuUtilization = json::requireDouble(o, "gpu_utilization");
  out.memoryPressure = json::requireString(o, "memory_pressure");
  out.batteryPercent = json::optionalDouble(o, "battery_percent");
  out.userIdleSeconds = json::requireDouble(o, "user_idle_seconds");
  out.engineInFlight = record_json::requireIntMap(o, "engine_in_flight");
  out.aneUtilizationInferred = json::optionalDouble(o, "ane_utilization_inferred");
  return out;
}

}  // namespace tolvane
