#include "app/device_state_engine_port.h"

namespace tolvane {

ConnectionStatus DeviceStateEnginePort::connectionStatus(DeviceState::DeviceStatus status) noexcept {
  switch (status) {
    case DeviceState::DeviceStatus::disconnected: return ConnectionStatus::disconnected;
    case DeviceState::DeviceStatus::enrolling: return ConnectionStatus::enrolling;
    case DeviceState::DeviceStatus::reconnecting: return ConnectionStatus::reconnecting;
    case DeviceState::DeviceStatus::connected: return ConnectionStatus::connected;
    case DeviceState::DeviceStatus::paused: return ConnectionStatus::paused;
  }
  return ConnectionStatus::disconnected;
}

boost::asio::awaitable<void> DeviceStateEnginePort::start(std::string token, std::string accountId,
                                                         std::int64_t revision) {
  co_await engine_->start(std::move(token), std::move(accountId), revision, controlPlane_);
}

boost::asio::awaitable<void> DeviceStateEnginePort::disconnect(bool clearPendingTerminals, std::int64_t revision) {
  co_await engine_->disconnect(clearPendingTerminals, revision);
}

boost::asio::awaitable<ProviderEngineState> DeviceStateEnginePort::state() {
  DeviceState::Status status = co_await engine_->status();
  ProviderEngineState out;
  out.capability = std::move(status.capability);
  out.telemetry = std::move(status.telemetry);
  out.activeTasks = std::move(status.activeTasks);
  out.status = connectionStatus(status.status);
  out.deviceRemoved = status.authFailed && status.statusError == DeviceState::kStatusDeviceRemoved;
  out.statusError = std::move(status.statusError);
  out.availability = std::move(status.availability);
  out.authFailed = status.authFailed;
  out.updatePolicy = std::move(status.updatePolicy);
  out.isLegacyArch = status.isLegacyArch;
  out.offlineCause = std::move(status.offlineCause);
  out.nextAttemptAt = status.nextAttemptAt;
  co_return out;
}

boost::asio::awaitable<std::vector<JobRecord>> DeviceStateEnginePort::takePendingJobs() {
  co_return co_await engine_->drainPendingJobs();
}

boost::asio::awaitable<void> DeviceStateEnginePort::updateToken(std::string token) {
  co_await engine_->updateToken(std::move(token));
}

boost::asio::awaitable<void> DeviceStateEnginePort::setPolicy(RoutineConfig policy) {
  co_await engine_->setPolicy(std::move(policy));
}

boost::asio::awaitable<void> DeviceStateEnginePort::setUpdatePolicy(ProviderUpdatePolicy policy) {
  co_await engine_->setUpdatePolicy(std::move(policy));
}

boost::asio::awaitable<void> DeviceStateEnginePort::setManualPaused(bool paused) {
  co_await engine_->setManualPaused(paused);
}

boost::asio::awaitable<std::optional<std::string>> DeviceStateEnginePort::deviceId() {
  DeviceState::Status status = co_await engine_->status();
  co_return status.deviceId;
}

boost::asio::awaitable<bool> DeviceStateEnginePort::hasActiveTasks() {
  DeviceState::Status status = co_await engine_->status();
  co_return !status.activeTasks.empty();
}

}  // namespace tolvane
