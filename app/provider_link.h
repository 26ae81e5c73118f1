// What the provider engine needs of its coordinator link: the state it keeps
// the link told about (availability, capability, token), connect and stop, the
// events the link reports back, and per task one call in (the offer, answered
// with the admission) and one reporter out (started, progress, finished). The
// router link (app/Capability/router_link.h) implements it; the engine never
// sees the WebSocket.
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

// One delivery of an assignment as the link reports it: made by the link when
// it offers the assignment and kept by the engine's record of the task, so a
// report always names the delivery it belongs to. Each report sends nothing
// once the delivery is no longer in flight with the link.
class TaskReporter {
 public:
  virtual ~TaskReporter() = default;
  // The "assignment_started" frame.
  virtual asio::awaitable<void> started() = 0;
  // Returns at once and may be called from any thread. At most one frame per
  // 0.1 s of the monotonic clock leaves; the streamed text of the frames held
  // back rides with the next one that does, or goes out ahead of the outcome.
  virtual void progress(RunnerProgress progress) = 0;
  // Hands the outcome ("complete" or "failed", with its payload object) to
  // durable delivery.
  virtual asio::awaitable<void> finished(std::string type, json::Json payload) = 0;
  // Nothing of this delivery goes out any more (the router cancelled the
  // task). Returns at once; may be called from any thread.
  virtual void retire() = 0;
};

// The engine's admission of one offered delivery, held by the link until the
// delivery is acknowledged or undone. Neither call throws. The engine keeps
// the task's handoff: only the delivery that owns the task (the latest one)
// starts it, and each task starts at most once.
class TaskAdmission {
 public:
  virtual ~TaskAdmission() = default;
  // The router has the acknowledgement: the task may start. Returns at once.
  virtual void acknowledged(ProviderHandoffTiming::Accepted timing) = 0;
  // The acknowledgement never went out: the admission is taken back. False
  // when it stays: a newer delivery owns the task, or it runs already.
  virtual asio::awaitable<bool> withdraw() = 0;
};

// The events a link reports. Each is installed by the engine before the link
// connects and runs on the link's strand; the awaited ones (offerTask,
// onTaskCancelled) may co_await other actors, the others must return at once.
// The engine's handlers never throw.
struct ProviderLinkCallbacks {
  // The one inbound call of a task: the link offers an assignment with the
  // reporter of this delivery and gets the engine's admission, or none when
  // it was refused (a missing callback refuses every one). A re-delivery of
  // the same generation joins the task's running admission and takes the
  // task over; one of another generation, or of a task being withdrawn, is
  // refused without a report. The context's token withdraws the admission;
  // its phase sink receives the admission timings.
  std::function<asio::awaitable<std::shared_ptr<TaskAdmission>>(TaskAssignment, exec::TaskContext,
                                                                std::shared_ptr<TaskReporter>)>
      offerTask;
  // A signed cancel of the task, whichever delivery of it is running.
  std::function<asio::awaitable<void>(std::string taskId)> onTaskCancelled;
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
