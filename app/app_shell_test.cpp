/*
 * Checks how the app shell turns application state into what the owner sees or is asked: the quit
 * question, the tray icon, the menu commands, the help addresses, and the headline and tooltip of
 * the tray. Most tests walk a table of inputs and expected results, or fill an AppViewState by
 * hand, so no view model, engine or network takes part. The quit tests share a settings store on
 * disk, through which a suppression stored by one answer reaches the next decision.
 */
#include "app/app_shell.h"

#include <gtest/gtest.h>

#include "app/app_view_model.h"
#include "platform/defaults/defaults.h"
#include "platform/files/scoped_env.h"

#include <ctime>
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace app_shell_test {

using Decision = QuitGuard::Decision;

class QuitGuardTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"quit-guard"};
  // Declared after dir_ because its path comes from it; members are built in this order and
  // destroyed in reverse, so the directory outlives the store.
  defaults::Defaults settings_{dir_.path() / "defaults.json"};
  QuitGuard guard_;
};

// Being connected is enough to ask, even with 0 tasks, while paused or reconnecting asks only when
// a task is running. The last two rows would ask on status alone, and show that an update being
// installed or a stored suppression each overrides that.
TEST_F(QuitGuardTest, AsksOnlyWhileEarningAndNotInstallingOrSuppressed) {
  struct Case {
    ConnectionStatus status;
    std::size_t tasks;
    bool installing;
    bool suppressed;
    Decision expected;
  };
  using S = ConnectionStatus;
  const std::vector<Case> cases{
      {S::connected, 0, false, false, Decision::askOwner},
      {S::paused, 1, false, false, Decision::askOwner},
      {S::reconnecting, 2, false, false, Decision::askOwner},
      {S::disconnected, 0, false, false, Decision::terminateNow},
      {S::enrolling, 0, false, false, Decision::terminateNow},
      {S::reconnecting, 0, false, false, Decision::terminateNow},
      {S::paused, 0, false, false, Decision::terminateNow},
      {S::connected, 3, true, false, Decision::terminateNow},
      {S::connected, 0, false, true, Decision::terminateNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(statusWord(c.status)) + " tasks=" + std::to_string(c.tasks));
    // The closure refers to the current row, so decide has to run within the same iteration.
    guard_.isEarning = [&] { return isEarning(c.status, c.tasks); };
    guard_.isInstallingUpdate = c.installing;
    // Written for every row, false included, so that no row depends on what an earlier one stored.
    settings_.set(QuitGuard::kSuppressKey, defaults::Value(c.suppressed));
    EXPECT_EQ(guard_.decide(settings_), c.expected);
  }
}

// Calling an empty std::function throws, so the second check also shows that decide tests for a
// missing closure before using it.
TEST_F(QuitGuardTest, AGoneViewModelOrNoClosureMeansNotEarning) {
  EXPECT_EQ(guard_.decide(settings_), Decision::terminateNow);  // the initial closure
  guard_.isEarning = nullptr;
  EXPECT_EQ(guard_.decide(settings_), Decision::terminateNow);
}

// The first flag of the answer picks the reply and the second alone picks whether suppression is
// stored: {true, true} cancels the quit and still stores it.
TEST_F(QuitGuardTest, OwnerAnswerDecidesAndSuppressionIsStoredWhicheverButton) {
  struct Case {
    QuitGuard::OwnerAnswer answer;
    QuitGuard::Reply reply;
    bool stored;
  };
  const std::vector<Case> cases{
      {{true, false}, QuitGuard::Reply::terminateCancel, false},
      {{false, false}, QuitGuard::Reply::terminateNow, false},
      {{true, true}, QuitGuard::Reply::terminateCancel, true},
      {{false, true}, QuitGuard::Reply::terminateNow, true},
  };
  for (const auto& c : cases) {
    // Without this, the fourth row would pass on the true that the third one left in the store.
    settings_.remove(QuitGuard::kSuppressKey);
    EXPECT_EQ(QuitGuard::answer(c.answer, settings_), c.reply);
    EXPECT_EQ(settings_.boolValue(QuitGuard::kSuppressKey), c.stored);
  }
  // Once suppressed, the next quit does not ask.
  guard_.isEarning = [] { return true; };
  // Relies on the last row having stored true: the closure now reports earning, so only the
  // suppression can lead to terminateNow.
  EXPECT_EQ(guard_.decide(settings_), Decision::terminateNow);
}

TEST(MenuBarIconTest, OpacityAndAccessibilityLabelFollowStatus) {
  struct Case {
    ConnectionStatus status;
    double opacity;
    const char* label;
    TrayShape shape;
  };
  using S = ConnectionStatus;
  using T = TrayShape;
  // Enrolling and reconnecting share opacity and shape, so the label is what tells them apart.
  const std::vector<Case> cases{{S::disconnected, 0.35, "Tolvane, offline", T::offline},
                                {S::enrolling, 0.75, "Tolvane, connecting", T::connecting},
                                {S::reconnecting, 0.75, "Tolvane, reconnecting", T::connecting},
                                {S::connected, 1.0, "Tolvane, earning", T::earning},
                                {S::paused, 0.45, "Tolvane, paused", T::paused}};
  for (const auto& c : cases) {
    const auto icon = menuBarIcon(c.status, false);
    EXPECT_DOUBLE_EQ(icon.opacity, c.opacity);
    EXPECT_EQ(icon.accessibilityLabel, c.label);
    EXPECT_EQ(icon.shape, c.shape);
    // A required update replaces label and shape whatever the status; opacity is not checked for
    // that case.
    EXPECT_EQ(menuBarIcon(c.status, true).accessibilityLabel, "Tolvane, update required");
    EXPECT_EQ(menuBarIcon(c.status, true).shape, T::updateRequired);
  }
}

TEST(MenuCommandsTest, PageItemsFollowThePagesWithDigitShortcuts) {
  std::vector<std::pair<std::string, std::string>> pages;
  // Only page commands are collected, so other menu entries can change freely, but the order of
  // the pages is part of the comparison.
  for (const auto& command : menuCommands()) {
    if (command.action == MenuAction::selectPage) pages.emplace_back(command.title, command.shortcut);
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Dashboard", "Ctrl+1"}, {"Earnings", "Ctrl+2"}, {"Jobs", "Ctrl+3"},
      {"Models", "Ctrl+4"},    {"Settings", "Ctrl+5"}, {"Help", "Ctrl+6"}};
  EXPECT_EQ(pages, expected);
}

// Text joined to the host without a leading slash would alter the host name itself, so such input,
// like the empty one, yields no address.
TEST(MenuCommandsTest, HelpPagesAreOnTheProductSite) {
  EXPECT_EQ(helpPageUrl("/docs"), "https://tolvane.net/docs");
  EXPECT_EQ(helpPageUrl("/providers"), "https://tolvane.net/providers");
  EXPECT_EQ(helpPageUrl(""), std::nullopt);
  EXPECT_EQ(helpPageUrl("evil.example/x"), std::nullopt);
}

TEST(ShellSnapshotTest, HeadlineFromThePublishedState) {
  AppViewState state;
  EXPECT_EQ(shellSnapshot(state, false).headline, "Not signed in");
  state.session = UserSession{};
  state.connectionStatus = ConnectionStatus::connected;
  EXPECT_EQ(shellSnapshot(state, false).headline, "Earning");
  // Default-built tasks are enough, as only their number is checked.
  state.activeTasks.resize(2);
  EXPECT_EQ(shellSnapshot(state, false).headline, "Earning \xC2\xB7 2 active jobs");
  // The update notice takes over the headline only; sign-in and the count of 2 tasks still come
  // through.
  const auto required = shellSnapshot(state, true);
  EXPECT_EQ(required.headline, "Update required");
  EXPECT_TRUE(required.signedIn);
  EXPECT_EQ(required.activeTasks, 2u);
}

TEST(ShellSnapshotTest, TheReasonForBeingOfflineShowsWhileNotOnline) {
  struct Case {
    bool signedIn;
    ConnectionStatus status;
    std::optional<std::string> error;
    std::optional<std::string> reason;
    std::string toolTip;
  };
  const std::string refused = "Could not connect to the server.";
  // The tooltip is the status label, followed by a line break and the reason only when there is
  // one.
  const Case cases[] = {
      {true, ConnectionStatus::disconnected, refused, refused, "Tolvane, offline\n" + refused},
      {true, ConnectionStatus::reconnecting, refused, refused, "Tolvane, reconnecting\n" + refused},
      {true, ConnectionStatus::disconnected, std::nullopt, std::nullopt, "Tolvane, offline"},
      // A stale message of an earlier drop does not show once online again.
      {true, ConnectionStatus::connected, refused, std::nullopt, "Tolvane, earning"},
      // Signed out: a refused hand-off link or an expired session says so.
      {false, ConnectionStatus::disconnected, "Session expired. Please sign in again.",
       "Session expired. Please sign in again.", "Tolvane, offline\nSession expired. Please sign in again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(statusWord(c.status)) + (c.signedIn ? " signed in" : " signed out"));
    AppViewState state;
    if (c.signedIn) state.session = UserSession{};
    state.connectionStatus = c.status;
    state.statusError = c.error;
    const ShellSnapshot snapshot = shellSnapshot(state, false);
    EXPECT_EQ(snapshot.reason, c.reason);
    EXPECT_EQ(snapshot.toolTip, c.toolTip);
  }
}

TEST(ShellSnapshotTest, WhileItTriesAgainTheReasonSaysWhatDroppedAndWhenTheNextTryIs) {
  // The expected text holds a local clock time, so the zone is pinned. It sits in an optional so
  // that it can be ended before the last tzset; left to the end of the scope, TZ would be restored
  // too late for the C library to reread it.
  std::optional<files::testing::ScopedEnv> utc(std::in_place, "TZ", "UTC");
  ::tzset();
  AppViewState state;
  state.session = UserSession{};
  state.connectionStatus = ConnectionStatus::reconnecting;
  state.statusError = "Reconnecting to the router";
  state.offlineCause = "The connection was reset.";
  // 1,700,000,004 seconds leave 80,004 after whole days of 86,400: 22 hours (79,200), 13 minutes
  // (780) and 24 seconds.
  state.nextAttemptAt = std::chrono::system_clock::from_time_t(1'700'000'004);  // 22:13:24 UTC
  const ShellSnapshot snapshot = shellSnapshot(state, false);
  const std::string reason = "Reconnecting to the router (The connection was reset.); next try at 22:13:24";
  EXPECT_EQ(snapshot.reason, reason);
  EXPECT_EQ(snapshot.toolTip, "Tolvane, reconnecting\n" + reason) << "the tray's tooltip says it too";
  // Error, cause and next attempt stay set on purpose, so the missing reason can come only from
  // the status.
  state.connectionStatus = ConnectionStatus::connected;
  EXPECT_EQ(shellSnapshot(state, false).reason, std::nullopt) << "online, neither shows";
  utc.reset();
  ::tzset();
}

}  // namespace app_shell_test
}  // namespace tolvane
