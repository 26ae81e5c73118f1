// Whether the provider takes work now and why not, with the machine's
// security posture; sent beside the telemetry in every heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exec/time_point.h"
#include "platform/json/strict_json.h"

namespace tolvane {

enum class AvailabilityState {
  ready,
  running,
  pausedByUser,
  onBattery,
  thermalPressure,
  outsideHours,
  highUserLoad,
  sleepingOrUnreachable,
  diskUnencrypted,
  sensitiveStorageUnprotected,
  updateRequired,
};
std::string_view toWire(AvailabilityState state) noexcept;
std::optional<AvailabilityState> availabilityStateFromWire(std::string_view text) noexcept;

struct AvailabilitySnapshot {
  AvailabilityState state = AvailabilityState::sleepingOrUnreachable;
  std::string reason;
  std::string workMode;
  std::int64_t activeTaskCount = 0;
  exec::UnixSeconds updatedAt{};
  std::string fileVault = "unknown";
  std::string sip = "unknown";
  std::string secureBoot = "unsupported";
  std::string appSandboxed = "unknown";

  AvailabilitySnapshot() = default;
  AvailabilitySnapshot(AvailabilityState state, std::string reason, std::string workMode, std::int64_t activeTaskCount,
                       exec::UnixSeconds updatedAt)
      : state(state), reason(std::move(reason)), workMode(std::move(workMode)), activeTaskCount(activeTaskCount),
        updatedAt(updatedAt) {}

  // The snapshot before the first computation: not connected, nothing running.
  static AvailabilitySnapshot initial(exec::WallTime now);

  json::Json toJson() const;
  static AvailabilitySnapshot fromJson(const json::Json& object);
};

}  // namespace tolvane
