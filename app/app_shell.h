// What the app's windows, tray popup and menus show and do, kept free of any
// user-interface toolkit so the rules are testable on their own: the quit
// guard, the menu-bar label, the menu commands and the app-wide notices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_router.h"
#include "app/job_record.h"
#include "app/provider_engine_port.h"
#include "app/task_assignment.h"

namespace tolvane {

struct AppViewState;
struct PageData;
struct FirstRunData;
namespace defaults {
class Defaults;
}

// Asked before the app quits. One instance for the whole process, created at
// program start; read and written on the main thread only.
class QuitGuard {
 public:
  static constexpr std::string_view kSuppressKey = "suppressQuitStopsEarningAlert";

  static QuitGuard& shared();

  // Installed by the app over its view model; answers false once it is gone.
  std::function<bool()> isEarning = [] { return false; };
  // True while a staged update installs.
  bool isInstallingUpdate = false;

  enum class Decision { terminateNow, askOwner };
  Decision decide(const defaults::Defaults& settings) const;

  enum class Reply { terminateNow, terminateCancel };
  struct OwnerAnswer {
    bool keepEarning = false;
    bool dontAskAgain = false;
  };
  // Stores the suppression when ticked, whichever button was pressed.
  static Reply answer(OwnerAnswer owner, defaults::Defaults& settings);
};

// The alert's texts.
namespace QuitAlertText {
inline constexpr std::string_view kMessage = "Quit and stop earning?";
inline constexpr std::string_view kInformative =
    "Tolvane only earns while it's running. You can close the window instead \xE2\x80\x94 it keeps earning quietly "
    "from the tray. Quitting stops jobs and lowers your uptime, which feeds your reliability score.";
inline constexpr std::string_view kKeepEarning = "Keep Earning";
inline constexpr std::string_view kQuit = "Quit";
inline constexpr std::string_view kDontAskAgain = "Don't ask again";
}  // namespace QuitAlertText

// Earning: connected, or any task still running (even while paused).
bool isEarning(ConnectionStatus status, std::size_t activeTasks) noexcept;

// The tray label. Each state has its own shape, not only another opacity.
enum class TrayShape { earning, connecting, paused, offline, updateRequired };
struct MenuBarIcon {
  TrayShape shape = TrayShape::offline;
  double opacity = 1.0;
  std::string accessibilityLabel;
};
std::string_view statusWord(ConnectionStatus status) noexcept;
MenuBarIcon menuBarIcon(ConnectionStatus status, bool updateRequired);

// App-wide notices the main window observes.
namespace AppNotice {
inline constexpr std::string_view kToggleSidebar = "tv.toggleSidebar";
inline constexpr std::string_view kShowShortcuts = "tv.showShortcuts";
inline constexpr std::string_view kOpenPalette = "tv.openPalette";
inline constexpr std::string_view kOpenFeedback = "tv.openFeedback";
inline constexpr std::string_view kModelCacheChanged = "tv.modelCacheChanged";
}  // namespace AppNotice

// The menu commands, in menu order. Shortcuts are in the toolkit's portable
// text form, where "Ctrl" is the platform's command key.
enum class MenuAction { showPage, selectPage, postNotice, checkForUpdates, signOut, openHelp, separator };
enum class MenuPlacement { file, view, application, help };
struct MenuCommand {
  MenuPlacement placement;
  std::string title;
  std::string shortcut;
  MenuAction action;
  std::optional<AppRouter::Page> page;
  std::string argument;  // notice name or help path
  bool needsSession = false;
};
const std::vector<MenuCommand>& menuCommands();
std::string_view pageTitle(AppRouter::Page page) noexcept;

// The product web site's page for a help path; none when it cannot be formed.
std::optional<std::string> helpPageUrl(std::string_view path);

// An active task as the popup lists it.
struct ShellTask {
  std::string id;
  std::string type;
  TaskPriority priority = TaskPriority::standard;
};

// A sign-in for another account waiting for the owner's answer.
struct ShellAccountSwitch {
  std::string id;
  std::string from;
  std::string to;
};

// What the main window and the popup show of the published state.
struct ShellSnapshot {
  ConnectionStatus status = ConnectionStatus::disconnected;
  bool updateRequired = false;
  bool signedIn = false;
  std::size_t activeTasks = 0;
  std::string headline;
  // Why the provider is not online (the engine's reason), or why a sign-in
  // was refused or ended; shown under the headline and in the tray's tooltip.
  std::optional<std::string> reason;
  // The tray icon's tooltip: its label, then the reason on a line of its own.
  std::string toolTip;

  std::optional<std::string> email;  // of the signed-in account
  std::vector<ShellTask> tasks;      // the active tasks, in the view model's order
  std::optional<std::string> pauseReason;
  std::optional<double> reliabilityScore;
  std::string jobsToday = "\xE2\x80\x94";
  std::string avgJobDuration = "\xE2\x80\x94";
  std::size_t failedToday = 0;
  std::optional<std::string> statusError;
  std::optional<ShellAccountSwitch> accountSwitch;
  bool isLegacyArch = false;
  std::string fileVault = "unknown";  // "on", "off" or "unknown"
  std::optional<std::string> updateReadyVersion;
  // The coordinator's update policy, and why the update check failed while
  // an update is required: the main window's required-update screen.
  std::optional<ProviderUpdatePolicy> updatePolicy;
  std::optional<std::string> requiredCheckError;
  // What the dashboard and earnings pages draw (app/ui/dashboard_model.h);
  // shared, as it holds the half hour of telemetry.
  std::shared_ptr<const PageData> pages;
  // The jobs and help pages.
  std::vector<JobRecord> jobHistory;  // newest first
  bool idleOnlyMode = false;
  std::optional<std::string> capabilityChip;  // with the memory, once the capabilities are probed
  std::optional<std::int64_t> capabilityMemoryGB;
  bool telemetryPresent = false;
  // The first run's views: the provider agreement and the e-mail
  // verification (app/ui/first_run_model.h).
  std::shared_ptr<const FirstRunData> firstRun;
  // The owner's run settings, for the pages that show and change them.
  RoutineConfig routineConfig;
};
ShellSnapshot shellSnapshot(const AppViewState& state, bool updateRequired);

}  // namespace tolvane
