// The desktop app: main window, tray icon with its popup, menus, quit guard
// and single-instance forwarding of sign-in links. No toolkit header here, so
// the program entry can include it cheaply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_router.h"
#include "app/app_shell.h"
#include "app/ui/hardware_requirement.h"
#include "platform/exec/clock.h"

namespace tolvane {
namespace defaults {
class Defaults;
}
class SettingsService;
struct ModelsPaneServices;
struct FeedbackSheetModel;

// What the rest of the program may ask of the running windows; callable from
// any thread (each call is queued to the windows' thread) and harmless once
// the windows are gone.
struct DesktopWindows {
  // Pull the published state into the window, popup and tray again.
  std::function<void()> refresh;
  // Bring the main window forward on a page.
  std::function<void(AppRouter::Page)> show;
  // Run an action on the windows' thread (where the quit guard is read).
  std::function<void(std::function<void()>)> onWindowsThread;
  // A notice for the owner: a toast in the main window while the app is the
  // active one, else `otherwise` (on the windows' thread).
  std::function<void(std::string title, std::string body, std::function<void()> otherwise)> notice;
};

// What the app needs of the rest of the program; empty hooks do nothing.
struct DesktopAppHooks {
  std::function<ShellSnapshot()> snapshot;
  std::function<void(const std::string& url)> handleUrl;
  std::function<void()> signOut;
  std::function<void(AppRouter::Page)> selectPage;
  std::function<void()> becameActive;
  std::function<void()> checkForUpdates;
  std::function<void(const std::string& url)> openExternalUrl;
  std::function<void()> togglePause;
  std::function<void()> confirmAccountSwitch;
  std::function<void()> keepAccount;
  std::function<void()> retryRequiredUpdate;
  std::function<void()> loadEarnings;
  // The dashboard consumed the view model's e-mail verification prompt.
  std::function<void()> consumeEmailPrompt;
  std::function<void()> clearJobHistory;
  std::function<void()> installUpdate;
  // Signs in through the control-plane client and hands the reply to the view
  // model. `done` gets the raw failure text, or none once the session is
  // handed over; it runs on the model's thread.
  std::function<void(std::string email, std::string password, std::function<void(std::optional<std::string>)> done)>
      signIn;
  // Issues a fresh hand-off state and answers the website's sign-up address
  // (none when it cannot be formed); `done` runs on the model's thread.
  std::function<void(std::string email, std::function<void(std::optional<std::string>)> done)> beginSignup;
  // The feedback sheet: sends what the owner entered and hands back the
  // sheet's model after the send with the thank-you text; asks for the
  // sheet's footer ("v1.4.2 · chip · status"). Both answer on the model's thread.
  std::function<void(const FeedbackSheetModel& entered,
                     std::function<void(const FeedbackSheetModel& after, std::string thanks)> done)>
      sendFeedback;
  std::function<void(std::function<void(std::string hint)> done)> feedbackContext;
  // Stores the owner's run settings and applies them to the provider.
  std::function<void(RoutineConfig)> saveRoutineConfig;
  // What the models page measures, downloads and removes with; the page
  // shows no models without it.
  std::shared_ptr<ModelsPaneServices> models;
  // Called once the windows exist, with the ways to reach them.
  std::function<void(DesktopWindows)> attachWindows;
  defaults::Defaults* settings = nullptr;  // outlives the app; the standard store when null
  // The app's clock: the window reads the time from it (the disk-encryption
  // snooze, the pages' "now"). Required by the window.
  std::shared_ptr<const exec::Clock> clock;
  // Where the running instance listens; the per-user default when empty.
  std::string instanceName;
  // What the settings page reads and does; the page is a placeholder without it.
  std::shared_ptr<SettingsService> settingsService;
  // The first run. E-mail verification: `done` gets the raw failure text, or
  // none on success; it runs on the model's thread.
  std::function<void(std::string code, std::function<void(std::optional<std::string>)> done)> verifyEmail;
  std::function<void(std::function<void(std::optional<std::string>)> done)> resendVerification;
  // Asks the control plane again whether the address was verified elsewhere.
  std::function<void()> checkEmailVerified;
  // The provider agreement: the bar's review, the sheet's dismissal, accept.
  std::function<void()> reviewAgreement;
  std::function<void()> dismissAgreement;
  std::function<void()> acceptAgreement;
  // Onboarding's notification switch asks the notification service again.
  std::function<void()> requestNotificationPermission;
  // This machine against the hardware requirement; the machine's own probe when empty.
  std::function<HardwareRequirement::Verdict()> hardware;
};

// The per-user name of the single-instance socket, in the user's private
// runtime folder; throws std::runtime_error when that folder is not private.
std::string defaultInstanceName();

// Runs the app until it quits and answers its exit status. When another
// instance already runs, the tolvane:// links among `argv` are handed to it
// and this process ends at once with status 0. SIGTERM and SIGINT (the
// session ending) quit the app without the owner's question.
int runDesktopApp(int argc, char** argv, DesktopAppHooks hooks);
// The same, with the hooks made only once this process is the running
// instance, so a second start builds nothing before it hands over its links.
// No hooks from `makeHooks`: the app cannot start, status 1.
int runDesktopApp(int argc, char** argv, const std::string& instanceName,
                  const std::function<std::optional<DesktopAppHooks>()>& makeHooks);

}  // namespace tolvane
