// The router link as the provider engine's link: the engine's port over the
// coordinator link actor, so the engine never depends on the WebSocket.
#pragma once

#include <memory>

#include "app/Capability/router_link.h"
#include "app/provider_link.h"

namespace tolvane {

class RouterProviderLink : public ProviderLink {
 public:
  explicit RouterProviderLink(std::shared_ptr<RouterLink> link) : link_(std::move(link)) {}

  // Creates a router link per engine life from `base` (clock, session,
  // quarantine, outbox root, timings) and the engine's parameters.
  static ProviderLinkFactory factory(asio::any_io_executor executor, RouterLinkConfig base);

  const std::shared_ptr<RouterLink>& routerLink() const { return link_; }

  asio::awaitable<void> setCallbacks(ProviderLinkCallbacks callbacks) override;
  asio::awaitable<void> updateAvailability(AvailabilitySnapshot availability) override;
  asio::awaitable<void> updateCapability(CapabilityProfile capability) override;
  asio::awaitable<void> updateToken(std::string token) override;
  asio::awaitable<void> connect() override;
  asio::awaitable<void> stop(bool clearPending) override;
  asio::awaitable<void> reportStarted(TaskAssignment assignment) override;
  asio::awaitable<void> reportProgress(RunnerProgress progress, TaskAssignment assignment) override;
  asio::awaitable<void> persistTerminal(std::string type, json::Json payload, TaskAssignment assignment) override;

 private:
  std::shared_ptr<RouterLink> link_;
};

}  // namespace tolvane
