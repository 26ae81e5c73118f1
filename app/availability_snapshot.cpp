#include "app/availability_snapshot.h"

#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

namespace {
constexpr WireNames kStateNames(std::array<std::pair<AvailabilityState, std::string_view>, 11>{{
    {AvailabilityState::ready, "ready"},
    {AvailabilityState::running, "running"},
    {AvailabilityState::pausedByUser, "paused_by_user"},
    {AvailabilityState::onBattery, "on_battery"},
    {AvailabilityState::thermalPressure, "thermal_pressure"},
    {AvailabilityState::outsideHours, "outside_hours"},
    {AvailabilityState::highUserLoad, "high_user_load"},
    {AvailabilityState::sleepingOrUnreachable, "sleeping_or_unreachable"},
    {AvailabilityState::diskUnencrypted, "disk_unencrypted"},
    {AvailabilityState::sensitiveStorageUnprotected, "sensitive_storage_unprotected"},
    {AvailabilityState::updateRequired, "update_required"},
}});
}  // namespace

std::string_view toWire(AvailabilityState state) noexcept { return kStateNames.toWire(state); }
std::optional<AvailabilityState> availabilityStateFromWire(std::string_view text) noexcept {
  return kStateNames.fromWire(text);
}

AvailabilitySnapshot AvailabilitySnapshot::initial(double nowUnixSeconds) {
  return AvailabilitySnapshot(AvailabilityState::sleepingOrUnreachable, "Not connected", "balanced", 0, nowUnixSeconds);
}

Json AvailabilitySnapshot::toJson() const {
  Json out = Json::object();
  out["state"] = toWire(state);
  out["reason"] = reason;
  out["work_mode"] = workMode;
  out["active_task_count"] = activeTaskCount;
  out["updated_at"] = updatedAt;
  out["file_vault"] = fileVault;
  out["sip"] = sip;
  out["secure_boot"] = secureBoot;
  out["app_sandboxed"] = appSandboxed;
  return out;
}

AvailabilitySnapshot AvailabilitySnapshot::fromJson(const Json& o) {
  json::asObject(o, "");
  AvailabilitySnapshot out;
  out.state = record_json::requireEnum<AvailabilityState>(o, "state", availabilityStateFromWire);
  out.reason = json::requireString(o, "reason");
  out.workMode = json::requireString(o, "work_mode");
  out.activeTaskCount = json::requireInt<std::int64_t>(o, "active_task_count");
  out.updatedAt = json::requireDouble(o, "updated_at");
  out.fileVault = json::requireString(o, "file_vault");
  out.sip = json::requireString(o, "sip");
  out.secureBoot = json::requireString(o, "secure_boot");
  out.appSandboxed = json::requireString(o, "app_sandboxed");
  return out;
}

}  // namespace tolvane
