/*
 * Carries a staged update from the updater's callback to its installation. Callbacks are posted to
 * the main executor, where they change the manager's state and start the waiting coroutines. One
 * early attempt and a repeating loop both end in the same idle check, which shares its last step
 * with the owner's immediate install. Waiting work holds a weak reference to alive_ and must test
 * it after a suspension before it touches the manager again.
 */
#include "app/update_manager.h"

#include <string_view>

#include "app/app_version.h"
#include "platform/exec/sleep.h"

namespace tolvane {

void PackageManagerUpdater::checkForUpdates() {
  // Posting makes the cycle end after this call has returned. The task holds a copy of the
  // callback instead of the updater, so it does not depend on the updater still existing.
  asio::post(executor_, [finished = delegate_.onUpdateCycleFinished] {
    if (finished) finished(std::string(kMessage));
  });
}

// launchedAt_ reads the member clock_, since the parameter has been moved from by then. This
// relies on clock_ being declared before launchedAt_ in the class.
UpdateManager::UpdateManager(asio::any_io_executor mainExecutor, std::shared_ptr<exec::Clock> clock,
                             defaults::Defaults& defaults, std::unique_ptr<Updater> updater,
                             std::function<void(bool)> setInstallingUpdate)
    : executor_(std::move(mainExecutor)),
      clock_(std::move(clock)),
      updater_(std::move(updater)),
      setInstallingUpdate_(std::move(setInstallingUpdate)),
      launchedAt_(clock_->monotonicNow()) {
  // A fresh install starts with both switches on; an owner's later choice stays.
  for (const auto key : {kAutomaticChecksKey, kAutomaticDownloadsKey}) {
    if (!defaults.object(key)) {
      try {
        defaults.set(key, true);
      } catch (const std::exception&) {
        // Unwritable settings: the switches below still start on for this run.
      }
    }
  }
  // A key that is still missing counts as on, while a stored false is passed to the updater
  // unchanged.
  const auto setting = [&](std::string_view key) { return !defaults.object(key) || defaults.boolValue(key); };
  updater_->setAutomaticChecks(setting(kAutomaticChecksKey));
  updater_->setAutomaticDownloads(setting(kAutomaticDownloadsKey));

  std::weak_ptr<bool> alive = alive_;
  Updater::Delegate delegate;
  // The executor is copied into the callback so that posting needs no access to the manager. The
  // alive test runs inside the posted task, because the manager can go away between the two.
  delegate.onUpdateStagedForQuit = [this, alive, executor = executor_](std::string version,
                                                                        std::function<void()> install) {
    asio::post(executor, [this, alive, version = std::move(version), install = std::move(install)]() mutable {
      if (alive.lock()) updateStaged(std::move(version), std::move(install));
    });
  };
  delegate.onUpdateCycleFinished = [this, alive, executor = executor_](std::optional<std::string> error) {
    asio::post(executor, [this, alive, error = std::move(error)]() mutable {
      if (alive.lock()) cycleFinished(std::move(error));
    });
  };
  updater_->start(std::move(delegate));
}

UpdateManager::~UpdateManager() {
  if (idleTimer_) idleTimer_->cancel();
  if (rearmTimer_) rearmTimer_->cancel();
}

// Each call with a required policy starts another check, even if the policy is the same as before.
// The switches are turned on in the updater without writing the owner's stored choice.
void UpdateManager::apply(const ProviderUpdatePolicy& policy) {
  if (!policy.requiresUpdate()) {
    requiredPolicy_.reset();
    requiredCheckError_.reset();
    return;
  }
  requiredPolicy_ = policy;
  updater_->setAutomaticChecks(true);
  updater_->setAutomaticDownloads(true);
  requiredCheckError_.reset();
  canCheck_ = false;
  updater_->checkForUpdates();
}

void UpdateManager::checkForUpdates() {
  requiredCheckError_.reset();
  canCheck_ = false;
  updater_->checkForUpdates();
}

void UpdateManager::cycleFinished(std::optional<std::string> error) {
  canCheck_ = true;
  if (!error) {
    requiredCheckError_.reset();
  } else if (requiredPolicy_) {
    requiredCheckError_ = std::move(error);
  }
}

// A later staging replaces the earlier install action and restarts the 60 s rhythm from now.
void UpdateManager::updateStaged(std::string version, std::function<void()> install) {
  stagedInstall_ = std::move(install);
  updateReadyVersion_ = std::move(version);
  if (idleTimer_) idleTimer_->cancel();
  idleTimer_ = exec::CancelToken();
  asio::co_spawn(executor_, idleLoop(*idleTimer_), asio::detached);
  asio::co_spawn(executor_, firstAttempt(), asio::detached);
}

asio::awaitable<void> UpdateManager::idleLoop(exec::CancelToken token) {
  // Both locals live in the coroutine frame, so the sleep and the test after it work without
  // reading members of a manager that may be gone.
  const std::weak_ptr<bool> alive = alive_;
  const auto clock = clock_;
  while (co_await exec::sleep(*clock, kIdleRetry, token) == exec::SleepResult::elapsed) {
    if (!alive.lock()) co_return;
    co_await installIfIdle();
  }
}

asio::awaitable<void> UpdateManager::firstAttempt() {
  const std::weak_ptr<bool> alive = alive_;
  const auto clock = clock_;
  // A task of its own: a later restart of the repeating timer does not stop it.
  if (co_await exec::sleep(*clock, kFirstAttempt, exec::CancelToken()) != exec::SleepResult::elapsed) co_return;
  if (!alive.lock()) co_return;
  co_await installIfIdle();
}

asio::awaitable<void> UpdateManager::installIfIdle() {
  const std::weak_ptr<bool> alive = alive_;
  if (!stagedInstall_) {
    if (idleTimer_) idleTimer_->cancel();
    idleTimer_.reset();
    co_return;
  }
  // An uptime of exactly 300 s is enough. Before that the attempt just ends, and the loop tries
  // again.
  if (clock_->monotonicNow() - launchedAt_ < kMinUptime) co_return;
  if (isDeviceBusy) {
    const bool busy = co_await isDeviceBusy();
    // The manager may have been destroyed while the answer was awaited, so only locals are read
    // here.
    if (!alive.lock() || busy) co_return;
  }
  installStagedUpdateNow();
}

void UpdateManager::installStagedUpdateNow() {
  if (!stagedInstall_) return;
  // The action is taken out before anything else runs, so a second call finds nothing to install.
  // A moved-from function has no specified content, hence the explicit reset.
  auto install = std::move(stagedInstall_);
  stagedInstall_ = nullptr;
  if (idleTimer_) idleTimer_->cancel();
  idleTimer_.reset();
  // The guard has to be open before install() runs, because that action quits the app.
  if (setInstallingUpdate_) setInstallingUpdate_(true);
  if (rearmTimer_) rearmTimer_->cancel();
  rearmTimer_ = exec::CancelToken();
  asio::co_spawn(executor_, rearmQuitGuard(*rearmTimer_), asio::detached);
  install();
}

// If the app is still running 600 s after the install began, the quit guard closes again. A newer
// install cancels this wait and starts its own.
asio::awaitable<void> UpdateManager::rearmQuitGuard(exec::CancelToken token) {
  const std::weak_ptr<bool> alive = alive_;
  const auto clock = clock_;
  if (co_await exec::sleep(*clock, kQuitGuardRearm, token) != exec::SleepResult::elapsed) co_return;
  if (alive.lock() && setInstallingUpdate_) setInstallingUpdate_(false);
}

std::string UpdateManager::currentVersion() {
  const std::string_view version = appVersion();
  return version.empty() || version == "unknown" ? "dev" : std::string(version);
}

std::string UpdateManager::currentBuild() { return "0"; }

}  // namespace tolvane
