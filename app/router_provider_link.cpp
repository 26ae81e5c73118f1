/*
 * Adapts a RouterLink to the ProviderLink interface the engine uses. The factory builds one link
 * per call from a shared base configuration plus the parameters of that call. After that,
 * setCallbacks wraps the engine's handlers in the link's own callback types, and the remaining
 * methods pass their arguments straight to link_ and wait for it.
 */
#include "app/router_provider_link.h"

#include "app/runner_progress.h"

namespace tolvane {

ProviderLinkFactory RouterProviderLink::factory(asio::any_io_executor executor, RouterLinkConfig base) {
  // The executor and base are captured by value, so the factory can outlive the scope that made it
  // and be called repeatedly.
  return [executor, base](ProviderLinkParameters parameters) -> std::shared_ptr<ProviderLink> {
    // Works on a fresh copy, so one link's token or device id does not carry over into the next
    // link built from base.
    RouterLinkConfig config = base;
    config.deviceId = std::move(parameters.deviceId);
    config.accountId = std::move(parameters.accountId);
    config.token = std::move(parameters.token);
    // buffer() is only a view into the URL, so the text is copied into a string the configuration
    // owns.
    config.routerWSURL = std::string(parameters.routerURL.buffer());
    config.capability = std::move(parameters.capability);
    config.telemetrySampler = std::move(parameters.telemetrySampler);
    return std::make_shared<RouterProviderLink>(RouterLink::create(executor, std::move(config)));
  };
}

asio::awaitable<void> RouterProviderLink::setCallbacks(ProviderLinkCallbacks callbacks) {
  RouterLink::Callbacks routed;
  routed.onTaskAssigned = [f = callbacks.onTaskAssigned](const TaskAssignment& assignment,
                                                         const exec::TaskContext& context) {
    return f(assignment, context);
  };
  routed.onTaskAcknowledged = [f = callbacks.onTaskAcknowledged](const TaskAssignment& assignment,
                                                                 const ProviderHandoffTiming::Accepted& timing) {
    f(assignment, timing);
  };
  routed.onTaskCancelled = [f = callbacks.onTaskCancelled](const std::string& taskId,
                                                           std::optional<std::int64_t> generation) {
    return f(taskId, generation);
  };
  // Wrapped without a test for an empty handler, so the engine has to supply this one: calling an
  // empty std::function throws std::bad_function_call.
  routed.onConnectionChanged = [f = callbacks.onConnectionChanged](bool connected,
                                                                   const std::optional<std::string>& message) {
    f(connected, message);
  };
  // Left unset when the engine gave no handler. A lambda around an empty std::function would look
  // installed to the link and throw when called.
  if (callbacks.onReconnectScheduled) {
    routed.onReconnectScheduled = [f = callbacks.onReconnectScheduled](const std::optional<std::string>& cause,
                                                                       exec::WallTime at) { f(cause, at); };
  }
  routed.onNotificationReceived = [f = callbacks.onNotificationReceived](const std::string& title,
                                                                         const std::string& body) { f(title, body); };
  routed.onAuthenticationRequired = [f = callbacks.onAuthenticationRequired](const std::string& message) {
    f(message);
  };
  routed.onPrefetchRequested = [f = callbacks.onPrefetchRequested](const std::string& modelId) { f(modelId); };
  // Handed over in one call after all the wrappers are in place. Each wrapper owns a copy of its
  // handler, so none refers to callbacks once this coroutine has ended.
  co_await link_->setCallbacks(std::move(routed));
}

// Here and below, arguments are taken by value so that they live in the coroutine frame while the
// link's call is suspended; the move then spares a second copy.
asio::awaitable<void> RouterProviderLink::updateAvailability(AvailabilitySnapshot availability) {
  co_await link_->updateAvailability(std::move(availability));
}
asio::awaitable<void> RouterProviderLink::updateCapability(CapabilityProfile capability) {
  co_await link_->updateCapability(std::move(capability));
}
asio::awaitable<void> RouterProviderLink::updateToken(std::string token) { co_await link_->updateToken(std::move(token)); }
// Completes only when the link's own connect does, so the caller waits here for as long as the
// link runs.
asio::awaitable<void> RouterProviderLink::connect() { co_await link_->connect(); }
asio::awaitable<void> RouterProviderLink::stop(bool clearPending) { co_await link_->stop(clearPending); }
asio::awaitable<void> RouterProviderLink::reportStarted(TaskAssignment assignment) {
  co_await link_->reportStarted(std::move(assignment));
}
asio::awaitable<void> RouterProviderLink::reportProgress(RunnerProgress progress, TaskAssignment assignment) {
  co_await link_->reportProgress(std::move(progress), std::move(assignment));
}
// Type, payload and assignment travel together, and an exception from the link reaches the caller
// through co_await.
asio::awaitable<void> RouterProviderLink::persistTerminal(std::string type, json::Json payload,
                                                          TaskAssignment assignment) {
  co_await link_->persistTerminal(std::move(type), std::move(payload), std::move(assignment));
}

}  // namespace tolvane
