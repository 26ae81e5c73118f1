/*
 * Turns the app's state into what its windows, tray and menus show, and decides whether quitting
 * needs a question first. shellSnapshot copies the view state into a plain value and derives the
 * headline, reason and tooltip from it, using statusWord and menuBarIcon so that the texts agree.
 * The quit guard works in two steps: decide says whether to ask, and answer turns the owner's
 * reply into an outcome. The menu commands are a fixed table that names pages, notices and help
 * paths for the shell to act on.
 */
#include "app/app_shell.h"

#include "app/routine_manager.h"

#include <exception>

#include "app/api_error.h"
#include "app/app_view_model.h"
#include "platform/defaults/defaults.h"

namespace tolvane {

namespace {
// Created with the program, not on first use: its writers may run before any
// window exists.
QuitGuard gQuitGuard;
}  // namespace

QuitGuard& QuitGuard::shared() { return gQuitGuard; }

QuitGuard::Decision QuitGuard::decide(const defaults::Defaults& settings) const {
  // Calling an empty std::function throws, so an unset one counts as not earning. Inside the class
  // the name means the member, not the free function of the same name.
  const bool earning = isEarning ? isEarning() : false;
  // Any one of these is enough to quit without asking: nothing is being earned, an update is
  // installing, or the owner ticked the suppression earlier.
  if (!earning || isInstallingUpdate || settings.boolValue(kSuppressKey)) return Decision::terminateNow;
  return Decision::askOwner;
}

QuitGuard::Reply QuitGuard::answer(OwnerAnswer owner, defaults::Defaults& settings) {
  if (owner.dontAskAgain) {
    // A failed write must not block the quit, so the exception ends here and the return value
    // depends on the pressed button alone.
    try {
      settings.set(kSuppressKey, defaults::Value(true));
    } catch (const std::exception&) {
      // Not remembered; the owner's choice for this quit still holds.
    }
  }
  return owner.keepEarning ? Reply::terminateCancel : Reply::terminateNow;
}

// Paused with 1 task still running is earning; reconnecting with 0 tasks is not.
bool isEarning(ConnectionStatus status, std::size_t activeTasks) noexcept {
  return status == ConnectionStatus::connected || activeTasks > 0;
}

// The words are non-empty lower-case ASCII, which shellSnapshot relies on when it capitalises the
// first letter. A new status needs a case here and in menuBarIcon.
std::string_view statusWord(ConnectionStatus status) noexcept {
  switch (status) {
    case ConnectionStatus::disconnected: return "offline";
    case ConnectionStatus::enrolling: return "connecting";
    case ConnectionStatus::reconnecting: return "reconnecting";
    case ConnectionStatus::connected: return "earning";
    case ConnectionStatus::paused: return "paused";
  }
  // Reached only by a value outside the enumerators.
  return "offline";
}

MenuBarIcon menuBarIcon(ConnectionStatus status, bool updateRequired) {
  MenuBarIcon icon;
  switch (status) {
    case ConnectionStatus::disconnected:
      icon.opacity = 0.35;
      icon.shape = TrayShape::offline;
      break;
    case ConnectionStatus::enrolling:
    case ConnectionStatus::reconnecting:
      icon.opacity = 0.75;
      icon.shape = TrayShape::connecting;
      break;
    case ConnectionStatus::connected:
      icon.opacity = 1.0;
      icon.shape = TrayShape::earning;
      break;
    case ConnectionStatus::paused:
      icon.opacity = 0.45;
      icon.shape = TrayShape::paused;
      break;
  }
  // Replaces the shape after the switch, so a required update shows whatever the status is; the
  // opacity still follows the status, for example 0.35 when disconnected.
  if (updateRequired) icon.shape = TrayShape::updateRequired;
  icon.accessibilityLabel =
      updateRequired ? std::string("Tolvane, update required") : "Tolvane, " + std::string(statusWord(status));
  return icon;
}

std::string_view pageTitle(AppRouter::Page page) noexcept {
  switch (page) {
    case AppRouter::Page::dashboard: return "Dashboard";
    case AppRouter::Page::earnings: return "Earnings";
    case AppRouter::Page::jobs: return "Jobs";
    case AppRouter::Page::models: return "Models";
    case AppRouter::Page::settings: return "Settings";
    case AppRouter::Page::help: return "Help";
  }
  return "Dashboard";
}

const std::vector<MenuCommand>& menuCommands() {
  // Built once, on the first call; later calls return a reference to the same list, which stays
  // valid while the program runs.
  static const std::vector<MenuCommand> commands = [] {
    using P = MenuPlacement;
    using A = MenuAction;
    std::vector<MenuCommand> list;
    // File holds what a Linux app's File menu has: the window, signing out
    // and (added by the shell) Quit.
    list.push_back({P::file, "Show Dashboard", "Ctrl+N", A::showPage, AppRouter::Page::dashboard, {}});
    list.push_back({P::file, {}, {}, A::separator, std::nullopt, {}});
    // The trailing true is needsSession; the other entries leave it at false.
    list.push_back({P::file, "Sign Out", {}, A::signOut, std::nullopt, {}, true});
    int digit = 1;
    // Shortcuts follow the order of kAllPages, from Ctrl+1 for the dashboard to Ctrl+6 for help.
    // Reordering the pages renumbers them, and a tenth page would get "Ctrl+10".
    for (const auto page : AppRouter::kAllPages) {
      list.push_back({P::view, std::string(pageTitle(page)), "Ctrl+" + std::to_string(digit++), A::selectPage, page, {}});
    }
    list.push_back({P::view, {}, {}, A::separator, std::nullopt, {}});
    list.push_back({P::view, "Toggle Sidebar", "Ctrl+Alt+S", A::postNotice, std::nullopt,
                    std::string(AppNotice::kToggleSidebar)});
    list.push_back({P::application, "Settings\xE2\x80\xA6", "Ctrl+,", A::showPage, AppRouter::Page::settings, {}});
    list.push_back({P::application, "Check for Updates\xE2\x80\xA6", {}, A::checkForUpdates, std::nullopt, {}});
    list.push_back({P::help, "Keyboard Shortcuts", "Ctrl+/", A::postNotice, std::nullopt,
                    std::string(AppNotice::kShowShortcuts)});
    list.push_back({P::help, "Command Palette\xE2\x80\xA6", "Ctrl+K", A::postNotice, std::nullopt,
                    std::string(AppNotice::kOpenPalette)});
    list.push_back({P::help, {}, {}, A::separator, std::nullopt, {}});
    list.push_back({P::help, "Tolvane Docs", {}, A::openHelp, std::nullopt, "/docs"});
    list.push_back({P::help, "Provider Guide", {}, A::openHelp, std::nullopt, "/providers"});
    list.push_back({P::help, {}, {}, A::separator, std::nullopt, {}});
    list.push_back({P::help, "Send Feedback\xE2\x80\xA6", {}, A::postNotice, std::nullopt,
                    std::string(AppNotice::kOpenFeedback)});
    return list;
  }();
  return commands;
}

std::optional<std::string> helpPageUrl(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  return "https://" + std::string(APIError::kWebsiteHost) + std::string(path);
}

// Fields not assigned here, such as jobsToday, pages and firstRun, keep their defaults, so a
// caller that wants them has to fill them in afterwards.
ShellSnapshot shellSnapshot(const AppViewState& state, bool updateRequired) {
  ShellSnapshot snapshot;
  snapshot.status = state.connectionStatus;
  snapshot.updateRequired = updateRequired;
  snapshot.signedIn = state.session.has_value();
  snapshot.activeTasks = state.activeTasks.size();
  if (state.session) snapshot.email = state.session->email;
  for (const auto& task : state.activeTasks) snapshot.tasks.push_back({task.id, task.type, task.priority});
  snapshot.pauseReason = state.pauseReason;
  if (state.deviceReliability) snapshot.reliabilityScore = state.deviceReliability->score;
  snapshot.statusError = state.statusError;
  if (state.pendingAccountSwitch) {
    const auto& pending = *state.pendingAccountSwitch;
    snapshot.accountSwitch = ShellAccountSwitch{pending.id, pending.from, pending.to};
  }
  snapshot.isLegacyArch = state.isLegacyArch;
  snapshot.fileVault = state.availability.fileVault;
  snapshot.jobHistory = state.jobHistory;
  snapshot.idleOnlyMode = state.routineConfig.idleOnlyMode;
  if (state.capability) {
    snapshot.capabilityChip = state.capability->chip;
    snapshot.capabilityMemoryGB = state.capability->memoryGB;
  }
  snapshot.telemetryPresent = state.telemetry.has_value();
  snapshot.routineConfig = state.routineConfig;
  snapshot.updatePolicy = state.updatePolicy;
  // A required update outranks the sign-in state, and being signed out outranks the connection
  // status.
  if (updateRequired) {
    snapshot.headline = "Update required";
  } else if (!snapshot.signedIn) {
    snapshot.headline = "Not signed in";
  } else {
    std::string word(statusWord(state.connectionStatus));
    // Plain ASCII arithmetic, correct only for a first letter from a to z: "earning" becomes
    // "Earning", and with 2 tasks the headline ends in "2 active jobs".
    word.front() = static_cast<char>(word.front() - 'a' + 'A');
    snapshot.headline = word;
    if (snapshot.activeTasks > 0) {
      snapshot.headline += " \xC2\xB7 " + std::to_string(snapshot.activeTasks) +
                           (snapshot.activeTasks == 1 ? " active job" : " active jobs");
    }
  }
  // Why it is not online, or why a sign-in was refused or ended.
  const bool online = snapshot.signedIn && (state.connectionStatus == ConnectionStatus::connected ||
                                            state.connectionStatus == ConnectionStatus::paused);
  // While signed in and connected or paused, a status error stays in statusError but is not given
  // as the reason.
  if (!online && state.statusError && !state.statusError->empty()) snapshot.reason = state.statusError;
  // While it tries again: what dropped the link, and when the next try is.
  if (!online && snapshot.signedIn) {
    // A cause equal to the status error is skipped so that the same text does not appear twice.
    // Otherwise it follows in brackets, or stands alone when there is no reason yet.
    if (state.offlineCause && !state.offlineCause->empty() && state.offlineCause != state.statusError) {
      snapshot.reason = snapshot.reason ? *snapshot.reason + " (" + *state.offlineCause + ")" : *state.offlineCause;
    }
    // Extends whatever reason exists: "Link lost" with cause "timeout" becomes "Link lost
    // (timeout); next try at" and the local time. With neither, the sentence starts at "Next try
    // at".
    if (state.nextAttemptAt) {
      snapshot.reason = (snapshot.reason ? *snapshot.reason + "; next" : std::string("Next")) + " try at " +
                        RoutineManager::localTimeOfDay(*state.nextAttemptAt);
    }
  }
  // Taken from the icon's label so that tooltip and tray agree; the reason must be complete by
  // now, as it is appended below.
  snapshot.toolTip = menuBarIcon(state.connectionStatus, updateRequired).accessibilityLabel;
  if (snapshot.reason) snapshot.toolTip += "\n" + *snapshot.reason;
  return snapshot;
}

}  // namespace tolvane
