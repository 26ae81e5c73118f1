// Start-up, stored settings and history, pause and the dashboard figures.
#include "app/app_view_model.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "app/Capability/terminal_outbox_storage.h"
#include "app/bundle_identity.h"
#include "app/keychain_store.h"
#include "app/update_manager.h"
#include "platform/defaults/defaults.h"
#include "platform/json/strict_json.h"
#include "platform/log/logger.h"

namespace tolvane {

namespace {

// Built on first use, so it does not depend on the order in which statics of different source
// files are initialised.
const log::Logger& viewModelLog() {
  static const log::Logger logger(kAppBundleIdentifier, "viewmodel");
  return logger;
}

exec::WallTime localStartOfDay(exec::WallTime time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time applies at midnight. On a changeover day the flag of
  // the given time can differ from midnight's, and keeping it would move the result by an hour.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

defaults::Bytes jsonBytes(const json::Json& value) {
  std::string text = json::dump(value);
  return defaults::Bytes(text.begin(), text.end());
}

// This class stores its JSON as bytes, so those are tried first; a value held as a string is
// accepted as well.
std::optional<std::string> storedText(const defaults::Defaults& store, std::string_view key) {
  if (auto data = store.data(key)) return std::string(data->begin(), data->end());
  return store.string(key);
}

}  // namespace

std::string_view toWire(ConnectionStatus status) noexcept {
  switch (status) {
    case ConnectionStatus::disconnected: return "disconnected";
    case ConnectionStatus::enrolling: return "enrolling";
    case ConnectionStatus::reconnecting: return "reconnecting";
    case ConnectionStatus::connected: return "connected";
    case ConnectionStatus::paused: return "paused";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new status is not handled.
  return "disconnected";
}

// The executor is read for the base class before the environment is moved. clock_ is declared
// ahead of the two histories that are built from it, and that order must stay.
AppViewModel::AppViewModel(AppViewModelEnvironment environment, std::shared_ptr<exec::Clock> clock)
    : exec::Actor(environment.executor),
      env_(std::move(environment)),
      clock_(std::move(clock)),
      telemetryHistory_(clock_),
      activityLog_(clock_) {
  // The day counts call startOfDay without testing it, so it must be set from here on.
  if (!env_.startOfDay) env_.startOfDay = localStartOfDay;
  if (!env_.purgeTerminalOutbox) {
    // Captures its own copy of the keychain store instead of the view model, so the hook does not
    // depend on this object's lifetime.
    env_.purgeTerminalOutbox = [keychain = env_.keychain](const std::string& accountId) {
      TerminalOutboxStorage::purgeAccount(accountId, keychain);
    };
  }
  if (!env_.runConditionGate) {
    env_.runConditionGate = [clock = clock_](const RoutineConfig& config, const std::optional<LiveTelemetry>& sample) {
      return RoutineManager::shouldAcceptWork(config, sample, *clock);
    };
  }
  // The stored settings are not read until startUp, so the idle-only mode is not consulted yet.
  state_.availability = offlineAvailability(std::nullopt, /*honourIdleOnly=*/false);
}

AppViewModel::~AppViewModel() {
  for (auto* slot : {&pollingTask_, &updatePolicyTask_, &reliabilityTask_, &sessionRefreshTask_, &earningsRefreshTask_}) {
    cancelTask(*slot);
  }
}

// Start-up is a separate step because weak_from_this, which spawnTask uses, yields nothing until a
// shared_ptr owns the object. Throws std::invalid_argument when the environment has no clock.
std::shared_ptr<AppViewModel> AppViewModel::create(AppViewModelEnvironment environment) {
  if (!environment.clock) throw std::invalid_argument("the view model needs a clock");
  auto clock = environment.clock;
  auto model = std::make_shared<AppViewModel>(std::move(environment), std::move(clock));
  model->startUp();
  return model;
}

// Settings and history are restored before the hooks and the engine are given them, and connect
// comes last so that it finds all of this in place.
void AppViewModel::startUp() {
  state_.session = env_.keychain.loadSession();

  if (env_.defaults) {
    auto& store = *env_.defaults;
    if (auto stored = storedText(store, RoutineConfig::kDefaultsKey)) {
      // Undecodable settings keep the defaults; the stored bytes stay until the next save.
      state_.routineConfig = RoutineConfig::restore(std::optional<std::string_view>(*stored));
    }
    std::int64_t version = store.integer(JobHistory::kSchemaVersionKey);
    if (version > 1) {
      if (auto stored = storedText(store, JobHistory::kDefaultsKey)) {
        try {
          json::Json rows = json::parse(*stored);
          auto restored = JobHistory::restore(version, &rows, now());
          // An empty result is accepted only if the stored list was itself empty. When stored rows
          // exist but none can be restored, nothing is written back here and their bytes stay as
          // they were.
          if (!restored.rows.empty() || (rows.is_array() && rows.empty())) {
            state_.jobHistory = std::move(restored.rows);
            // Writes the restored rows back under the current schema version. It also publishes,
            // so onChange can run before create has returned.
            persistJobHistory();
          }
        } catch (const json::JsonError&) {
          // An unreadable history is treated as absent.
        }
      }
    } else {
      // An older schema is discarded, never converted.
      try {
        // The version is raised only after the removal: if removing throws, the old version stays
        // and the next start tries again.
        store.remove(JobHistory::kDefaultsKey);
        store.set(JobHistory::kSchemaVersionKey, defaults::Value(JobHistory::kSchemaVersion));
      } catch (const std::exception& e) {
        viewModelLog().error("Could not reset the stored job history: {}", e.what());
      }
    }
  }

  if (env_.setLaunchAtLogin) env_.setLaunchAtLogin(state_.routineConfig.launchAtLogin);
  if (env_.engine) {
    // startUp is not a coroutine, so the policy is handed over without waiting, and a failure of
    // it is not reported here.
    asio::co_spawn(strand(), env_.engine->setPolicy(state_.routineConfig), asio::detached);
  }
  if (env_.setDisabledModelIDs) env_.setDisabledModelIDs(state_.routineConfig.disabledModelIDs);
  if (env_.updates && env_.engine) {
    // Holds the engine itself, not the view model, so the question can still be answered after the
    // view model is gone.
    env_.updates->isDeviceBusy = [engine = env_.engine]() { return engine->hasActiveTasks(); };
  }
  publish();
  if (state_.session) connect();
}

void AppViewModel::publish() {
  if (env_.onChange) env_.onChange();
}

Instant AppViewModel::now() const { return Instant::fromWallTime(clock_->wallNow()); }

AvailabilitySnapshot AppViewModel::offlineAvailability(const std::optional<std::string>& reason,
                                                       bool honourIdleOnly) const {
  std::string workMode = honourIdleOnly && state_.routineConfig.idleOnlyMode ? "idle_only" : "balanced";
  return AvailabilitySnapshot(AvailabilityState::sleepingOrUnreachable, reason.value_or(kNotConnected),
                              std::move(workMode), 0,
                              exec::UnixSeconds(std::chrono::duration<double>(now().unixSeconds())));
}

std::string AppViewModel::present(const std::string& failure) const {
  return env_.presentError ? env_.presentError(failure) : failure;
}

void AppViewModel::showMainWindow() {
  router_.page = AppRouter::Page::dashboard;
  if (env_.showMainWindow) env_.showMainWindow(AppRouter::Page::dashboard);
}

// Compares tokens, not accounts: after a refresh for the same account, work begun with the old
// token no longer matches.
bool AppViewModel::sessionStill(const std::string& token) const {
  return state_.session && state_.session->token == token;
}

// A body should lock the weak pointer anew after each wait. Holding a strong one across a wait
// would keep the view model alive and delay the destructor that cancels the loops.
AppViewModel::Task AppViewModel::spawnTask(
    std::function<asio::awaitable<bool>(std::weak_ptr<AppViewModel>, exec::CancelToken)> body) {
  std::weak_ptr<AppViewModel> weak = weak_from_this();
  return Task::spawn(strand(), [weak, body = std::move(body)](exec::CancelToken cancel) -> asio::awaitable<bool> {
    bool result = co_await body(weak, std::move(cancel));
    co_return result;
  });
}

// The old task is cancelled before its handle is overwritten, since the slot is what cancellation
// goes through. Passing none just stops it.
void AppViewModel::replaceTask(std::optional<Task>& slot, std::optional<Task> next) {
  cancelTask(slot);
  slot = std::move(next);
}

void AppViewModel::cancelTask(std::optional<Task>& slot) {
  if (slot) slot->cancel();
  slot.reset();
}

// While no policy is known, an update does not count as required.
bool AppViewModel::isUpdateRequired() const {
  return state_.updatePolicy && state_.updatePolicy->status == ProviderUpdateStatus::required;
}

// A paused or reconnecting provider still counts as earning while a job is running.
bool AppViewModel::isEarning() const {
  return state_.connectionStatus == ConnectionStatus::connected || !state_.activeTasks.empty();
}

void AppViewModel::persistJobHistory() {
  // One time serves both the expiry and the encoding, so the two cannot disagree about a row at
  // the limit. The views are updated before the write, and so do not wait on its success.
  Instant at = now();
  state_.jobHistory = JobHistory::withoutExpired(std::move(state_.jobHistory), at);
  publish();
  if (!env_.defaults) return;
  try {
    defaults::Bytes data = jsonBytes(JobHistory::encodeForStorage(state_.jobHistory, at));
    env_.defaults->set(JobHistory::kDefaultsKey, defaults::Value(std::move(data)));
    env_.defaults->set(JobHistory::kSchemaVersionKey, defaults::Value(JobHistory::kSchemaVersion));
  } catch (const std::exception& e) {
    // The previous stored history stays; nothing is shown to the owner.
    viewModelLog().error("Could not store the job history: {}", e.what());
  }
}

void AppViewModel::clearJobHistory() {
  state_.jobHistory.clear();
  publish();
  if (!env_.defaults) return;
  try {
    // The schema version stays, so the next start takes the restore path and finds no rows,
    // instead of resetting an old schema.
    env_.defaults->remove(JobHistory::kDefaultsKey);
  } catch (const std::exception& e) {
    viewModelLog().error("Could not remove the stored job history: {}", e.what());
  }
}

void AppViewModel::saveRoutineConfig(RoutineConfig config) {
  // Applied in memory first, so the new settings hold for this run even when storing them fails.
  state_.routineConfig = config;
  publish();
  if (env_.defaults) {
    try {
      env_.defaults->set(RoutineConfig::kDefaultsKey, defaults::Value(jsonBytes(config.toJson())));
    } catch (const std::exception& e) {
      viewModelLog().error("Could not store the run settings: {}", e.what());
    }
  }
  if (env_.engine) asio::co_spawn(strand(), env_.engine->setPolicy(config), asio::detached);
  if (env_.setDisabledModelIDs) env_.setDisabledModelIDs(config.disabledModelIDs);
}

void AppViewModel::togglePause() {
  // The direction follows the published status, not manuallyPaused_, so a pause with any other
  // cause is also answered with a resume. The status itself is not changed here.
  bool pause = state_.connectionStatus != ConnectionStatus::paused;
  manuallyPaused_ = pause;
  state_.pauseReason = pause ? std::optional<std::string>(kPausedByYou) : std::nullopt;
  publish();
  if (env_.engine) asio::co_spawn(strand(), env_.engine->setManualPaused(pause), asio::detached);
}

void AppViewModel::setShouldPromptEmailVerification(bool on) {
  state_.shouldPromptEmailVerification = on;
  publish();
}

void AppViewModel::declineAccountSwitch() {
  // This also drops the login response that the pending switch carries.
  state_.pendingAccountSwitch.reset();
  state_.statusError = kKeptAccount;
  publish();
}

std::string AppViewModel::jobsToday() const {
  // A dash means that the figure is not known, as opposed to a known "0".
  if (!state_.earnings || !state_.earnings->paidJobsToday) return "\u2014";
  return std::to_string(*state_.earnings->paidJobsToday);
}

std::size_t AppViewModel::unpaidJobsToday() const {
  return JobHistory::unpaidJobsToday(state_.jobHistory, Instant::fromWallTime(env_.startOfDay(clock_->wallNow())));
}

std::size_t AppViewModel::failedToday() const {
  return JobHistory::failedJobsToday(state_.jobHistory, Instant::fromWallTime(env_.startOfDay(clock_->wallNow())));
}

std::string AppViewModel::avgJobDuration() const { return formatAverageDuration(state_.jobHistory); }

// Averages the newest rows that have a duration, and cuts fractions off instead of rounding.
// Durations of 30, none and 61 give 91 / 2 = 45.5, shown as "45s"; a mean of 119 is shown as "1m".
std::string AppViewModel::formatAverageDuration(const std::vector<JobRecord>& newestFirst) {
  double total = 0;
  std::size_t count = 0;
  // The limit counts rows, not durations: a row without one uses up one of the 50 places but does
  // not lower the mean.
  for (std::size_t i = 0; i < newestFirst.size() && i < 50; ++i) {
    if (newestFirst[i].durationSeconds) {
      total += *newestFirst[i].durationSeconds;
      ++count;
    }
  }
  if (count == 0) return "\u2013";
  double mean = total / static_cast<double>(count);
  // Converting an infinite or NaN mean to an integer is undefined, so it is shown like a missing
  // one.
  if (!std::isfinite(mean)) return "\u2013";
  if (mean < 60) return std::to_string(static_cast<long long>(std::trunc(mean))) + "s";
  return std::to_string(static_cast<long long>(std::trunc(mean / 60))) + "m";
}

}  // namespace tolvane
