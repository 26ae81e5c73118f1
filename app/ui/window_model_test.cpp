/*
 * Checks the texts, colours and rules the app's windows show by calling free functions of the
 * window model and comparing their results. Tables of cases carry much of the work, so a new
 * state, score or query is often one more row. The functions take plain values such as a snapshot,
 * a score or a rectangle. In the palette tests, positions in the command list travel from the
 * filter to the grouping and are turned into titles for comparison.
 */
#include "app/ui/window_model.h"

#include <gtest/gtest.h>

namespace tolvane::WindowModel {
namespace window_model_test {

const std::string kEllipsis = "\xE2\x80\xA6";

// The positions index the full paletteCommands() list, not the filtered result, and their order is
// kept. That lets a test compare order as well as content. An index past the end is not caught
// here.
std::vector<std::string> titles(const std::vector<std::size_t>& positions) {
  std::vector<std::string> out;
  for (const auto index : positions) out.push_back(paletteCommands()[index].title);
  return out;
}

TEST(WindowModelTest, StatusTextsColoursAndPulse) {
  using S = ConnectionStatus;
  const struct {
    S status;
    std::string footer;
    TV::Color dot;
    bool pulse;
    std::string popup;
  } cases[] = {
      {S::disconnected, "Offline", TV::silver3, false, "Offline or asleep"},
      {S::enrolling, "Connecting" + kEllipsis, TV::blue, true, "Connecting" + kEllipsis},
      {S::reconnecting, "Reconnecting" + kEllipsis, TV::blue, true, "Reconnecting" + kEllipsis},
      {S::connected, "Earning", TV::positive, false, "Ready"},
      {S::paused, "Paused", TV::silver2, false, "Paused"},
  };
  for (const auto& c : cases) {
    const auto look = footerStatus(c.status);
    EXPECT_EQ(look.text, c.footer);
    EXPECT_EQ(look.dot, c.dot) << c.footer;
    EXPECT_EQ(look.pulse, c.pulse) << c.footer;
    // A new snapshot per row carries the status alone, so no task, pause reason or required update
    // can colour the expected sentence.
    ShellSnapshot snapshot;
    snapshot.status = c.status;
    EXPECT_EQ(popupSentence(snapshot), c.popup);
    EXPECT_EQ(popupDot(c.status), c.dot);
  }
  EXPECT_FALSE(pauseEnabled(S::disconnected));
  EXPECT_FALSE(pauseEnabled(S::enrolling));
  EXPECT_TRUE(pauseEnabled(S::reconnecting));
  EXPECT_EQ(pauseTitle(S::paused), "Resume");
  EXPECT_EQ(pauseTitle(S::connected), "Pause");

  ShellSnapshot snapshot;
  snapshot.status = S::connected;
  // One task is enough to turn "Ready" into "Running work" while the status stays connected.
  snapshot.tasks.push_back({"t1", "llm_chat", TaskPriority::standard});
  EXPECT_EQ(popupSentence(snapshot), "Running work");
  // The task is still in the snapshot, so this also shows that a required update outranks running
  // work in the sentence.
  snapshot.updateRequired = true;
  EXPECT_EQ(popupSentence(snapshot), "Update required \xE2\x80\x94 earnings paused");
  EXPECT_EQ(popupDot(snapshot.status), TV::positive) << "a required update leaves the dot alone";
  // The reset drops the task and the update flag, leaving the pause reason to replace the plain
  // "Paused" of the table above.
  snapshot = {};
  snapshot.status = S::paused;
  snapshot.pauseReason = "Paused by you";
  EXPECT_EQ(popupSentence(snapshot), "Paused by you");
}

TEST(WindowModelTest, ScoreFailedTasksAndVersion) {
  // The tint follows the raw score and the text the rounded one. So 0.849 and 0.85 both read "85"
  // but only the second is positive, and 0.4999 reads "50" yet is negative because it lies below
  // 0.5.
  const struct {
    std::optional<double> score;
    std::string text;
    TV::Color tint;
  } scores[] = {{0.849, "85", TV::blue},       {0.85, "85", TV::positive}, {0.5, "50", TV::silver2},
                {0.4999, "50", TV::negative}, {std::nullopt, "\xE2\x80\x94", TV::text}};
  for (const auto& c : scores) {
    EXPECT_EQ(scoreText(c.score), c.text);
    EXPECT_EQ(scoreTint(c.score), c.tint) << c.text;
  }
  EXPECT_EQ(failedTint(0), TV::text);
  EXPECT_EQ(failedTint(1), TV::negative);
  EXPECT_EQ(taskTitle("new_kind"), "New kind");
  // A word after a space gets a capital, while one after an underscore stays small: "SOME_new"
  // becomes "Some new" and "kind" becomes "Kind".
  EXPECT_EQ(taskTitle("SOME_new kind"), "Some new Kind");
  EXPECT_EQ(priorityLabel(TaskPriority::batch), "Background");
  EXPECT_EQ(priorityLabel(TaskPriority::priority), "Urgent");
  EXPECT_EQ(moreTasksLine(2), std::nullopt);
  // Two tasks count as already listed, so five leave 5 - 2 = 3 for this line, and two or fewer
  // need no line.
  EXPECT_EQ(moreTasksLine(5), kEllipsis + "and 3 more");
  // A version that is ready takes the place of the running one, 1.0.3, in the item.
  EXPECT_EQ(versionItem(std::string("2.4.0"), "1.0.3"), "v2.4.0 ready \xE2\x80\x94 Restart now");
  EXPECT_EQ(versionItem(std::nullopt, "1.0.3"), "v1.0.3");
  EXPECT_EQ(versionItem(std::nullopt, ""), "v1.0");
  EXPECT_TRUE(TV::text3 == TV::text4);
}

TEST(WindowModelTest, PaletteFiltersOnTitlesAndSubtitlesAndGroupsInFixedOrder) {
  const auto all = filterPalette("");
  ASSERT_EQ(all.size(), 12u);
  const auto groups = groupPalette(all);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].first, "Navigate");
  EXPECT_EQ(groups[1].first, "App");
  // These two commands stand 7th and 11th in the flat list, so grouping has to gather entries that
  // are not neighbours.
  EXPECT_EQ(titles(groups[1].second), (std::vector<std::string>{"Check for updates", "About Tolvane"}));
  EXPECT_EQ(groups[2].first, "Help");
  EXPECT_EQ(groups[3].first, "Account");
  EXPECT_EQ(paletteCommands()[all[0]].id, "nav-dashboard");

  // Matching ignores case, and the results keep the order of the command list. The single space
  // finds all twelve because every title contains one.
  const struct {
    std::string query;
    std::vector<std::string> found;
  } cases[] = {
      {"SETTINGS", {"Go to Settings"}},
      {"settings", {"Go to Settings"}},
      {"account", {"Go to Settings"}},  // through its subtitle; the group is not searched
      {"ts", {"Keyboard shortcuts", "About Tolvane"}},
      {"zzz", {}},
      {" ", {"Go to Dashboard", "Go to Earnings", "Go to Jobs", "Go to Models", "Go to Settings", "Go to Help",
             "Check for updates", "Open documentation", "Send feedback", "Keyboard shortcuts", "About Tolvane",
             "Sign out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(filterPalette(c.query)), c.found) << "'" << c.query << "'";
  // "ts": the drawn order puts App first, the flat order (the cursor's) keeps shortcuts first.
  const auto ts = groupPalette(filterPalette("ts"));
  // Groups without a match are left out, so two of the four remain and no empty heading is drawn.
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].first, "App");
  EXPECT_TRUE(groupPalette(filterPalette("zzz")).empty());
  EXPECT_EQ(docsUrl(), "https://tolvane.net/docs");
}

TEST(WindowModelTest, ShortcutsAndAboutVersion) {
  const auto sections = shortcutSections();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].rows.size() + sections[1].rows.size(), 11u);
  EXPECT_EQ(sections[1].rows[0].keys, "Ctrl+1");
  EXPECT_EQ(sections[1].rows[5].label, "Help");
  // Version and build fall back to a dash independently of each other.
  EXPECT_EQ(aboutVersion(std::string("1.4.2"), std::string("87")), "1.4.2 (build 87)");
  EXPECT_EQ(aboutVersion(std::string("1.4.2"), std::nullopt), "1.4.2 (build \xE2\x80\x94)");
  EXPECT_EQ(aboutVersion(std::nullopt, std::nullopt), "\xE2\x80\x94 (build \xE2\x80\x94)");
}

TEST(WindowModelTest, SignInRulesAndSignupAddress) {
  EXPECT_FALSE(canSubmitSignIn("a@b.c", "", false));
  EXPECT_FALSE(canSubmitSignIn("", "pw", false));
  EXPECT_FALSE(canSubmitSignIn("a@b.c", "pw", true));
  EXPECT_TRUE(canSubmitSignIn("   ", "pw", false)) << "spaces count as filled";
  EXPECT_EQ(visibleSignInError(std::string("own"), std::string("status")), "own");
  EXPECT_EQ(visibleSignInError(std::nullopt, std::string("status")), "status");
  EXPECT_EQ(visibleSignInError(std::nullopt, std::nullopt), std::nullopt);

  EXPECT_EQ(signupNote(false), "Signup happens on tolvane.net so the browser can run the anti-abuse check.");
}

TEST(WindowModelTest, PopupStaysInsideTheUsableAreaWhereverThePanelIs) {
  // A 1920x1080 screen; panels 28 px thick; the popup 320x400.
  const int w = 320;
  const int h = 400;
  // Across the panel the popup keeps 4 px from the usable area's edge: 28 + 4 = 32 at the top,
  // 1052 - 400 - 4 = 648 at the bottom. Along the panel it is centred on the icon, then clamped
  // without a gap. In the first row the icon's centre is 1880 + 12 = 1892, which would give 1892 -
  // 160 = 1732, but the limit is 1920 - 320 = 1600. In the left panel row, 512 - 200 = 312 fits as
  // it is.
  const struct {
    const char* name;
    std::optional<Rect> icon;
    Point pointer;
    Rect area;
    Point expected;
  } cases[] = {
      {"top panel, icon at the right", Rect{1880, 2, 24, 24}, {1890, 10}, {0, 28, 1920, 1052}, {1600, 32}},
      {"bottom panel, icon at the right", Rect{1880, 1054, 24, 24}, {1890, 1060}, {0, 0, 1920, 1052}, {1600, 648}},
      {"bottom panel, icon at the left", Rect{4, 1054, 24, 24}, {10, 1060}, {0, 0, 1920, 1052}, {0, 648}},
      {"left panel", Rect{2, 500, 24, 24}, {10, 510}, {28, 0, 1892, 1080}, {32, 312}},
      {"right panel, icon near the bottom", Rect{1894, 1040, 24, 24}, {1900, 1050}, {0, 0, 1892, 1080}, {1568, 680}},
      {"no icon place: the pointer, top half", std::nullopt, {960, 10}, {0, 28, 1920, 1052}, {800, 32}},
      {"no icon place: the pointer, bottom", std::nullopt, {1915, 1070}, {0, 0, 1920, 1052}, {1600, 648}},
      {"a second screen to the right", Rect{3800, 1054, 24, 24}, {3810, 1060}, {1920, 0, 1920, 1052}, {3520, 648}},
  };
  for (const auto& c : cases) {
    const Point origin = popupOrigin(c.icon, c.pointer, w, h, c.area);
    EXPECT_EQ(origin, c.expected) << c.name << ": got " << origin.x << "," << origin.y;
    // The bounds are checked apart from the exact place, so a new row with a mistaken expectation
    // still shows whether the popup left the area.
    EXPECT_GE(origin.x, c.area.x) << c.name;
    EXPECT_GE(origin.y, c.area.y) << c.name;
    EXPECT_LE(origin.x + w, c.area.x + c.area.width) << c.name;
    EXPECT_LE(origin.y + h, c.area.y + c.area.height) << c.name;
  }
}

}  // namespace window_model_test
}  // namespace tolvane::WindowModel
