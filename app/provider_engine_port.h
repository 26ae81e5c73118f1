// What the view model needs of the provider engine: start and stop it, read
// its state for the poll loop, take its finished jobs, and hand it the owner's
// settings and the session token. The engine serialises these calls on its own
// executor; each is awaited, so the view model's executor never blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/availability_snapshot.h"
#include "app/capability_profile.h"
#include "app/job_record.h"
#include "app/live_telemetry.h"
#include "app/provider_update_policy.h"
#include "app/routine_config.h"
#include "app/task_assignment.h"
#include "platform/exec/time_point.h"

namespace tolvane {

// The connection state shown to the owner; the engine's own status has the same cases.
enum class ConnectionStatus { disconnected, enrolling, reconnecting, connected, paused };
std::string_view toWire(ConnectionStatus status) noexcept;

// One reading of the engine for a poll tick.
struct ProviderEngineState {
  std::optional<CapabilityProfile> capability;
  std::optional<LiveTelemetry> telemetry;
  std::vector<TaskAssignment> activeTasks;
  ConnectionStatus status = ConnectionStatus::disconnected;
  std::optional<std::string> statusError;
  AvailabilitySnapshot availability;
  bool authFailed = false;
  // The engine lost its sign-in because the coordinator removed this device.
  bool deviceRemoved = false;
  std::optional<ProviderUpdatePolicy> updatePolicy;
  bool isLegacyArch = false;
  // While it tries again: why it went offline and when the next try is.
  std::optional<std::string> offlineCause;
  std::optional<exec::WallTime> nextAttemptAt;
};

class ProviderEnginePort {
 public:
  virtual ~ProviderEnginePort() = default;

  // Start and disconnect carry the view model's connection revision: the
  // engine acts only on a revision at least as high as the highest it saw.
  virtual boost::asio::awaitable<void> start(std::string token, std::string accountId, std::int64_t revision) = 0;
  virtual boost::asio::awaitable<void> disconnect(bool clearPendingTerminals, std::int64_t revision) = 0;
  virtual boost::asio::awaitable<ProviderEngineState> state() = 0;
  // The finished-job records since the last call, taken and cleared in one step.
  virtual boost::asio::awaitable<std::vector<JobRecord>> takePendingJobs() = 0;
  virtual boost::asio::awaitable<void> updateToken(std::string token) = 0;
  virtual boost::asio::awaitable<void> setPolicy(RoutineConfig policy) = 0;
  virtual boost::asio::awaitable<void> setUpdatePolicy(ProviderUpdatePolicy policy) = 0;
  virtual boost::asio::awaitable<void> setManualPaused(bool paused) = 0;
  // None before enrolment.
  virtual boost::asio::awaitable<std::optional<std::string>> deviceId() = 0;
  virtual boost::asio::awaitable<bool> hasActiveTasks() = 0;
};

}  // namespace tolvane
