// What the provider engine needs of its coordinator link: the frames it hands
// over (start, progress, terminal outcomes), the state it keeps the link told
// about (availability, capability, token), connect and stop, and the events the
// link reports back. The router link (app/Capability/router_link.h) implements
// it; the engine never sees the WebSocket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "app/Capability/provider_handoff_timing.h"
#include "app/availability_snapshot.h"
#include "app/capability_profile.h"
#include "app/runner_progress.h"
#include "app/task_assignment.h"
#include "platform/exec/asio.h"
#include "platform/exec/clock.h"
#include "platform/exec/task_context.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class LiveTelemetrySampler;

// The events a link reports. Each is installed by the engine before the link
// connects and runs on the link's strand; the awaited ones (onTaskAssigned,
// onTaskCancelled) may co_await other actors, the others must return at once.
// The engine's handlers never throw.
struct ProviderLinkCallbacks {
  // Admission: true when the engine took the assignment; a missing callback
  // refuses it. The context's token withdraws the admission; its phase sink
  // receives the admission timings.
  std::function<asio::awaitable<bool>(TaskAssignment, exec::TaskContext)> onTaskAssigned;
  // The assignment was admitted and the router has its acknowledgement.
  std::function<void(TaskAssignment, ProviderHandoffTiming::Accepted)> onTaskAcknowledged;
  // A signed cancel (no delivery generation) or the undo of an admission whose
  // acknowledgement was never sent (with one).
  std::function<asio::awaitable<void>(std::string taskId, std::optional<std::int64_t> deliveryGeneration)>
      onTaskCancelled;
  // Every change or re-affirmation of the connection state; the message says
  // why the link is not usable.
  std::function<void(bool connected, std::optional<std::string> error)> onConnectionChanged;
  // The link lost its connection (for `cause`, the failure it last reported,
  // which the reconnect's own report does not repeat) and tries again at
  // `at`, wall time.
  std::function<void(std::optional<std::string> cause, exec::WallTime at)> onReconnectScheduled;
  std::function<void(std::string title, std::string body)> onNotificationReceived;
  // Once, when the router refuses the session; the link is then stopped.
  std::function<void(std::string message)> onAuthenticationRequired;
  std::function<void(std::string modelId)> onPrefetchRequested;
};

class ProviderLink {
 public:
  virtual ~ProviderLink() = default;

  virtual asio::awaitable<void> setCallbacks(ProviderLinkCallbacks callbacks) = 0;
  // Kept and sent with the next heartbeat; sends nothing by itself.
  virtual asio::awaitable<void> updateAvailability(AvailabilitySnapshot availability) = 0;
  // Sends the profile now when connected and keeps it for reconnects.
  virtual asio::awaitable<void> updateCapability(CapabilityProfile capability) = 0;
  // Used at the next connect; the open WebSocket stays.
  virtual asio::awaitable<void> updateToken(std::string token) = 0;
  // Runs the link until it is stopped.
  virtual asio::awaitable<void> connect() = 0;
  // Stops the link; with `clearPending` the undelivered terminal outcomes and
  // their stored outbox are purged, otherwise they stay for the next link.
  virtual asio::awaitable<void> stop(bool clearPending) = 0;

  virtual asio::awaitable<void> reportStarted(TaskAssignment assignment) = 0;
  virtual asio::awaitable<void> reportProgress(RunnerProgress progress, TaskAssignment assignment) = 0;
  // Hands a terminal outcome ("complete" or "failed") to durable delivery.
  virtual asio::awaitable<void> persistTerminal(std::string type, json::Json payload, TaskAssignment assignment) = 0;
};

struct ProviderLinkParameters {
  std::string deviceId;
  std::string accountId;
  std::string token;
  boost::urls::url routerURL;
  CapabilityProfile capability;
  std::shared_ptr<LiveTelemetrySampler> telemetrySampler;
};

// Creates a link; throws when it cannot (its terminal outbox failed to open).
using ProviderLinkFactory = std::function<std::shared_ptr<ProviderLink>(ProviderLinkParameters)>;

}  // namespace tolvane
