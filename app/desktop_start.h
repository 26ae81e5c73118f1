// The app's start when no self-test switch is given: the launch work, then
// the desktop windows over the one view model until the owner quits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Execution/compute_service_link.h"
#include "app/Networking/task_scratch.h"
#include "app/keychain_store.h"
#include "app/provider_host.h"
#include "app/startup_cleanup.h"
#include "app/ui/desktop_app.h"
#include "platform/exec/clock.h"

namespace tolvane {
class ViewModelBridge;
}

namespace tolvane::DesktopStart {

// The start's clean-up, shared with the headless start.
using StartupCleanup::reapOrphanedScratch;

// What the app model is built over; members left empty take the installed
// defaults (the user's settings, the installed compute service).
struct AppModelOptions {
  // The app's time, handed to everything the model builds (required).
  std::shared_ptr<exec::Clock> clock;
  defaults::Defaults* settings = nullptr;  // outlives the model
  ComputeServiceConnector connect;
  KeychainStore keychain;  // default: the user's keychain
  // Adjusts the provider host's options before it is made (test builds: a
  // local coordinator).
  std::function<void(ProviderHostOptions&)> configureHost;
};

// The app's one view model with what it owns (the control-plane client, the
// provider engine over the same host as `tolvane --headless`, notifications
// and updates), running on its own thread, and the bridge the windows read.
class AppModel {
 public:
  // Migrates the keychain item of the session before the view model reads
  // it, then creates the view model (which restores the session and connects
  // when one was stored) and binds it to the bridge.
  // Throws std::invalid_argument without a clock, and ProviderHostError,
  // before anything is built, when the program installed no download for
  // task inputs (the headless start's check).
  static std::unique_ptr<AppModel> start(AppModelOptions options);
  // Takes the provider offline (undelivered results stay queued for the next
  // start) and stops the model's thread.
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  const std::shared_ptr<ViewModelBridge>& bridge() const;
  // The windows' hooks over the bridge, with the model's reach into the
  // windows (refresh after each change, bring the window forward) attached.
  // They hold parts of the model that run on its thread: drop them before
  // the model.
  DesktopAppHooks hooks();
  // The provider host the model runs (its engine, model manager, client).
  const std::shared_ptr<ProviderHost>& host() const;

 private:
  struct State;
  explicit AppModel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Why the desktop app cannot show itself here, as one line for the owner, or
// nothing when a display (X11, Wayland or a platform Qt was told to use) is
// there.
std::optional<std::string> missingDisplay();

// The launch work (staging left by a killed stage, orphaned task scratch),
// then the app. Refuses with one line and status 1 when there is no display
// or another provider of this user runs (headless or desktop: one provider
// per user). `--hidden` starts in the tray only when there is a tray.
// Answers the process's exit status.
int run(int argc, char** argv);

}  // namespace tolvane::DesktopStart
