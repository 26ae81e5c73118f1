// The app's side of software updates. An `Updater` does the updating itself;
// on Linux it is the package manager, so the built-in updater only says so.
// The manager holds the coordinator's required-version policy, starts checks
// while an update is required, and installs a downloaded update once the app
// has been up 300 s and the provider is not busy (tried every 60 s), or at
// once on the owner's request, opening the quit guard for the relaunch.
// Everything runs on the main executor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/provider_update_policy.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane {

class Updater {
 public:
  struct Delegate {
    // A downloaded update is ready: its display version and the install-now
    // action (which quits, installs and relaunches the app).
    std::function<void(std::string version, std::function<void()> install)> onUpdateStagedForQuit;
    // A check or download cycle ended, with an error text when it failed.
    std::function<void(std::optional<std::string> error)> onUpdateCycleFinished;
  };
  virtual ~Updater() = default;
  virtual void start(Delegate delegate) = 0;
  virtual void setAutomaticChecks(bool on) = 0;
  virtual void setAutomaticDownloads(bool on) = 0;
  // The owner's own check; ends with onUpdateCycleFinished.
  virtual void checkForUpdates() = 0;
};

// Linux: Tolvane is installed and updated by the system's package manager.
// Every check ends at once with the sentence below, which the required-update
// screen shows.
class PackageManagerUpdater final : public Updater {
 public:
  static constexpr const char* kMessage =
      "Tolvane is updated by your system's package manager. Install the update there (for example with "
      "\"sudo apt upgrade\"), then restart Tolvane.";
  explicit PackageManagerUpdater(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void start(Delegate delegate) override { delegate_ = std::move(delegate); }
  void setAutomaticChecks(bool) override {}
  void setAutomaticDownloads(bool) override {}
  void checkForUpdates() override;

 private:
  asio::any_io_executor executor_;
  Delegate delegate_;
};

class UpdateManager {
 public:
  // The updater's settings, in the user defaults.
  static constexpr std::string_view kAutomaticChecksKey = "updates.automaticChecks";
  static constexpr std::string_view kAutomaticDownloadsKey = "updates.automaticDownloads";
  static constexpr std::chrono::seconds kMinUptime{300};
  static constexpr std::chrono::seconds kIdleRetry{60};
  static constexpr std::chrono::seconds kFirstAttempt{5};
  static constexpr std::chrono::seconds kQuitGuardRearm{600};

  // `setInstallingUpdate` opens (true) and closes (false) the quit guard.
  UpdateManager(asio::any_io_executor mainExecutor, std::shared_ptr<exec::Clock> clock, defaults::Defaults& defaults,
                std::unique_ptr<Updater> updater, std::function<void(bool)> setInstallingUpdate);
  ~UpdateManager();

  bool canCheck() const { return canCheck_; }
  const std::optional<std::string>& updateReadyVersion() const { return updateReadyVersion_; }
  const std::optional<ProviderUpdatePolicy>& requiredPolicy() const { return requiredPolicy_; }
  const std::optional<std::string>& requiredCheckError() const { return requiredCheckError_; }
  void setRequiredCheckError(std::optional<std::string> error) { requiredCheckError_ = std::move(error); }
  // Empty counts as not busy.
  std::function<asio::awaitable<bool>()> isDeviceBusy;

  void apply(const ProviderUpdatePolicy& policy);
  void checkForUpdates();
  void installStagedUpdateNow();

  // The running build's version ("dev" when the build set none) and build ("0").
  static std::string currentVersion();
  static std::string currentBuild();

 private:
  void updateStaged(std::string version, std::function<void()> install);
  void cycleFinished(std::optional<std::string> error);
  asio::awaitable<void> installIfIdle();
  asio::awaitable<void> idleLoop(exec::CancelToken token);
  asio::awaitable<void> firstAttempt();
  asio::awaitable<void> rearmQuitGuard(exec::CancelToken token);

  asio::any_io_executor executor_;
  std::shared_ptr<exec::Clock> clock_;
  std::unique_ptr<Updater> updater_;
  std::function<void(bool)> setInstallingUpdate_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool canCheck_ = true;
  std::optional<std::string> updateReadyVersion_;
  std::optional<ProviderUpdatePolicy> requiredPolicy_;
  std::optional<std::string> requiredCheckError_;
  std::function<void()> stagedInstall_;
  std::optional<exec::CancelToken> idleTimer_;
  std::optional<exec::CancelToken> rearmTimer_;
  exec::MonotonicTime launchedAt_;
};

}  // namespace tolvane
