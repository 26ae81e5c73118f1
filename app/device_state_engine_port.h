// The provider engine behind the view model's port: each call is the
// engine's own, awaited across its strand.
#pragma once

#include <memory>

#include "app/device_state.h"
#include "app/provider_engine_port.h"

namespace tolvane {

class DeviceStateEnginePort final : public ProviderEnginePort {
 public:
  // `controlPlane` is what the engine enrols through at every start.
  DeviceStateEnginePort(std::shared_ptr<DeviceState> engine, ProviderControlPlane controlPlane)
      : engine_(std::move(engine)), controlPlane_(std::move(controlPlane)) {}

  boost::asio::awaitable<void> start(std::string token, std::string accountId, std::int64_t revision) override;
  boost::asio::awaitable<void> disconnect(bool clearPendingTerminals, std::int64_t revision) override;
  boost::asio::awaitable<ProviderEngineState> state() override;
  boost::asio::awaitable<std::vector<JobRecord>> takePendingJobs() override;
  boost::asio::awaitable<void> updateToken(std::string token) override;
  boost::asio::awaitable<void> setPolicy(RoutineConfig policy) override;
  boost::asio::awaitable<void> setUpdatePolicy(ProviderUpdatePolicy policy) override;
  boost::asio::awaitable<void> setManualPaused(bool paused) override;
  boost::asio::awaitable<std::optional<std::string>> deviceId() override;
  boost::asio::awaitable<bool> hasActiveTasks() override;

  static ConnectionStatus connectionStatus(DeviceState::DeviceStatus status) noexcept;

 private:
  std::shared_ptr<DeviceState> engine_;
  ProviderControlPlane controlPlane_;
};

}  // namespace tolvane
