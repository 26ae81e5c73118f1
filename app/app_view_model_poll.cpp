// The poll loop: every 2 s it copies the engine's state into the published
// state, derives the status shown to the owner, notes status transitions and
// moves finished jobs into the history.
#include "app/app_view_model.h"
#include "app/notification_manager.h"
#include "app/workload_labels.h"
#include "platform/exec/sleep.h"

namespace tolvane {

asio::awaitable<void> AppViewModel::pollLoop(std::weak_ptr<AppViewModel> weak, std::shared_ptr<exec::Clock> clock,
                                             std::string token, exec::CancelToken cancel) {
  while (!cancel.isCancelled()) {
    std::optional<std::string> next;
    {
      auto self = weak.lock();
      if (!self) co_return;
      next = co_await self->pollTick(token, cancel);
    }
    if (!next) co_return;
    token = std::move(*next);
    // A cancelled sleep ends early; the check at the top then ends the loop.
    co_await exec::sleep(*clock, kPollInterval, cancel);
  }
}

asio::awaitable<std::optional<std::string>> AppViewModel::pollTick(std::string token, exec::CancelToken cancel) {
  // After every wait the tick makes sure it still speaks for the current
  // session: a sign-out (or a newer connect) during a wait must not see the
  // old engine state published again.
  if (tickIsStale(token, cancel) || !env_.engine) co_return std::nullopt;

  ProviderEngineState engine = co_await env_.engine->state();
  if (tickIsStale(token, cancel)) co_return std::nullopt;
  std::vector<JobRecord> drained = co_await env_.engine->takePendingJobs();
  if (tickIsStale(token, cancel)) {
    keepDrainedJobs(drained);
    co_return std::nullopt;
  }

  state_.capability = engine.capability;
  state_.telemetry = engine.telemetry;
  state_.activeTasks = engine.activeTasks;
  state_.statusError = engine.statusError;
  state_.offlineCause = engine.offlineCause;
  state_.nextAttemptAt = engine.nextAttemptAt;
  state_.availability = engine.availability;
  state_.isLegacyArch = engine.isLegacyArch;
  publish();

  if (engine.updatePolicy && (!state_.updatePolicy || !(*state_.updatePolicy == *engine.updatePolicy))) {
    co_await acceptUpdatePolicy(*engine.updatePolicy);
    if (tickIsStale(token, cancel)) {
      keepDrainedJobs(drained);
      co_return std::nullopt;
    }
  }

  if (engine.authFailed) {
    keepDrainedJobs(drained);
    co_return co_await recoverFromAuthFailure(std::move(engine), std::move(token), cancel);
  }

  if (engine.telemetry) telemetryHistory_.record(*engine.telemetry);
  if (env_.energyTick) {
    std::optional<std::string> chip;
    if (engine.capability) chip = engine.capability->chip;
    env_.energyTick(engine.activeTasks.size(), chip, clock_->wallNow());
  }

  std::optional<bool> assertPause;
  if (manuallyPaused_) {
    state_.connectionStatus = ConnectionStatus::paused;
    state_.pauseReason = kPausedByYou;
    assertPause = true;
  } else if (engine.status == ConnectionStatus::connected || engine.status == ConnectionStatus::paused) {
    RunConditionVerdict verdict = env_.runConditionGate(state_.routineConfig, engine.telemetry);
    if (verdict.allowed) {
      state_.connectionStatus = ConnectionStatus::connected;
      state_.pauseReason.reset();
      assertPause = false;
    } else {
      // Only what the owner sees: the engine applies the same settings itself.
      state_.connectionStatus = ConnectionStatus::paused;
      state_.pauseReason = verdict.reason;
    }
  } else {
    state_.connectionStatus = engine.status;
  }
  publish();
  if (assertPause) {
    co_await env_.engine->setManualPaused(*assertPause);
    if (tickIsStale(token, cancel)) {
      keepDrainedJobs(drained);
      co_return std::nullopt;
    }
  }

  co_await noteStatusTransitions();
  keepDrainedJobs(drained);
  co_return token;
}

asio::awaitable<std::optional<std::string>> AppViewModel::recoverFromAuthFailure(ProviderEngineState engine,
                                                                                 std::string token,
                                                                                 exec::CancelToken cancel) {
  std::string message = engine.statusError && !engine.statusError->empty() ? *engine.statusError : kSessionExpired;
  bool mayRefresh = !engine.deviceRemoved && recoveredToken_ != token && state_.session.has_value();
  if (mayRefresh) {
    // The token may just have expired: one refresh before giving up the sign-in.
    bool renewed = co_await refreshSessionNow(cancel, /*signOutOn401=*/false);
    if (cancel.isCancelled() || !state_.session) co_return std::nullopt;
    if (renewed) {
      std::string fresh = state_.session->token;
      recoveredToken_ = fresh;
      std::int64_t revision = ++connectionRevision_;
      co_await env_.engine->start(fresh, state_.session->userId, revision);
      if (cancel.isCancelled() || !sessionStill(fresh)) co_return std::nullopt;
      co_return fresh;
    }
    if (!sessionStill(token)) co_return std::nullopt;
  }
  // A removed device leaves this account's results behind for good; an
  // expired sign-in keeps them for the next sign-in of the same account.
  Task signedOut = clearLocalSession(message, /*purgeTerminals=*/engine.deviceRemoved);
  co_await signedOut.value();
  showMainWindow();
  co_return std::nullopt;
}

asio::awaitable<void> AppViewModel::noteStatusTransitions() {
  const ConnectionStatus status = state_.connectionStatus;
  const bool notify = state_.routineConfig.enableNotifications && env_.notifications;
  if (status == lastConnectionStatus_) {
    if (status == ConnectionStatus::paused && state_.pauseReason && state_.pauseReason != lastPauseReason_) {
      activityLog_.log(ActivityLog::Kind::paused, "Paused: " + *state_.pauseReason);
    }
    // An app that never came online was disconnected from its first tick
    // without a change to see: its offline clock starts here, once.
    if (status == ConnectionStatus::disconnected && !lastDisconnectAt_) {
      activityLog_.disconnected(state_.statusError);
      lastDisconnectAt_ = clock_->wallNow();
    }
  } else {
    switch (status) {
      case ConnectionStatus::connected: {
        activityLog_.log(ActivityLog::Kind::connected, "Connected to the network");
        lastDisconnectAt_.reset();
        std::weak_ptr<AppViewModel> weak = weak_from_this();
        asio::co_spawn(
            strand(),
            [](std::weak_ptr<AppViewModel> weak) -> asio::awaitable<void> {
              auto self = weak.lock();
              if (self) co_await self->refreshUpdatePolicyOnce(std::nullopt);
            }(weak),
            asio::detached);
        break;
      }
      case ConnectionStatus::paused:
        if (state_.pauseReason) {
          activityLog_.log(ActivityLog::Kind::paused, "Paused: " + *state_.pauseReason);
          if (notify) env_.notifications->post(NotificationManager::Alert::paused, "Paused", *state_.pauseReason);
        }
        break;
      case ConnectionStatus::disconnected:
        activityLog_.disconnected(state_.statusError);
        if (!lastDisconnectAt_) lastDisconnectAt_ = clock_->wallNow();
        break;
      case ConnectionStatus::enrolling:
      case ConnectionStatus::reconnecting: break;
    }
  }
  if (status == ConnectionStatus::disconnected && lastDisconnectAt_ && notify &&
      clock_->wallNow() - *lastDisconnectAt_ > kOfflineReminder) {
    env_.notifications->post(NotificationManager::Alert::offline, "Tolvane is offline",
                             "Your computer is not available for work right now. Open the app to see why.");
    lastDisconnectAt_ = clock_->wallNow();
  }
  lastConnectionStatus_ = status;
  lastPauseReason_ = state_.pauseReason;
  publish();
  co_return;
}

bool AppViewModel::tickIsStale(const std::string& token, const exec::CancelToken& cancel) const {
  return cancel.isCancelled() || !sessionStill(token);
}

void AppViewModel::keepDrainedJobs(std::vector<JobRecord>& drained) {
  // Jobs taken from the engine are the owner's history whatever happens next.
  for (const auto& record : drained) appendJob(record);
  drained.clear();
}

void AppViewModel::appendJob(const JobRecord& record) {
  state_.jobHistory.insert(state_.jobHistory.begin(), record);
  if (state_.jobHistory.size() > kMaxHistoryInMemory) state_.jobHistory.resize(kMaxHistoryInMemory);
  if (record.status == JobRecord::JobStatus::failed) {
    std::string reason =
        record.failureReason && !record.failureReason->empty() ? *record.failureReason : "Unknown error";
    activityLog_.log(ActivityLog::Kind::failed,
                     WorkloadLabels::verb(record.type) + " \u2014 failed: " + present(reason));
  } else {
    activityLog_.taskCompleted(record.type, record.durationSeconds, record.unpaid == true);
    scheduleEarningsRefresh();
  }
  persistJobHistory();
}

}  // namespace tolvane
