/*
 * Turns connection, task, palette, sign-in and screen-geometry values into the text, colours and
 * positions that windows display. The functions take their input as arguments and keep no changing
 * state; the palette commands and About links are tables built on first use and then shared by
 * reference. The palette works in two steps: filterPalette returns positions in the command table,
 * and groupPalette sorts those positions under headings, so both depend on the order of that
 * table. Pages come from AppRouter::kAllPages, which sets the order of both the navigation
 * commands and the numbered shortcuts.
 */
#include "app/ui/window_model.h"

#include <algorithm>
#include <cmath>

#include "app/api_error.h"
#include "app/workload_labels.h"
#include "platform/unicode/unicode.h"

namespace tolvane::WindowModel {

namespace {
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kEmDash = "\xE2\x80\x94";
}  // namespace

StatusLook footerStatus(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::disconnected: return {"Offline", TV::silver3, false};
    case ConnectionStatus::enrolling: return {"Connecting" + kEllipsis, TV::blue, true};
    case ConnectionStatus::reconnecting: return {"Reconnecting" + kEllipsis, TV::blue, true};
    case ConnectionStatus::connected: return {"Earning", TV::positive, false};
    case ConnectionStatus::paused: return {"Paused", TV::silver2, false};
  }
  // Reached only by a value that no case names; it gets the same look as disconnected.
  return {"Offline", TV::silver3, false};
}

bool pulses(ConnectionStatus status) {
  // Repeats the pulse flags set in footerStatus, so a status that starts or stops pulsing has to
  // change in both places.
  return status == ConnectionStatus::enrolling || status == ConnectionStatus::reconnecting;
}

std::string popupSentence(const ShellSnapshot& snapshot) {
  // Tested before the status, so a required update hides every connection message, even while
  // connected or paused.
  if (snapshot.updateRequired) return "Update required " + kEmDash + " earnings paused";
  switch (snapshot.status) {
    case ConnectionStatus::disconnected: return "Offline or asleep";
    case ConnectionStatus::enrolling: return "Connecting" + kEllipsis;
    case ConnectionStatus::reconnecting: return "Reconnecting" + kEllipsis;
    case ConnectionStatus::connected: return snapshot.tasks.empty() ? "Ready" : "Running work";
    // A pause reason, when there is one, replaces the plain word entirely.
    case ConnectionStatus::paused: return snapshot.pauseReason.value_or("Paused");
  }
  return "Offline or asleep";
}

// Borrows the footer's colour so that popup and footer agree for the same status.
TV::Color popupDot(ConnectionStatus status) { return footerStatus(status).dot; }

std::string scoreText(std::optional<double> score) {
  if (!score) return kEmDash;
  // The score is a fraction shown as a whole number without a percent sign: 0.856 becomes 85.6 and
  // then "86".
  return std::to_string(static_cast<long long>(std::round(*score * 100)));
}

TV::Color scoreTint(std::optional<double> score) {
  if (!score) return TV::text;
  // The bounds are inclusive and run from high to low, so the first match wins: 0.85 is positive,
  // 0.84 blue, 0.5 silver2 and 0.49 negative. They test the unrounded score, not the number
  // scoreText prints.
  if (*score >= 0.85) return TV::positive;
  if (*score >= 0.70) return TV::blue;
  if (*score >= 0.50) return TV::silver2;
  return TV::negative;
}

TV::Color failedTint(std::size_t failedToday) { return failedToday > 0 ? TV::negative : TV::text; }

std::string taskTitle(const std::string& workloadId) {
  const auto& table = WorkloadLabels::table();
  if (const auto found = table.find(workloadId); found != table.end()) return found->second.title;
  // Capitalised word by word (on spaces), then underscores become spaces.
  std::string out = unicode::toLower(workloadId);
  bool start = true;
  for (char& c : out) {
    // Only ASCII letters are raised. The bytes of a multi-byte UTF-8 character fall outside a to
    // z, so they pass through intact.
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ';
  }
  // Must follow the capitalising loop, which treats only spaces as word breaks: "image_resize
  // fast" becomes "Image_resize Fast" and then "Image resize Fast". Replacing first would give
  // "Image Resize Fast".
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::string_view priorityLabel(TaskPriority priority) {
  switch (priority) {
    case TaskPriority::batch: return "Background";
    case TaskPriority::standard: return "Normal";
    case TaskPriority::priority: return "Urgent";
  }
  return "Normal";
}

std::optional<std::string> moreTasksLine(std::size_t count) {
  // Two tasks are already listed, so a count of 5 gives "and 3 more". The early return also keeps
  // the unsigned subtraction below from wrapping for 0 or 1.
  if (count < 3) return std::nullopt;
  return kEllipsis + "and " + std::to_string(count - 2) + " more";
}

bool pauseEnabled(ConnectionStatus status) {
  // Paused has to stay enabled, because the same control then reads "Resume".
  return status != ConnectionStatus::disconnected && status != ConnectionStatus::enrolling;
}

std::string_view pauseTitle(ConnectionStatus status) { return status == ConnectionStatus::paused ? "Resume" : "Pause"; }

std::string versionItem(const std::optional<std::string>& updateReady, const std::string& appVersion) {
  if (updateReady) return "v" + *updateReady + " ready " + kEmDash + " Restart now";
  // An empty version string falls back to "v1.0", so the row never shows a bare "v".
  return "v" + (appVersion.empty() ? std::string("1.0") : appVersion);
}

// ---- Command palette.

std::string websiteUrl(std::string_view path) { return "https://" + std::string(APIError::kWebsiteHost) + std::string(path); }

std::string docsUrl() { return websiteUrl("/docs"); }

const std::vector<PaletteCommand>& paletteCommands() {
  // Built once, on the first call. Positions in this list are what filterPalette returns and
  // groupPalette looks up, so its order must stay fixed while the program runs.
  static const std::vector<PaletteCommand> commands = [] {
    std::vector<PaletteCommand> list;
    const char* subtitles[] = {"Live utilization, active tasks, and health", "Payout history and current period",
                               "Full job history with filters", "Downloaded models, disk usage, and auto-download",
                               "Runtime, schedule, and account", "FAQ, health check, support"};
    // Names and subtitles are matched to kAllPages by position alone. Adding, removing or
    // reordering a page means changing both arrays in step, and neither may be shorter than
    // kAllPages.
    const char* names[] = {"dashboard", "earnings", "jobs", "models", "settings", "help"};
    for (std::size_t i = 0; i < AppRouter::kAllPages.size(); ++i) {
      const auto page = AppRouter::kAllPages[i];
      list.push_back({std::string("nav-") + names[i], "Go to " + std::string(pageTitle(page)), subtitles[i], "Navigate",
                      PaletteAction::page, page});
    }
    list.push_back({"updates", "Check for updates", "Ask for a newer version now", "App", PaletteAction::checkUpdates, {}});
    list.push_back({"docs", "Open documentation", std::string(APIError::kWebsiteHost) + "/docs", "Help",
                    PaletteAction::openDocs, {}});
    list.push_back({"feedback", "Send feedback", "Goes straight to the team", "Help", PaletteAction::feedback, {}});
    list.push_back({"shortcuts", "Keyboard shortcuts", "Ctrl+/", "Help", PaletteAction::shortcuts, {}});
    list.push_back({"about", "About Tolvane", "Version, credits, links", "App", PaletteAction::about, {}});
    list.push_back({"signout", "Sign out", "End this session", "Account", PaletteAction::signOut, {}});
    return list;
  }();
  return commands;
}

std::vector<std::size_t> filterPalette(std::string_view query) {
  const auto& commands = paletteCommands();
  std::vector<std::size_t> out;
  const std::string q = unicode::toLower(query);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // An empty query keeps every command. Otherwise the lowercased query must occur somewhere in
    // the title or subtitle; id and group are not searched. For example, "docs" finds "Open
    // documentation" through its subtitle.
    if (query.empty() || unicode::toLower(commands[i].title).find(q) != std::string::npos ||
        unicode::toLower(commands[i].subtitle).find(q) != std::string::npos) {
      out.push_back(i);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::size_t>>> groupPalette(const std::vector<std::size_t>& filtered) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> out;
  // These names must match the group strings in paletteCommands exactly, since a command with any
  // other group is dropped here. Display order can differ from flat order: with six pages, App
  // holds positions 6 and 10, shown ahead of Help's 7, 8 and 9.
  for (const char* group : {"Navigate", "App", "Help", "Account"}) {
    std::vector<std::size_t> members;
    for (const auto index : filtered) {
      // The index is not range-checked, so callers must pass positions that came from
      // filterPalette.
      if (paletteCommands()[index].group == group) members.push_back(index);
    }
    if (!members.empty()) out.emplace_back(group, std::move(members));
  }
  return out;
}

// ---- Shortcuts and About.

std::vector<ShortcutSection> shortcutSections() {
  ShortcutSection general{"General",
                          {{"Ctrl+K", "Open command palette"},
                           {"Ctrl+/", "Show this help"},
                           {"Ctrl+,", "Open Preferences"},
                           {"Ctrl+N", "New Dashboard window"},
                           {"Ctrl+Alt+S", "Toggle sidebar"}}};
  ShortcutSection navigate{"Navigate", {}};
  int n = 1;
  for (const auto page : AppRouter::kAllPages) {
    // Numbers follow kAllPages from 1, so reordering the pages renumbers these rows. They are
    // display text only; no key is bound here.
    navigate.rows.push_back({"Ctrl+" + std::to_string(n++), std::string(pageTitle(page))});
  }
  return {general, navigate};
}

std::string aboutVersion(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
  // Each part falls back separately, so with both missing the line reads "— (build —)".
  return shortVersion.value_or(kEmDash) + " (build " + build.value_or(kEmDash) + ")";
}

const std::vector<AboutLink>& aboutLinks() {
  // Paths begin with a slash because websiteUrl joins host and path with nothing between them.
  static const std::vector<AboutLink> links{{"Release notes", "/changelog"},
                                            {"Documentation", "/docs"},
                                            {"Security", "/security"},
                                            {"Terms of service", "/terms"},
                                            {"Privacy", "/privacy"}};
  return links;
}

// ---- Sign-in form.

bool canSubmitSignIn(const std::string& email, const std::string& password, bool loading) {
  // Nothing is trimmed, so a single space counts as filled in. The loading flag blocks a second
  // submission while one is running.
  return !email.empty() && !password.empty() && !loading;
}

std::optional<std::string> visibleSignInError(const std::optional<std::string>& own,
                                              const std::optional<std::string>& statusError) {
  // Presence decides, not content: an own error holding an empty string still hides the status
  // message.
  if (own) return own;
  return statusError;
}

std::string signupNote(bool opened) {
  if (opened) return "Website signup opened. When it finishes, Tolvane will return here and sign you in.";
  return "Signup happens on " + std::string(APIError::kWebsiteHost) + " so the browser can run the anti-abuse check.";
}

// ---- Tray popup placement.

Point popupOrigin(const std::optional<Rect>& icon, Point pointer, int width, int height, const Rect& available) {
  // A missing icon, or one with no width or height, is replaced by a 1 by 1 box at the pointer, so
  // the rest needs only one kind of anchor.
  const Rect anchor = icon && icon->valid() ? *icon : Rect{pointer.x, pointer.y, 1, 1};
  const int areaRight = available.x + available.width;
  const int areaBottom = available.y + available.height;
  const int anchorRight = anchor.x + anchor.width;
  const int anchorBottom = anchor.y + anchor.height;
  // Centred horizontally on the anchor; the branches below set y, and a side panel also replaces
  // x.
  Point origin{anchor.x + anchor.width / 2 - width / 2, 0};
  constexpr int kGap = 4;
  // An anchor lying wholly outside the usable area reveals which edge the panel is on. Top and
  // bottom are tested first, so they win for an anchor in a corner.
  if (anchorBottom <= available.y) {
    origin.y = available.y + kGap;  // a panel at the top
  } else if (anchor.y >= areaBottom) {
    // With a usable bottom of 1040, an icon at y 1045 and a popup 400 high, this gives 1040 - 400
    // - 4 = 636.
    origin.y = areaBottom - height - kGap;  // at the bottom
  } else if (anchorRight <= available.x || anchor.x >= areaRight) {
    // A panel at the side: beside it, level with the icon.
    origin.x = anchorRight <= available.x ? available.x + kGap : areaRight - width - kGap;
    origin.y = anchor.y + anchor.height / 2 - height / 2;
  } else if (anchor.y + anchor.height / 2 >= available.y + available.height / 2) {
    // For an area from 0 to 1080, an icon at y 1050 that is 24 high has its middle at 1062, past
    // 540, so a 400 high popup goes above it at 646.
    origin.y = anchor.y - height - kGap;  // no panel edge known: away from the nearer edge
  } else {
    origin.y = anchorBottom + kGap;
  }
  // Whatever the panel said, the popup stays inside the usable area.
  origin.x = std::clamp(origin.x, available.x, std::max(available.x, areaRight - width));
  // The max keeps the upper bound from dropping below the lower one, which std::clamp does not
  // allow. A 400 high popup in a 300 high area is therefore pinned to the top edge and overflows
  // at the bottom.
  origin.y = std::clamp(origin.y, available.y, std::max(available.y, areaBottom - height));
  return origin;
}

}  // namespace tolvane::WindowModel
