// What the windows show, derived from the published state, with no toolkit:
// the status texts and colours of the sidebar footer and the tray popup, the
// command palette's commands and search, the shortcut list, the About version
// line, the sign-in form's rules and where the tray popup goes on screen.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Theme/theme_tokens.h"
#include "app/app_router.h"
#include "app/app_shell.h"

namespace tolvane::WindowModel {

// ---- Status, as the sidebar footer shows it.
struct StatusLook {
  std::string text;
  TV::Color dot;
  bool pulse = false;
};
StatusLook footerStatus(ConnectionStatus status);

// ---- The tray popup.
inline constexpr std::string_view kSignInPrompt = "Sign in to connect this computer.";
std::string popupSentence(const ShellSnapshot& snapshot);
TV::Color popupDot(ConnectionStatus status);
bool pulses(ConnectionStatus status);
std::string scoreText(std::optional<double> score);
TV::Color scoreTint(std::optional<double> score);
TV::Color failedTint(std::size_t failedToday);
// The task's display title: the workload table's title, else the id in words.
std::string taskTitle(const std::string& workloadId);
std::string_view priorityLabel(TaskPriority priority);
// "…and N more" when more tasks run than the two listed.
std::optional<std::string> moreTasksLine(std::size_t count);
bool pauseEnabled(ConnectionStatus status);
std::string_view pauseTitle(ConnectionStatus status);
// The quit row's middle: "v2.4.0 ready — Restart now" or "v" + the version.
std::string versionItem(const std::optional<std::string>& updateReady, const std::string& appVersion);

// ---- Command palette.
enum class PaletteAction { page, checkUpdates, openDocs, feedback, shortcuts, about, signOut };
struct PaletteCommand {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string group;
  PaletteAction action = PaletteAction::page;
  std::optional<AppRouter::Page> page;
};
inline constexpr std::string_view kNoMatches = "No matches.";
inline constexpr std::string_view kPaletteHint = "\xE2\x86\x91\xE2\x86\x93 navigate \xC2\xB7 \xE2\x86\xB5 open \xC2\xB7 esc close";
const std::vector<PaletteCommand>& paletteCommands();
// Positions (in the flat command order) of the commands the query finds.
std::vector<std::size_t> filterPalette(std::string_view query);
// The filtered positions under their group headings, in the fixed group order.
std::vector<std::pair<std::string, std::vector<std::size_t>>> groupPalette(const std::vector<std::size_t>& filtered);
std::string docsUrl();

// ---- Keyboard shortcuts and About.
struct ShortcutRow {
  std::string keys;
  std::string label;
};
struct ShortcutSection {
  std::string title;
  std::vector<ShortcutRow> rows;
};
std::vector<ShortcutSection> shortcutSections();
// "1.4.2 (build 87)", an em dash for a missing part.
std::string aboutVersion(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
struct AboutLink {
  std::string title;
  std::string path;
};
const std::vector<AboutLink>& aboutLinks();
inline constexpr std::string_view kTagline = "Spare compute, put to work.";
std::string websiteUrl(std::string_view path);

// ---- Sign-in form.
bool canSubmitSignIn(const std::string& email, const std::string& password, bool loading);
// The label shows the form's own error, else the view model's status message.
std::optional<std::string> visibleSignInError(const std::optional<std::string>& own,
                                              const std::optional<std::string>& statusError);
std::string signupNote(bool opened);

// ---- Where the tray popup goes: next to the icon (or the pointer when the
// tray does not say where its icon is), inside the usable part of the screen
// that holds the pointer, whichever edge the panel sits on.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool valid() const { return width > 0 && height > 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
Point popupOrigin(const std::optional<Rect>& icon, Point pointer, int width, int height, const Rect& available);

}  // namespace tolvane::WindowModel
