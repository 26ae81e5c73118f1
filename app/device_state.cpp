// The engine's lives: start, stop, the status read, the link's callbacks and
// the telemetry tick, and the reactions to the link and the owner (connection
// changes, sign-in loss, token, run settings, update policy, pause).
#include "app/device_state.h"

#include <algorithm>

#include <exception>
#include <stdexcept>
#include <utility>

#include "app/Networking/outbound_network_policy.h"
#include "app/api_error.h"
#include "app/bundle_identity.h"
#include "app/device_state_errors.h"
#include "app/Capability/live_telemetry_sampler.h"
#include "app/Capability/router_link_timing.h"
#include "platform/exec/sleep.h"

namespace tolvane {
namespace {

using Weak = std::weak_ptr<DeviceState>;

// The link's callbacks hold the engine weakly; each forwards to a free
// coroutine so nothing the coroutine uses lives in the callback object.
asio::awaitable<void> forwardCancelled(Weak weak, std::int64_t generation, std::string taskId,
                                       std::optional<std::int64_t> deliveryGeneration) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->taskCancelled(std::move(taskId), generation, deliveryGeneration);
}

template <class Call>
void detachedOnEngine(const Weak& weak, Call call) {
  auto self = weak.lock();
  if (!self) return;
  auto run = [](std::shared_ptr<DeviceState> self, Call call) -> asio::awaitable<void> { co_await call(*self); };
  asio::co_spawn(self->strand(), run(self, std::move(call)), asio::detached);
}

// The engine's admission of one delivery in the link's hands: the
// acknowledgement starts the task when this delivery owns it, the withdrawal
// undoes only what this delivery holds.
class EngineAdmission final : public TaskAdmission {
 public:
  EngineAdmission(Weak engine, std::int64_t lifecycle, std::string taskId, DeliveryHandoff::Claim claim)
      : engine_(std::move(engine)), lifecycle_(lifecycle), taskId_(std::move(taskId)), claim_(std::move(claim)) {}

  void acknowledged(ProviderHandoffTiming::Accepted timing) override {
    detachedOnEngine(engine_, [id = taskId_, claim = claim_, timing = std::move(timing), g = lifecycle_](
                                  DeviceState& self) { return self.deliveryAcknowledged(id, claim, timing, g); });
  }
  asio::awaitable<bool> withdraw() override {
    auto self = engine_.lock();
    if (!self) co_return false;
    const bool withdrawn = co_await self->deliveryWithdrawn(taskId_, claim_);
    co_return withdrawn;
  }

 private:
  const Weak engine_;
  const std::int64_t lifecycle_;
  const std::string taskId_;
  const DeliveryHandoff::Claim claim_;
};

asio::awaitable<std::shared_ptr<TaskAdmission>> forwardOffer(Weak weak, std::int64_t generation,
                                                             TaskAssignment assignment, exec::TaskContext context,
                                                             std::shared_ptr<TaskReporter> reporter) {
  auto self = weak.lock();
  if (!self) co_return nullptr;
  std::string id = assignment.id;
  auto claim = co_await self->taskOffered(std::move(assignment), generation, std::move(context), std::move(reporter));
  if (!claim) co_return nullptr;
  co_return std::make_shared<EngineAdmission>(weak, generation, std::move(id), std::move(*claim));
}

}  // namespace

std::string_view DeviceState::rawValue(DeviceStatus status) noexcept {
  switch (status) {
    case DeviceStatus::disconnected: return "disconnected";
    case DeviceStatus::enrolling: return "enrolling";
    case DeviceStatus::reconnecting: return "reconnecting";
    case DeviceStatus::connected: return "connected";
    case DeviceStatus::paused: return "paused";
  }
  return "disconnected";
}

DeviceState::DeviceState(asio::any_io_executor executor, DeviceStateEnvironment environment)
    : exec::Actor(executor),
      env_(std::move(environment)),
      runnerCancellation_(std::make_shared<TaskCancellationRegistry>(executor)),
      log_(kAppBundleIdentifier, "ProviderEngine"),
      catalogLog_(kAppBundleIdentifier, "ServedCatalog"),
      sealedKeyLog_(kAppBundleIdentifier, "SealedExecutorKey"),
      scratchLog_(kAppBundleIdentifier, "scratch"),
      availability_(AvailabilitySnapshot::initial(env_.clock->wallNow())),
      advertisedLaneGeneration_(env_.laneGeneration ? env_.laneGeneration() : 0) {}

std::shared_ptr<DeviceState> DeviceState::create(asio::any_io_executor executor, DeviceStateEnvironment environment) {
  if (!environment.clock) throw std::invalid_argument("DeviceState: a clock is required");
  if (!environment.prober) throw std::invalid_argument("DeviceState: a capability prober is required");
  return std::make_shared<DeviceState>(std::move(executor), std::move(environment));
}

// ---- Public entry points: each runs its body on the strand.

asio::awaitable<void> DeviceState::start(std::string token, std::string accountId, std::int64_t revision,
                                         ProviderControlPlane controlPlane, exec::CancelToken cancel, StartMode mode) {
  co_await isolated(startOnStrand(mode, std::move(token), std::move(accountId), revision, std::move(controlPlane),
                                  std::move(cancel)));
}

asio::awaitable<void> DeviceState::disconnect(bool clearPendingTerminals, std::optional<std::int64_t> revision) {
  co_await isolated(disconnectOnStrand(clearPendingTerminals, revision));
}

DeviceState::TaskRecord* DeviceState::findTask(const std::string& id) {
  const auto found = tasks_.find(id);
  return found == tasks_.end() ? nullptr : &found->second;
}

void DeviceState::settle(const std::string& id) {
  const auto found = tasks_.find(id);
  if (found == tasks_.end()) return;
  TaskRecord& record = found->second;
  // The handoff of a task that ran, or was admitted and is gone, ends with it;
  // one still admitting or withdrawing is ended by its own delivery.
  if (record.handoff && !record.busy() &&
      (record.handoff->stage() == DeliveryHandoff::Stage::admitted ||
       record.handoff->stage() == DeliveryHandoff::Stage::dispatched))
    record.handoff.reset();
  if (record.empty()) tasks_.erase(found);
}

bool DeviceState::hasActiveTask() const {
  return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& entry) { return entry.second.assignment.has_value(); });
}

std::size_t DeviceState::activeTaskCount() const {
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& entry) { return entry.second.assignment.has_value(); }));
}

std::vector<std::string> DeviceState::activeTaskIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, record] : tasks_) {
    if (record.assignment) ids.push_back(id);
  }
  return ids;
}

DeviceState::TaskRecord* DeviceState::activeDelivery(const std::string& id, std::int64_t generation) {
  TaskRecord* record = findTask(id);
  if (!record || !record->assignment || record->assignment->effectiveDeliveryGeneration() != generation) return nullptr;
  return record;
}

void DeviceState::startFileVaultProbe(TaskRecord& record) {
  if (record.fileVaultProbe) record.fileVaultProbe->cancel();
  auto fileVault = env_.fileVault;
  record.fileVaultProbe =
      exec::SharedTask<FileVaultState>::spawn(strand(), [fileVault](exec::CancelToken) -> asio::awaitable<FileVaultState> {
        co_return fileVault ? fileVault(true) : FileVaultState::unknown;
      });
}

asio::awaitable<DeviceState::Status> DeviceState::status() {
  auto body = [](DeviceState* self) -> asio::awaitable<Status> {
    Status s;
    s.capability = self->capability_;
    s.telemetry = self->telemetry_;
    for (const auto& [id, record] : self->tasks_) {
      if (record.assignment) s.activeTasks.push_back(*record.assignment);
    }
    s.status = self->status_;
    s.statusError = self->statusError_;
    s.availability = self->availability_;
    s.authFailed = self->authFailed_;
    s.updatePolicy = self->updatePolicy_;
    s.isLegacyArch = self->isLegacyArch_;
    s.deviceId = self->deviceId_;
    s.lifecycleGeneration = self->lifecycleGeneration_;
    s.keepAwakeHeld = self->keepAwakeHeld_;
    s.stagedTaskId = self->stagedTaskId_;
    s.stagedStartWaiting = self->stagedStart_.has_value();
    s.dispatchCount = static_cast<std::size_t>(std::count_if(
        self->tasks_.begin(), self->tasks_.end(), [](const auto& entry) { return entry.second.dispatch.has_value(); }));
    s.pendingReservations = self->admissionGate_.pending().size();
    s.sealedEnabledWorkloads = self->sealedEnabledWorkloads_;
    if (s.status != DeviceStatus::connected) {
      s.offlineCause = self->offlineCause_;
      s.nextAttemptAt = self->nextAttemptAt_;
    }
    co_return s;
  };
  co_return co_await isolated(body(this));
}

asio::awaitable<std::vector<JobRecord>> DeviceState::drainPendingJobs() {
  auto body = [](DeviceState* self) -> asio::awaitable<std::vector<JobRecord>> {
    std::vector<JobRecord> jobs;
    jobs.swap(self->pendingJobs_);
    co_return jobs;
  };
  co_return co_await isolated(body(this));
}

asio::awaitable<void> DeviceState::heartbeatConnectionChanged(bool connected, std::optional<std::string> error,
                                                              std::int64_t generation) {
  co_await isolated(connectionChangedOnStrand(connected, std::move(error), generation));
}

asio::awaitable<void> DeviceState::reconnectScheduled(std::optional<std::string> cause, exec::WallTime at,
                                                      std::int64_t generation) {
  auto body = [](DeviceState* self, std::optional<std::string> cause, exec::WallTime at,
                 std::int64_t generation) -> asio::awaitable<void> {
    if (generation != self->lifecycleGeneration_) co_return;
    self->offlineCause_ = std::move(cause);
    self->nextAttemptAt_ = at;
    co_return;
  };
  co_await isolated(body(this, std::move(cause), at, generation));
}

asio::awaitable<void> DeviceState::requireSignIn(std::string message, std::int64_t generation) {
  co_await isolated(requireSignInOnStrand(std::move(message), generation));
}

// ---- Start.

asio::awaitable<void> DeviceState::startOnStrand(StartMode mode, std::string token, std::string accountId,
                                                 std::int64_t revision,
                                                 ProviderControlPlane controlPlane, exec::CancelToken cancel) {
  if (cancel.isCancelled()) co_return;
  if (revision < connectionRevision_) co_return;
  connectionRevision_ = revision;
  const std::int64_t g = ++lifecycleGeneration_;
  auto current = [this, g, &cancel] { return lifecycleGeneration_ == g && !cancel.isCancelled(); };

  // Stops run one after another: the old link stops after any earlier stop.
  std::shared_ptr<ProviderLink> oldLink = std::move(heartbeat_);
  heartbeat_.reset();
  auto previousStop = heartbeatStopTask_;
  auto stopWork = [previousStop, oldLink](exec::CancelToken) -> asio::awaitable<bool> {
    if (previousStop) co_await previousStop->value();
    if (oldLink) co_await oldLink->stop(false);
    co_return true;
  };
  auto stopTask = exec::SharedTask<bool>::spawn(strand(), stopWork);
  heartbeatStopTask_ = stopTask;
  co_await stopTask.value();
  if (!current()) co_return;

  heartbeatStopTask_.reset();
  statusError_.reset();
  authFailed_ = false;
  manuallyPaused_ = false;
  startToken_ = token;
  startMode_ = mode;
  co_await enrolOnStrand(g, std::move(accountId), std::move(controlPlane), std::move(cancel), 0);
}

bool DeviceState::enrolmentMayBeRetried(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const APIError& e) {
    // The owner has to act (sign in, update, leave a restricted network):
    // asking again changes nothing. A busy or failing server may recover.
    if (e.kind() != APIError::Kind::httpError) return false;
    return e.status() >= 500 || e.status() == 408 || e.status() == 429;
  } catch (...) {
    // No answer at all: the coordinator or the network is down.
    return true;
  }
}

void DeviceState::scheduleEnrolmentRetry(std::int64_t g, std::string accountId, ProviderControlPlane controlPlane,
                                         exec::CancelToken cancel, int attempt) {
  ReconnectBackoff backoff{RouterLinkTiming{}};
  std::chrono::nanoseconds delay = backoff.take();
  for (int i = 0; i < attempt; ++i) delay = backoff.take();
  log_.notice("enrolment failed ({}); trying again in {} ms", statusError_.value_or("unknown error"),
              std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  offlineCause_ = statusError_;
  nextAttemptAt_ = env_.clock->wallNow() + std::chrono::duration_cast<exec::Duration>(delay);
  auto retry = [](std::shared_ptr<DeviceState> self, std::int64_t g, std::string accountId,
                  ProviderControlPlane controlPlane, exec::CancelToken cancel, int attempt,
                  std::chrono::nanoseconds delay) -> asio::awaitable<void> {
    co_await exec::sleep(*self->env_.clock, delay, cancel);
    // A stop, a newer start or a cancelled start ends the retries.
    if (self->lifecycleGeneration_ != g || cancel.isCancelled()) co_return;
    co_await self->enrolOnStrand(g, std::move(accountId), std::move(controlPlane), std::move(cancel), attempt);
  };
  spawnOnStrand(retry(shared_from_this(), g, std::move(accountId), std::move(controlPlane), std::move(cancel),
                      attempt + 1, delay));
}

asio::awaitable<void> DeviceState::enrolOnStrand(std::int64_t g, std::string accountId,
                                                 ProviderControlPlane controlPlane, exec::CancelToken cancel,
                                                 int attempt) {
  auto current = [this, g, &cancel] { return lifecycleGeneration_ == g && !cancel.isCancelled(); };
  // The token as it is now: a refresh during the retries replaced it.
  const std::string token = startToken_;
  // A retry keeps showing the reason of the last failure until it succeeds.
  if (attempt == 0) status_ = DeviceStatus::enrolling;
  co_await refreshOnStrand();

  observeModelCacheChanges();
  co_await refreshCatalogOnStrand();
  startServedCatalogRefresh();

  CapabilityProfile built = co_await buildCapability(false);
  if (!current()) co_return;
  capability_ = built;

  std::optional<EnrollResponse> answer;
  std::exception_ptr failure;
  try {
    answer = co_await controlPlane.enroll(token, built);
  } catch (...) {
    failure = std::current_exception();
  }

  // Enrolment or link creation failed: the status says why.
  auto failStart = [this](std::exception_ptr error) {
    status_ = DeviceStatus::disconnected;
    statusError_ = device_state_detail::describeError(error);
    try {
      std::rethrow_exception(error);
    } catch (const APIError& e) {
      if (e.kind() == APIError::Kind::httpError && e.status() == 401) {
        authFailed_ = true;
        statusError_ = kStatusSessionExpired;
      } else if (e.kind() == APIError::Kind::deviceRemoved) {
        authFailed_ = true;
        statusError_ = kStatusDeviceRemoved;
      } else if (e.kind() == APIError::Kind::appleSiliconRequired) {
        if (env_.setHasEnrolled) env_.setHasEnrolled(false);
        isLegacyArch_ = false;
      }
    } catch (...) {
    }
  };
  if (failure) {
    if (!current()) co_return;
    failStart(failure);
    co_await refreshOnStrand();
    // The same patience as after a dropped link, from the very first start.
    if (enrolmentMayBeRetried(failure)) {
      scheduleEnrolmentRetry(g, std::move(accountId), std::move(controlPlane), std::move(cancel), attempt);
    }
    co_return;
  }

  if (!current()) co_return;
  deviceId_ = answer->deviceId;
  sealedKeyProofToken_ = token;
  co_await registerSealedExecutorKeyIfAvailable(token, answer->deviceId, controlPlane);

  if (!current()) co_return;
  startSealedExecutorKeyProofRefresh(controlPlane);
  if (answer->updatePolicy) {
    updatePolicy_ = answer->updatePolicy;
    co_await refreshOnStrand();
    if (!current()) co_return;
  }

  if (env_.setHasEnrolled) env_.setHasEnrolled(true);
  isLegacyArch_ = answer->isLegacyArch();
  if (env_.noteEnrollmentState) env_.noteEnrollmentState(answer->enrollmentState);

  if (!current()) co_return;
  if (startMode_ == StartMode::enrolOnly) {
    status_ = DeviceStatus::disconnected;
    co_await refreshOnStrand();
    co_return;
  }
  boost::urls::url routerURL;
  try {
    routerURL = OutboundNetworkPolicy::validateControlPlane(answer->wsURL, true);
  } catch (const std::exception&) {
    status_ = DeviceStatus::disconnected;
    statusError_ = kStatusInvalidRouterURL;
    co_return;
  }

  std::shared_ptr<ProviderLink> link;
  try {
    link = env_.makeLink(ProviderLinkParameters{answer->deviceId, accountId, token, routerURL,
                                                capability_ ? *capability_ : built, env_.telemetrySampler});
    if (!link) throw std::runtime_error("The coordinator link could not be created.");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!current()) co_return;
    failStart(failure);
    co_await refreshOnStrand();
    co_return;
  }

  ProviderLinkCallbacks callbacks;
  installLinkCallbacks(callbacks, g);
  co_await link->setCallbacks(std::move(callbacks));

  if (!current()) co_return;  // the new link is dropped unused
  heartbeat_ = link;
  co_await link->updateAvailability(availability_);

  if (!current()) co_return;
  if (telemetryTask_) telemetryTask_->cancel();
  startTelemetryTick();
  if (heartbeatTask_) heartbeatTask_->cancel();
  heartbeatTask_ = exec::CancelToken();
  auto runLink = [](std::shared_ptr<ProviderLink> link) -> asio::awaitable<void> { co_await link->connect(); };
  asio::co_spawn(strand(), runLink(link), asio::detached);
}

void DeviceState::installLinkCallbacks(ProviderLinkCallbacks& callbacks, std::int64_t g) {
  const Weak weak = weak_from_this();
  callbacks.offerTask = [weak, g](TaskAssignment assignment, exec::TaskContext context,
                                  std::shared_ptr<TaskReporter> reporter) {
    return forwardOffer(weak, g, std::move(assignment), std::move(context), std::move(reporter));
  };
  callbacks.onTaskCancelled = [weak, g](std::string taskId) {
    return forwardCancelled(weak, g, std::move(taskId), std::nullopt);
  };
  callbacks.onConnectionChanged = [weak, g](bool connected, std::optional<std::string> error) {
    detachedOnEngine(weak, [connected, error = std::move(error), g](DeviceState& self) {
      return self.heartbeatConnectionChanged(connected, error, g);
    });
  };
  callbacks.onReconnectScheduled = [weak, g](std::optional<std::string> cause, exec::WallTime at) {
    detachedOnEngine(weak, [cause = std::move(cause), at, g](DeviceState& self) {
      return self.reconnectScheduled(cause, at, g);
    });
  };
  callbacks.onNotificationReceived = [weak](std::string title, std::string body) {
    detachedOnEngine(weak, [title = std::move(title), body = std::move(body)](DeviceState& self) {
      return self.notificationReceived(title, body);
    });
  };
  callbacks.onAuthenticationRequired = [weak, g](std::string message) {
    detachedOnEngine(weak, [message = std::move(message), g](DeviceState& self) {
      return self.requireSignIn(message, g);
    });
  };
  callbacks.onPrefetchRequested = [weak](std::string modelId) {
    auto self = weak.lock();
    if (!self) return;
    auto run = [](std::shared_ptr<DeviceState> self, std::string modelId) -> asio::awaitable<void> {
      auto body = [](DeviceState* self, std::string modelId) -> asio::awaitable<void> {
        const bool idle =
            !self->hasActiveTask() && self->availability_.state == AvailabilityState::ready;
        if (self->env_.prefetch) self->env_.prefetch(modelId, idle);
        co_return;
      };
      co_await self->isolated(body(self.get(), std::move(modelId)));
    };
    asio::co_spawn(self->strand(), run(self, std::move(modelId)), asio::detached);
  };
}

void DeviceState::startTelemetryTick() {
  exec::CancelToken token;
  telemetryTask_ = token;
  // The tick holds the engine until it is cancelled.
  auto tick = [](std::shared_ptr<DeviceState> self, exec::CancelToken token) -> asio::awaitable<void> {
    while (!token.isCancelled()) {
      LiveTelemetry sample = self->env_.telemetrySampler->sample();
      self->telemetry_ = sample;
      co_await self->refreshOnStrand();
      co_await self->republishIfLaneChanged();
      co_await self->reapOnStrand(false);
      co_await exec::sleep(*self->env_.clock, std::chrono::seconds(2), token);
    }
  };
  spawnOnStrand(tick(shared_from_this(), token));
}

asio::awaitable<void> DeviceState::republishIfLaneChanged() {
  if (!env_.laneGeneration) co_return;
  const std::int64_t generation = env_.laneGeneration();
  if (generation == advertisedLaneGeneration_) co_return;
  advertisedLaneGeneration_ = generation;
  co_await republishOnStrand();
}

// ---- Stop.

asio::awaitable<void> DeviceState::disconnectOnStrand(bool clearPendingTerminals,
                                                      std::optional<std::int64_t> revision) {
  if (revision) {
    if (*revision < connectionRevision_) co_return;
    connectionRevision_ = *revision;
  }
  const std::int64_t g = ++lifecycleGeneration_;
  offlineCause_.reset();
  nextAttemptAt_.reset();

  while (!admissionGate_.pending().empty()) admissionGate_.end(admissionGate_.pending().front());
  stagedTaskId_.reset();
  stagedStart_.reset();

  std::shared_ptr<ProviderLink> oldLink = std::move(heartbeat_);
  heartbeat_.reset();
  // Every record goes: running dispatches are told to stop (their ends find
  // no record and give back only what they took), probes are cancelled.
  std::vector<std::string> dispatchedIds;
  for (auto& [id, record] : tasks_) {
    if (record.dispatch) {
      dispatchedIds.push_back(id);
      record.dispatch->cancel();
    }
    if (record.fileVaultProbe) record.fileVaultProbe->cancel();
    if (record.handoff) record.handoff->admission().cancel();
  }
  tasks_.clear();

  for (auto* task : {&heartbeatTask_, &telemetryTask_, &sealedKeyProofRefreshTask_}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  sealedKeyProofToken_.reset();

  status_ = DeviceStatus::disconnected;
  statusError_.reset();
  authFailed_ = false;
  manuallyPaused_ = false;
  capability_.reset();
  pendingJobs_.clear();

  auto previousStop = heartbeatStopTask_;
  auto stopWork = [previousStop, oldLink, clearPendingTerminals](exec::CancelToken) -> asio::awaitable<bool> {
    if (previousStop) co_await previousStop->value();
    if (oldLink) co_await oldLink->stop(clearPendingTerminals);
    co_return true;
  };
  auto stopTask = exec::SharedTask<bool>::spawn(strand(), stopWork);
  heartbeatStopTask_ = stopTask;
  co_await stopTask.value();
  if (lifecycleGeneration_ != g) co_return;

  heartbeatStopTask_.reset();
  for (const auto& id : dispatchedIds) {
    co_await runnerCancellation_->cancel(id);
    if (lifecycleGeneration_ != g) co_return;
  }

  if (env_.keepAwakeReleaseAll) env_.keepAwakeReleaseAll();
  if (lifecycleGeneration_ != g) co_return;
  keepAwakeHeld_ = false;
  co_await refreshOnStrand();
}

// ---- Link events and owner settings.

asio::awaitable<void> DeviceState::connectionChangedOnStrand(bool connected, std::optional<std::string> error,
                                                             std::int64_t generation) {
  if (authFailed_ || generation != lifecycleGeneration_) co_return;
  if (connected) {
    if (status_ == DeviceStatus::enrolling || status_ == DeviceStatus::reconnecting ||
        status_ == DeviceStatus::disconnected) {
      status_ = DeviceStatus::connected;
    }
    statusError_.reset();
    offlineCause_.reset();
    nextAttemptAt_.reset();
  } else {
    if (status_ == DeviceStatus::enrolling || status_ == DeviceStatus::connected || status_ == DeviceStatus::paused) {
      status_ = DeviceStatus::reconnecting;
    }
    statusError_ = std::move(error);
  }
  co_await refreshOnStrand();
}

asio::awaitable<void> DeviceState::requireSignInOnStrand(std::string message, std::int64_t generation) {
  if (generation != lifecycleGeneration_) co_return;
  for (const auto& id : activeTaskIds()) {
    co_await withdrawTask(id);
    co_await refreshOnStrand();
    startStagedIfReady();
    if (lifecycleGeneration_ != generation) co_return;
  }
  co_await disconnectOnStrand(true, std::nullopt);
  if (lifecycleGeneration_ == generation + 1) {
    authFailed_ = true;
    statusError_ = std::move(message);
  }
}

asio::awaitable<void> DeviceState::updateToken(std::string token) {
  auto body = [](DeviceState* self, std::string token) -> asio::awaitable<void> {
    self->sealedKeyProofToken_ = token;
    self->startToken_ = token;
    if (auto link = self->heartbeat_) co_await link->updateToken(std::move(token));
  };
  co_await isolated(body(this, std::move(token)));
}

asio::awaitable<void> DeviceState::setPolicy(RoutineConfig policy) {
  auto body = [](DeviceState* self, RoutineConfig policy) -> asio::awaitable<void> {
    const bool modelsChanged = policy.disabledModelIDs != self->policy_.disabledModelIDs;
    self->policy_ = std::move(policy);
    co_await self->refreshOnStrand();
    if (modelsChanged && self->deviceId_) co_await self->republishOnStrand();
  };
  co_await isolated(body(this, std::move(policy)));
}

asio::awaitable<void> DeviceState::setUpdatePolicy(ProviderUpdatePolicy policy) {
  auto body = [](DeviceState* self, ProviderUpdatePolicy policy) -> asio::awaitable<void> {
    const bool required = policy.requiresUpdate();
    self->updatePolicy_ = std::move(policy);
    if (required) {
      while (!self->admissionGate_.pending().empty()) self->admissionGate_.end(self->admissionGate_.pending().front());
    }
    co_await self->refreshOnStrand();
  };
  co_await isolated(body(this, std::move(policy)));
}

asio::awaitable<void> DeviceState::setManualPaused(bool paused) {
  auto body = [](DeviceState* self, bool paused) -> asio::awaitable<void> {
    self->manuallyPaused_ = paused;
    if (paused) {
      while (!self->admissionGate_.pending().empty()) self->admissionGate_.end(self->admissionGate_.pending().front());
      if (self->status_ == DeviceStatus::connected) self->status_ = DeviceStatus::paused;
    } else if (self->status_ == DeviceStatus::paused) {
      self->status_ = DeviceStatus::connected;
    }
    co_await self->refreshOnStrand();
  };
  co_await isolated(body(this, paused));
}

}  // namespace tolvane
