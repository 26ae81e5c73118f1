// The provider's one WebSocket to the coordinator's router, for one enrolled
// device of one signed-in account. It announces the capability profile,
// sends a heartbeat with live telemetry every 10 s, notices a dead connection
// from the router's acknowledgements, reconnects with a growing back-off,
// verifies every signed frame before acting on it, and delivers task outcomes
// durably. It ends for good on stop() or when the router refuses the session.
//
// The link is the provider engine's link (ProviderLink) itself. It is an
// actor: every operation below runs on its own strand and may be awaited from
// any executor. Callbacks run on the link's strand; the
// awaited ones (offerTask, onTaskCancelled) may co_await other actors,
// the others must return at once (hop to your own actor with a new task).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/Capability/provider_handoff_timing.h"
#include "app/Capability/router_link_timing.h"
#include "app/availability_snapshot.h"
#include "app/capability_profile.h"
#include "app/keychain_store.h"
#include "app/provider_link.h"
#include "app/task_assignment.h"
#include "platform/exec/clock.h"
#include "platform/exec/task_context.h"

namespace tolvane {

class LiveTelemetrySampler;
class Quarantine;

namespace http {
class Session;
}  // namespace http

// Bounds on what the router may make the link wait for or hold in memory.
struct RouterLinkLimits {
  // A message larger than this is refused before it is buffered; the
  // connection is then replaced.
  std::size_t maxInboundFrameBytes = 4u << 20;
  // Connect, TLS and the WebSocket upgrade together (the opening request's
  // 60 s time-out).
  std::chrono::nanoseconds openTimeout = std::chrono::seconds(60);
  // One outbound frame, from the start of its write to its completion.
  std::chrono::nanoseconds sendTimeout = std::chrono::seconds(30);
  // The closing handshake when the link drops a connection.
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(5);
};

struct RouterLinkConfig {
  std::string deviceId;
  std::string accountId;
  std::string token;         // bearer token of the next connect
  std::string routerWSURL;   // "wss://..."; checked by the outbound policy at every connect
  CapabilityProfile capability;
  // Shared with the engine; readings are serialised inside the sampler.
  std::shared_ptr<LiveTelemetrySampler> telemetrySampler;
  // Time of every rule of the link (heartbeat, staleness, back-off, outcome
  // expiry, every deadline). Required: create refuses a link without one.
  std::shared_ptr<exec::Clock> clock;
  // Where the durable outbox lives; none = its default place for the user.
  std::optional<std::filesystem::path> outboxRoot;
  // The keychain that holds the outbox's key; default: the user's keychain.
  KeychainStore keychain;
  // The TLS session whose anchors and pins the link trusts; none = the
  // coordinator's pinned session.
  http::Session* session = nullptr;
  // Where frames that fail verification are recorded; none = only logged.
  std::shared_ptr<Quarantine> quarantine;
  RouterLinkTiming timing;  // tests scale these; production keeps the defaults
  RouterLinkLimits limits;
};

class RouterLink : public ProviderLink {
 public:
  using Callbacks = ProviderLinkCallbacks;

  // One link per engine life: `base` gives the clock, session, quarantine,
  // outbox root and timings, the engine's parameters the rest.
  static ProviderLinkFactory factory(asio::any_io_executor executor, RouterLinkConfig base);

  // Loads the durable outbox of this account and device, so outcomes left by
  // an earlier run are sent again after the first connect. Never throws for
  // an unusable or corrupt outbox: see outboxProblem().
  static std::shared_ptr<RouterLink> create(asio::any_io_executor executor, RouterLinkConfig config);
  // A link dropped without stop() stops itself (keeping stored outcomes);
  // drop it while its executor's context still exists.
  ~RouterLink() override;
  RouterLink(const RouterLink&) = delete;
  RouterLink& operator=(const RouterLink&) = delete;

  // Why the outbox is not durable, or that a corrupt stored list was set aside.
  std::optional<std::string> outboxProblem() const;

  asio::awaitable<void> setCallbacks(Callbacks callbacks) override;

  // Opens a connection. Returns when one is up with its loops running, or
  // when no further attempt follows (stopped, session refused, URL refused).
  // Failed attempts reconnect in the background.
  asio::awaitable<void> connect() override;
  // Ends the link for good. clearPending discards stored outcomes (sign-out);
  // false keeps them for the next link of the same account and device. After
  // the link stopped itself for a refused session, a later stop changes
  // nothing: a refused token keeps outcomes, a removed device discards them.
  asio::awaitable<void> stop(bool clearPending) override;

  asio::awaitable<void> updateCapability(CapabilityProfile profile) override;       // also sends it
  asio::awaitable<void> updateAvailability(AvailabilitySnapshot snapshot) override;  // sent with the next heartbeat
  asio::awaitable<void> updateToken(std::string token) override;                    // used by the next connect

  // Observations for diagnostics and tests.
  struct State {
    std::int64_t connectionGeneration = 0;
    bool connected = false;  // a connection with running loops
    bool stopped = false;
    bool authenticationRequired = false;
    std::chrono::nanoseconds nextReconnectDelay{0};  // the wait after the next failure
    bool reconnectWaiting = false;
    std::size_t storedOutcomes = 0;
  };
  asio::awaitable<State> state() const;

  class Impl;

 private:
  explicit RouterLink(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane
