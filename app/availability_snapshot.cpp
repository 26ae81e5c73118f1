/*
 * Gives the availability states their wire names and turns a snapshot into JSON and back. One name
 * table serves both directions of the state conversion, and one field mapping serves both encoding
 * and decoding. A name or key changed in either place therefore changes what is sent and what is
 * accepted together.
 */
#include "app/availability_snapshot.h"

#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

namespace {
// A new state needs a row here and a larger count. A count raised without its row still compiles
// and leaves a zeroed pair, which is `ready` with an empty name.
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

AvailabilitySnapshot AvailabilitySnapshot::initial(exec::WallTime now) {
  // The constructor takes no security posture, so those four fields keep their defaults from the
  // header.
  return AvailabilitySnapshot(AvailabilityState::sleepingOrUnreachable, "Not connected", "balanced", 0,
                              exec::UnixSeconds(now));
}

namespace {
// `state` is the one field mapped through a text conversion.
constexpr auto mapSnapshot = [](auto& io, auto& r) {
  io.required("state", r.state, record_mapping::wireText(availabilityStateFromWire));
  io.required("reason", r.reason);
  io.required("work_mode", r.workMode);
  io.required("active_task_count", r.activeTaskCount);
  io.required("updated_at", r.updatedAt);
  io.required("file_vault", r.fileVault);
  io.required("sip", r.sip);
  io.required("secure_boot", r.secureBoot);
  io.required("app_sandboxed", r.appSandboxed);
};
}  // namespace

Json AvailabilitySnapshot::toJson() const { return record_mapping::encode(*this, mapSnapshot); }
AvailabilitySnapshot AvailabilitySnapshot::fromJson(const Json& o) {
  return record_mapping::decode<AvailabilitySnapshot>(o, mapSnapshot);
}

}  // namespace tolvane
