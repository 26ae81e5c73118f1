// The windows offscreen over the real view model: the local test coordinator
// as the control plane, a fake provider engine, the view model's executor
// driven by the test. Captures of what the owner sees go to the build folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <ctime>
#include <filesystem>

#include "app/Energy/energy_monitor.h"
#include "app/app_view_model_test_support.h"
#include "app/Security/mac_handoff_state.h"
#include "app/error_presenter.h"
#include "app/ui/command_palette.h"
#include "app/ui/dashboard_page.h"
#include "app/ui/desktop_shell.h"
#include "app/ui/earnings_page.h"
#include "app/ui/info_bubble.h"
#include "app/ui/main_window_view.h"
#include "app/ui/first_run_model.h"
#include "app/ui/required_update_view.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"
#include "app/ui/offscreen_test_support.h"
#include "app/ui/shell_test_support.h"
#include "app/ui/sheets.h"
#include "app/ui/sign_in_view.h"
#include "app/ui/theme.h"
#include "app/ui/toasts.h"
#include "app/ui/utilization_sparkline.h"
#include "app/ui/tray_popover.h"
#include "app/ui/view_model_bridge.h"

namespace tolvane {
namespace views_test {

using namespace std::chrono_literals;
using ui::MainWindowView;

// Qt needs its application object before the first widget is built. ViewsTest calls this in SetUp;
// the plain TESTs below have no fixture and call it themselves first.
QApplication& testApp() { return testing::offscreenApp(); }

QString qt(std::string_view text) { return ui::qtText(text); }

// The search goes through children of children and gives null when no T has that object name. The
// object names set in the views are therefore part of what these tests depend on: renaming one
// makes a lookup here come back null.
template <class T>
T* find(QWidget& root, const QString& name) {
  return root.findChild<T*>(name);
}

using testing::capture;
using testing::visibleTexts;

// Holds a shell whose engine and clock the test controls. A test writes the engine's next state to
// `engine_->next`, poll() moves the clock so that the view model reads it, and the change comes
// back to the windows through the bridge. Settings, `energy_` and a special API client must be in
// place before start(), which wires them in once.
class ViewsTest : public testing::ShellFixture {
 protected:
  // Marks onboarding as complete before a test can call start(), so the window opens on the
  // sign-in form that the tests fill in.
  void SetUp() override {
    ShellFixture::SetUp();
    testApp();
    defaults_.set(MainWindowView::kOnboardingComplete, defaults::Value(true));
  }

  // With `api` null the fixture's own client stays in the environment; a test passes one to reach
  // a different server. `energy_` is looked at here once, so a monitor made after this call would
  // get no ticks and would not be bound to the bridge.
  void start(std::shared_ptr<const APIClient> api = nullptr) {
    auto env = environment();
    if (api) env.api = std::move(api);
    if (energy_) {
      // The view model's poll loop calls this with the number of running tasks and the chip, which
      // is how the monitor gets its samples without a timer of its own in the test.
      env.energyTick = [this](std::size_t tasks, std::optional<std::string> chip, exec::WallTime now) {
        energy_->tick(tasks, chip, now);
      };
      // The bridge holds the monitor weakly; the fixture's `energy_` is the reference that keeps
      // it alive while the pages read its figures.
      bridge_->bindEnergy(energy_);
    }
    // The hook is replaced by a counter, so a test can tell that "Check for updates" reached its
    // action without an update check being run.
    startShell(env, [this](DesktopAppHooks& hooks) { hooks.checkForUpdates = [this] { ++updateChecks_; }; });
  }

  // One poll of the engine: the view model reads `engine_->next`.
  void poll() {
    // Work already queued runs first, so that it does not mix with the poll. Moving the clock by
    // one interval then makes the poll due, and the second pump runs it and lets the new state
    // reach the windows.
    pump();
    advance(AppViewModel::kPollInterval);
    pump();
  }

  // The view is looked up at each call and must exist. It stays there after a sign-in, merely
  // hidden, which is why tests still ask it whether it is visible.
  ui::SignInView& signIn() { return *view().signInView(); }

  // Needs start() first. Goes through the real fields and button, so it also covers the form's own
  // enabling and sending. An ASSERT that fails here leaves this helper, not the calling test.
  void signInThroughTheForm() {
    // Set before the click, because the connect reads the engine's state as part of the sign-in;
    // the window then comes up as connected.
    engine_->next.status = ConnectionStatus::connected;
    signIn().emailField()->setText(QStringLiteral("owner@example.com"));
    signIn().passwordField()->setText(QStringLiteral("correct horse"));
    QTest::mouseClick(signIn().signInButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return view().signedIn(); })) << "the sign-in did not finish";
    // The connect's first engine read and its update-policy reads.
    ASSERT_TRUE(pumpUntil([&] { return engine_->stateReads >= 1 && requestsTo("/v1/providers/update-policy") >= 2; }));
    // One more full poll after those reads, so that the published snapshot holds the engine's
    // state before the test looks at it.
    poll();
  }

  std::shared_ptr<EnergyMonitor> energy_;  // fed by the poll loop when set before start()
  int updateChecks_ = 0;
};

// Takes one session from the empty form to the sign-out. The form must refuse to send until both
// fields have text, so the button is checked after no field and again after the first of the two.
TEST_F(ViewsTest, SignInThroughTheFormOpensTheSignedInWindow) {
  start();
  shell_->mainWindow().resize(1040, 680);
  EXPECT_FALSE(view().signedIn());
  EXPECT_TRUE(signIn().isVisible());
  // isVisibleTo() asks whether the row would show if the form did. It tells a row hidden on its
  // own account from one that is merely inside a hidden parent.
  EXPECT_FALSE(signIn().errorRow()->isVisibleTo(&signIn()));
  EXPECT_FALSE(signIn().signInButton()->isEnabled()) << "empty fields";
  signIn().emailField()->setText(QStringLiteral("owner@example.com"));
  EXPECT_FALSE(signIn().signInButton()->isEnabled()) << "no password yet";
  capture("views", shell_->mainWindow(), "window-signed-out");

  signInThroughTheForm();
  EXPECT_FALSE(signIn().isVisible());
  EXPECT_EQ(view().footerStatus()->text(), QStringLiteral("Earning"));
  EXPECT_EQ(view().footerEmail()->text(), QStringLiteral("owner@example.com"));
  EXPECT_TRUE(view().accountRow()->isVisibleTo(&view()));
  // Looks at the coordinator's side as well: a token there shows that the session was really
  // opened by a request, not just drawn by the window.
  EXPECT_EQ(routes_.currentToken().empty(), false);
  capture("views", shell_->mainWindow(), "window-signed-in");

  // Sidebar rows route the pages, through the view model.
  QTest::mouseClick(view().sidebarRow(AppRouter::Page::jobs), Qt::LeftButton);
  // The row's click posts the page change to the view model's strand. Without this pump the router
  // would still hold the old page.
  pump();
  EXPECT_EQ(view().page(), AppRouter::Page::jobs);
  EXPECT_EQ(model_->router().page, AppRouter::Page::jobs);
  EXPECT_EQ(view().sidebarRow(AppRouter::Page::jobs)->accessibleDescription(), QStringLiteral("Currently showing Jobs"));
  EXPECT_EQ(view().sidebarRow(AppRouter::Page::help)->accessibleDescription(), QStringLiteral("Switch to Help"));
  EXPECT_EQ(view().pageWidget()->objectName(), QStringLiteral("jobsPage"));
  // The same notice is sent twice, since it toggles: the first collapses the sidebar and the
  // second must bring it back.
  view().notice(QStringLiteral("tv.toggleSidebar"));
  EXPECT_TRUE(view().sidebarCollapsed());
  view().notice(QStringLiteral("tv.toggleSidebar"));
  EXPECT_FALSE(view().sidebarCollapsed());

  // The footer's sign-out asks first; Cancel keeps the session, Sign Out ends it.
  QTest::mouseClick(find<QPushButton>(view(), QStringLiteral("signOut")), Qt::LeftButton);
  ASSERT_NE(view().signOutAlert(), nullptr);
  EXPECT_EQ(view().signOutAlert()->text(), QStringLiteral("Sign out?"));
  EXPECT_EQ(view().signOutAlert()->informativeText(), QStringLiteral("You'll need to sign in again to contribute compute."));
  capture("views", shell_->mainWindow(), "window-sign-out-alert");
  capture("views", *view().signOutAlert(), "sign-out-alert");
  // Cancel is a standard button and can be asked for by its role. The session has to survive it,
  // which the check after the pump confirms.
  view().signOutAlert()->button(QMessageBox::Cancel)->click();
  pump();
  EXPECT_TRUE(view().signedIn());
  QTest::mouseClick(find<QPushButton>(view(), QStringLiteral("signOut")), Qt::LeftButton);
  // The confirming button is found by the words the owner reads, so changing its text means
  // changing this loop too.
  for (auto* candidate : view().signOutAlert()->buttons()) {
    if (candidate->text() == QStringLiteral("Sign Out")) candidate->click();
  }
  // Clicking the button just starts the sign-out; it runs through the view model, and the window
  // turns back to the form when the published state says signed out.
  ASSERT_TRUE(pumpUntil([&] { return !view().signedIn(); }));
  EXPECT_TRUE(signIn().isVisible());
  // The form is the same one used to sign in, so it must have dropped the password by the time it
  // is shown again; the next person at this computer would otherwise find it filled in.
  EXPECT_TRUE(signIn().passwordField()->text().isEmpty());
}

// Uses the keyboard instead of the button, and checks both halves of a refusal: what the owner
// reads, and that nothing they typed is lost.
TEST_F(ViewsTest, WrongPasswordShowsTheServersTextInOwnersWordsAndKeepsTheFields) {
  start();
  signIn().emailField()->setText(QStringLiteral("owner@example.com"));
  signIn().passwordField()->setText(QStringLiteral("wrong"));
  // Return in the password field sends it; a second Return while busy sends nothing more.
  QTest::keyClick(signIn().passwordField(), Qt::Key_Return);
  QTest::keyClick(signIn().passwordField(), Qt::Key_Return);
  // Checked with no pump after the keys: the form marks itself busy at once, inside the first
  // Return. That is what makes it ignore the second one.
  EXPECT_TRUE(signIn().isLoading());
  EXPECT_FALSE(signIn().signInButton()->isEnabled());
  ASSERT_TRUE(pumpUntil([&] { return !signIn().isLoading(); }));
  // Two Returns, one request. A second request here would mean that the busy form still sends.
  EXPECT_EQ(requestsTo("/v1/auth/login"), 1u);
  EXPECT_EQ(signIn().errorLabel()->text(), QStringLiteral("That email and password didn't match. Try again."));
  // Text that may stem from a server must be shown as plain text. With Qt's automatic format, a
  // reply that looks like markup would be drawn as rich text.
  EXPECT_EQ(signIn().errorLabel()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(signIn().errorRow()->isVisibleTo(&signIn()));
  EXPECT_FALSE(signIn().errorDetailLabel()->isVisibleTo(&signIn())) << "a known reply needs no details";
  EXPECT_EQ(signIn().emailField()->text(), QStringLiteral("owner@example.com"));
  // The password is kept after a refusal so that the owner can correct a typing mistake, unlike
  // after a sign-out, where it is emptied.
  EXPECT_EQ(signIn().passwordField()->text(), QStringLiteral("wrong"));
  EXPECT_TRUE(signIn().signInButton()->isEnabled());
  EXPECT_FALSE(view().signedIn());
  capture("views", shell_->mainWindow(), "window-sign-in-wrong-password");

  // The next attempt clears the error as it starts.
  signIn().passwordField()->setText(QStringLiteral("correct horse"));
  QTest::mouseClick(signIn().signInButton(), Qt::LeftButton);
  // Checked straight after the click and before any pump, so the old error has to go when the
  // attempt starts, not when its answer arrives.
  EXPECT_FALSE(signIn().errorRow()->isVisibleTo(&signIn()));
  ASSERT_TRUE(pumpUntil([&] { return view().signedIn(); }));
}

// The transport's text ("Could not connect to the server.") matches no row of
// the presenter's table: the owner reads its general sentence.
TEST_F(ViewsTest, NetworkDownShowsThePresentersSentenceAndKeepsTheForm) {
  // A port nothing listens on.
  boost::asio::io_context probe;
  // Port 0 lets the system choose a free port. Once the number is read, closing the acceptor gives
  // the port up again, so that a connection to it is refused at once instead of waiting for a
  // timeout.
  boost::asio::ip::tcp::acceptor acceptor(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  // The override and the URL below must name the same port and host name. It is set before the
  // client is made and the shell starts, so that the first request already goes to the closed
  // port.
  ControlPlaneEnvironment::setTestingOverride(ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", port});
  start(std::make_shared<APIClient>(boost::urls::url("https://localhost:" + std::to_string(port)), clock_));
  signIn().emailField()->setText(QStringLiteral("owner@example.com"));
  signIn().passwordField()->setText(QStringLiteral("correct horse"));
  QTest::mouseClick(signIn().signInButton(), Qt::LeftButton);
  // This attempt cannot end signed in, so the wait is for the form to stop being busy; waiting on
  // signedIn() would just run out.
  ASSERT_TRUE(pumpUntil([&] { return !signIn().isLoading(); }));
  EXPECT_EQ(signIn().errorLabel()->text(), qt(ErrorPresenter::kFallback));
  // The details it points to: the transport's sentence, the server and the cause.
  EXPECT_TRUE(signIn().errorDetailLabel()->isVisibleTo(&signIn()));
  // The words in brackets include the operating system's own text for a refused connection, so
  // this exact match depends on the platform's wording.
  EXPECT_EQ(signIn().errorDetailLabel()->text(),
            QStringLiteral("Could not connect to the server. (127.0.0.1: Connection refused)"));
  EXPECT_FALSE(view().signedIn());
  EXPECT_TRUE(signIn().signInButton()->isEnabled());
  capture("views", shell_->mainWindow(), "window-sign-in-network-down");
}

// Follows the website signup in both directions: the link that the app opens must carry a state
// which the app has also stored, and a link that comes back with another state must be turned
// away.
TEST_F(ViewsTest, SignUpIssuesAFreshHandoffStateAndAForeignLinkShowsTheModelsMessage) {
  start();
  // The blanks around the address are there on purpose. The opened link has to contain the address
  // without them.
  signIn().emailField()->setText(QStringLiteral("  new@example.com "));
  QTest::mouseClick(signIn().signUpButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return opened_.size() == 1; }));
  // The state is read from the settings rather than from the link, and the link is then compared
  // with it; this proves that the stored value and the sent one are the same.
  const auto state = defaults_.string(MacHandoffState::kStateKey);
  ASSERT_TRUE(state);
  EXPECT_NE(opened_[0].find("https://tolvane.net/signup?role=provider&source=mac-app"), std::string::npos) << opened_[0];
  EXPECT_NE(opened_[0].find("state=" + *state), std::string::npos);
  EXPECT_NE(opened_[0].find("email=new@example.com"), std::string::npos) << "trimmed";
  EXPECT_EQ(signIn().signupNote()->text(),
            QStringLiteral("Website signup opened. When it finishes, Tolvane will return here and sign you in."));
  QTest::mouseClick(signIn().signUpButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return opened_.size() == 2; }));
  // The first state was copied before the second click, so this compares the stored value across
  // two signups. A repeated value would let a link from the first one answer the second.
  EXPECT_NE(defaults_.string(MacHandoffState::kStateKey), state) << "a new state each time";

  // A link that this computer did not start: the view model's message, verbatim.
  shell_->handleUrl(QStringLiteral("tolvane://auth/handoff?code=x&state=forged"));
  pump();
  // The link's "forged" state differs from the stored one, so no session begins and the form shows
  // the model's refusal.
  EXPECT_EQ(signIn().errorLabel()->text(), qt(AppViewModel::kForeignHandoff));
  capture("views", shell_->mainWindow(), "window-sign-in-status-error");
}

// Uses one palette object through many openings, so each step also checks that nothing is left
// from the one before: the query, the highlight and the sheet all have to start afresh.
TEST_F(ViewsTest, CommandPaletteFindsRunsAndCloses) {
  start();
  signInThroughTheForm();
  auto* palette = view().palette();
  view().notice(QStringLiteral("tv.openPalette"));
  ASSERT_TRUE(view().paletteOpen());
  // Without an active window, as can happen offscreen, Qt may report no focus widget at all. That
  // case is accepted; another widget holding the focus is not.
  EXPECT_TRUE(palette->searchField()->hasFocus() || !QApplication::focusWidget());
  EXPECT_EQ(palette->cursor(), 0);
  // With no query the list holds the full set of commands. Adding or removing one changes this
  // count, and perhaps the headings checked below.
  EXPECT_EQ(palette->filtered().size(), 12u);
  QStringList groups;
  for (auto* label : palette->findChildren<QLabel*>(QStringLiteral("group"))) groups << label->text();
  EXPECT_EQ(groups, (QStringList{"NAVIGATE", "APP", "HELP", "ACCOUNT"}));
  capture("views", shell_->mainWindow(), "window-command-palette");

  QTest::keyClicks(palette->searchField(), QStringLiteral("zzz"));
  pump();
  ASSERT_NE(find<QLabel>(*palette, QStringLiteral("noMatches")), nullptr);
  EXPECT_TRUE(find<QLabel>(*palette, QStringLiteral("noMatches"))->isVisible());
  palette->searchField()->clear();
  // Typed in capitals to show that the search ignores case: "JOBS" has to find the row named
  // nav-jobs and leave it as the sole match.
  QTest::keyClicks(palette->searchField(), QStringLiteral("JOBS"));
  pump();
  ASSERT_EQ(palette->filtered().size(), 1u);
  EXPECT_TRUE(find<QWidget>(*palette, QStringLiteral("nav-jobs"))->isVisible()) << "rows found by typing are drawn";
  capture("views", shell_->mainWindow(), "window-command-palette-jobs");
  QTest::keyClick(palette->searchField(), Qt::Key_Return);
  pump();
  EXPECT_FALSE(view().paletteOpen());
  EXPECT_EQ(view().page(), AppRouter::Page::jobs);
  EXPECT_EQ(model_->router().page, AppRouter::Page::jobs);

  // Arrow keys move the highlight; Escape closes without running anything.
  view().notice(QStringLiteral("tv.openPalette"));
  EXPECT_TRUE(palette->searchField()->text().isEmpty()) << "a fresh query each time";
  // From row 0 the two Downs lead to 1 and 2, and the Up leads back to 1.
  QTest::keyClick(palette->searchField(), Qt::Key_Down);
  QTest::keyClick(palette->searchField(), Qt::Key_Down);
  QTest::keyClick(palette->searchField(), Qt::Key_Up);
  EXPECT_EQ(palette->cursor(), 1);
  QTest::keyClick(palette->searchField(), Qt::Key_Escape);
  EXPECT_FALSE(view().paletteOpen());
  EXPECT_EQ(view().page(), AppRouter::Page::jobs);

  // A click inside the panel but off a row does nothing; on the backdrop it closes.
  view().notice(QStringLiteral("tv.openPalette"));
  // Five pixels in from the panel's top right corner is inside the panel but on no row. The panel
  // has to take this click itself; passed on to the backdrop, it would close the palette.
  QTest::mouseClick(palette->panel(), Qt::LeftButton, {}, QPoint(palette->panel()->width() - 5, 5));
  EXPECT_TRUE(view().paletteOpen());
  // The point is in the palette's own coordinates. Near its top left corner there is backdrop and
  // no panel.
  QTest::mouseClick(palette, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_FALSE(view().paletteOpen());

  // "About Tolvane" posts its notice; the About sheet opens once the palette is gone.
  view().notice(QStringLiteral("tv.openPalette"));
  QTest::keyClicks(palette->searchField(), QStringLiteral("about"));
  QTest::keyClick(palette->searchField(), Qt::Key_Return);
  // The sheet waits for the palette to go away, so it is not there until the queued events have
  // run.
  pump();
  ASSERT_NE(view().currentSheet(), nullptr);
  EXPECT_EQ(view().currentSheet()->objectName(), QStringLiteral("aboutSheet"));
  // Closes the sheet before the next step, since sheets open one at a time and this one would hold
  // up whatever follows.
  view().currentSheet()->finish();
  pump();

  // "Check for updates" and "Sign out" reach their actions, then the palette closes.
  view().notice(QStringLiteral("tv.openPalette"));
  QTest::keyClicks(palette->searchField(), QStringLiteral("updates"));
  QTest::keyClick(palette->searchField(), Qt::Key_Return);
  // Counted with no pump before it: this hook is called directly when Return is handled, not
  // posted to the view model's strand.
  EXPECT_EQ(updateChecks_, 1);
  view().notice(QStringLiteral("tv.openPalette"));
  QTest::keyClicks(palette->searchField(), QStringLiteral("sign out"));
  QTest::keyClick(palette->searchField(), Qt::Key_Return);
  EXPECT_FALSE(view().paletteOpen());
  // The palette's sign-out goes ahead without the question that the footer and the popover ask
  // first; no alert is answered here, yet the session ends.
  ASSERT_TRUE(pumpUntil([&] { return !view().signedIn(); }));
}

// The highlight moved far down (arrows, a hovered row), then a query that
// leaves one match: Return runs that match at once.
TEST_F(ViewsTest, CommandPaletteReturnAfterTypingRunsTheFirstMatch) {
  start();
  signInThroughTheForm();
  auto* palette = view().palette();
  view().notice(QStringLiteral("tv.openPalette"));
  // Eight steps down from row 0 put the highlight on row 8. The query then leaves a single row, so
  // a highlight that stayed at 8 would lie past the end of the list and Return would have nothing
  // to run.
  for (int i = 0; i < 8; ++i) QTest::keyClick(palette->searchField(), Qt::Key_Down);
  EXPECT_EQ(palette->cursor(), 8);
  QTest::keyClicks(palette->searchField(), QStringLiteral("earn"));
  pump();
  ASSERT_EQ(palette->filtered().size(), 1u);
  EXPECT_EQ(palette->cursor(), 0) << "the first match is highlighted";
  QTest::keyClick(palette->searchField(), Qt::Key_Return);
  pump();
  EXPECT_FALSE(view().paletteOpen());
  EXPECT_EQ(view().page(), AppRouter::Page::earnings);
}

// Walks through three sheets in one window. The first two show the queue: the second notice comes
// while the first sheet is up and must be neither lost nor shown on top of it.
TEST_F(ViewsTest, SheetsOpenOneAtATimeAndRememberWhatTheyMust) {
  start();
  signInThroughTheForm();
  // Keyboard shortcuts: eleven rows in two sections; Escape closes.
  view().notice(QStringLiteral("tv.showShortcuts"));
  view().notice(QStringLiteral("tv.showAbout"));  // waits for the first to close
  pump();
  ASSERT_NE(view().currentSheet(), nullptr);
  auto* sheet = view().currentSheet();
  EXPECT_EQ(sheet->objectName(), QStringLiteral("shortcutsSheet"));
  const QStringList texts = visibleTexts(*sheet);
  EXPECT_TRUE(texts.contains(QStringLiteral("GENERAL")));
  EXPECT_TRUE(texts.contains(QStringLiteral("NAVIGATE")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Open command palette")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Ctrl+6")));
  capture("views", *sheet, "sheet-shortcuts");
  // Escape closes the shortcuts, and the pump after it lets the waiting About sheet take its
  // place.
  QTest::keyClick(sheet, Qt::Key_Escape);
  pump();

  // Then About: version line and links that leave the sheet open.
  ASSERT_NE(view().currentSheet(), nullptr);
  sheet = view().currentSheet();
  EXPECT_EQ(sheet->objectName(), QStringLiteral("aboutSheet"));
  const QString version = find<QLabel>(*sheet, QStringLiteral("version"))->text();
  EXPECT_TRUE(version.contains(QStringLiteral(" (build "))) << version.toStdString();
  auto links = sheet->findChildren<QPushButton*>(QStringLiteral("link"));
  ASSERT_EQ(links.size(), 5);
  // The link goes out through the hook during the click, so the opened address can be read at
  // once. The sheet must stay open for the other links.
  links[0]->click();
  EXPECT_EQ(opened_.back(), "https://tolvane.net/changelog");
  EXPECT_TRUE(sheet->isVisible());
  capture("views", *sheet, "sheet-about");
  QTest::keyClick(sheet, Qt::Key_Escape);
  pump();
  EXPECT_EQ(view().currentSheet(), nullptr);

  // Disk encryption: only a change to "off" shows it; either button snoozes a day.
  engine_->next.availability.fileVault = "off";
  poll();
  ASSERT_NE(view().currentSheet(), nullptr);
  sheet = view().currentSheet();
  EXPECT_EQ(sheet->objectName(), QStringLiteral("fileVaultSheet"));
  capture("views", *sheet, "sheet-disk-encryption");
  find<QPushButton>(*sheet, QString()) ;  // (buttons are found by title below)
  // Goes by the button's text. "Not now" must store the end of the snooze just as the other button
  // would.
  for (auto* candidate : sheet->findChildren<QPushButton*>()) {
    if (candidate->text() == QStringLiteral("Not now")) candidate->click();
  }
  pump();
  EXPECT_EQ(view().currentSheet(), nullptr);
  EXPECT_GT(defaults_.doubleValue(MainWindowView::kFileVaultSnoozedUntil), 0.0);
  // The value has to pass through "on" first. Without that poll, a second "off" would be no
  // change, and the check below would hold even if the snooze did nothing.
  engine_->next.availability.fileVault = "on";
  poll();
  engine_->next.availability.fileVault = "off";
  poll();
  EXPECT_EQ(view().currentSheet(), nullptr) << "snoozed for a day";
  // The day runs on the app's clock, to the second.
  const auto until = exec::WallTime(std::chrono::duration_cast<exec::WallTime::duration>(
      std::chrono::duration<double>(defaults_.doubleValue(MainWindowView::kFileVaultSnoozedUntil))));
  // The polls since the button was pressed have already moved the clock on, so the remaining time
  // is a little under a day. Asking for more than 23 hours leaves room for them.
  EXPECT_GT(until, clock_->wallNow() + std::chrono::hours(23)) << "snoozed from the clock's time";
  // A change to "off" that the window sees at `at` (a poll moves the clock on by its interval).
  const auto change = [&](exec::WallTime at) {
    engine_->next.availability.fileVault = "on";
    poll();
    // Set after the "on" poll, which moves the clock as well. The next poll adds its interval, so
    // the window sees the change at exactly `at`.
    clock_->setWallTime(at - AppViewModel::kPollInterval);
    engine_->next.availability.fileVault = "off";
    poll();
  };
  // The two calls stand on either side of the limit: one second before it the snooze still holds,
  // and at the limit itself the sheet is shown. The end of the day therefore no longer belongs to
  // the snooze.
  change(until - std::chrono::seconds(1));
  EXPECT_EQ(view().currentSheet(), nullptr) << "a second before the day is over";
  change(until);
  ASSERT_NE(view().currentSheet(), nullptr) << "the day is over";
  EXPECT_EQ(view().currentSheet()->objectName(), QStringLiteral("fileVaultSheet"));
}

// Feeds the popup by hand with the bridge's snapshot after each poll, so that the checks read the
// state just published whether or not the popup is open on the screen.
TEST_F(ViewsTest, PopoverInEveryProviderState) {
  start();
  auto& popup = shell_->popup();
  popup.update(bridge_->snapshot());
  EXPECT_TRUE(popup.signedOutContent()->isVisibleTo(&popup));
  EXPECT_FALSE(popup.signedInContent()->isVisibleTo(&popup));
  EXPECT_TRUE(visibleTexts(popup).contains(QStringLiteral("Sign in to connect this computer.")));

  capture("views", popup, "popover-signed-out");

  signInThroughTheForm();
  TaskAssignment chat;
  chat.id = "t1";
  // The title of this type is checked below as "New kind": the underscore turns into a space and
  // the first letter into a capital. The name has to stay one that gets no special title.
  chat.type = "new_kind";
  chat.priority = TaskPriority::batch;
  // Each row gives what the engine reports and what the popup must then show. The idle row has to
  // stay ahead of the one with five tasks, because it supplies the height that the other is
  // compared with.
  const struct {
    const char* name;
    ConnectionStatus status;
    std::size_t tasks;
    const char* sentence;
    TV::Color dot;
    bool pulse;
    const char* pause;
    bool pauseEnabled;
  } cases[] = {
      {"connected-idle", ConnectionStatus::connected, 0, "Ready", TV::positive, false, "Pause", true},
      {"connected-working", ConnectionStatus::connected, 5, "Running work", TV::positive, false, "Pause", true},
      {"paused", ConnectionStatus::connected, 0, "Outside your scheduled hours", TV::silver2, false, "Resume", true},
      {"offline", ConnectionStatus::disconnected, 0, "Offline or asleep", TV::silver3, false, "Pause", false},
      {"connecting", ConnectionStatus::enrolling, 0, "Connecting\xE2\x80\xA6", TV::blue, true, "Pause", false},
      {"reconnecting", ConnectionStatus::reconnecting, 0, "Reconnecting\xE2\x80\xA6", TV::blue, true, "Pause", true},
  };
  // Zero means not measured yet; the first row without tasks fills it in and later ones leave it
  // alone.
  int idleHeight = 0;
  for (const auto& c : cases) {
    // A pause comes from the owner's schedule.
    gate_ = std::string(c.name) == "paused"
                ? RunConditionVerdict{false, AvailabilityState::outsideHours, "Outside your scheduled hours"}
                : RunConditionVerdict{};
    // Status and tasks are written anew for each row, as is the schedule's verdict above, so no
    // row depends on what the one before it left in the engine.
    engine_->next.status = c.status;
    engine_->next.activeTasks.assign(c.tasks, chat);
    // assign() made equal copies, so each gets its own id, from t0 to t4 in the row with five
    // tasks.
    for (std::size_t i = 0; i < c.tasks; ++i) engine_->next.activeTasks[i].id = "t" + std::to_string(i);
    poll();
    popup.update(bridge_->snapshot());
    EXPECT_EQ(popup.sentence()->text(), QString::fromUtf8(c.sentence)) << c.name;
    EXPECT_EQ(popup.statusDot()->tint(), c.dot) << c.name;
    EXPECT_EQ(popup.statusDot()->pulsing(), c.pulse) << c.name;
    EXPECT_EQ(popup.pauseButton()->text(), QString::fromUtf8(c.pause)) << c.name;
    EXPECT_EQ(popup.pauseButton()->isEnabled(), c.pauseEnabled) << c.name;
    EXPECT_EQ(popup.tasksBlock()->isVisibleTo(&popup), c.tasks > 0) << c.name;
    EXPECT_EQ(popup.stat(QStringLiteral("SCORE"))->text(), QString::fromUtf8("\xE2\x80\x94")) << c.name;
    EXPECT_EQ(popup.stat(QStringLiteral("FAILED"))->text(), QStringLiteral("0")) << c.name;
    // None of these states is a matter for the notice card: being offline or paused is told by the
    // sentence and the dot.
    EXPECT_FALSE(popup.noticeCard()->isVisibleTo(&popup)) << c.name;
    if (c.tasks == 0 && idleHeight == 0) idleHeight = popup.height();
    if (c.tasks == 5) {
      // Of the five tasks two get a row of their own, and the line below them counts the remaining
      // 5 - 2 = 3. The popup must have grown for them; at its idle height they would be cut off.
      EXPECT_GT(popup.height(), idleHeight + 40) << "the popup grows with its task rows";
      EXPECT_EQ(popup.findChildren<QWidget*>(QStringLiteral("task")).size(), 2);
      EXPECT_EQ(popup.moreLine()->text(), QString::fromUtf8("\xE2\x80\xA6" "and 3 more"));
      EXPECT_EQ(popup.findChild<QLabel*>(QStringLiteral("taskTitle"))->text(), QStringLiteral("New kind"));
    }

    capture("views", popup, std::string("popover-") + c.name);
    // The tray's mark differs in shape per state, not only in opacity.
    const ConnectionStatus shown = bridge_->snapshot().status;
    // Connected, paused and disconnected each have a shape of their own; whatever else there is,
    // such as enrolling and reconnecting, shares the connecting one.
    EXPECT_EQ(menuBarIcon(shown, false).shape, shown == ConnectionStatus::connected      ? TrayShape::earning
                                               : shown == ConnectionStatus::paused       ? TrayShape::paused
                                               : shown == ConnectionStatus::disconnected ? TrayShape::offline
                                                                                         : TrayShape::connecting)
        << c.name;
  }

  // Pause from the popup reaches the engine; sign-out asks first.
  gate_ = RunConditionVerdict{};
  // The table's last row left the engine reconnecting. The pause below should start from a
  // connected, idle engine, so that its sentence is the owner's pause and nothing else.
  engine_->next.status = ConnectionStatus::connected;
  engine_->next.activeTasks.clear();
  poll();
  popup.update(bridge_->snapshot());
  QTest::mouseClick(popup.pauseButton(), Qt::LeftButton);
  pump();
  // At least one call, not exactly one: what matters is that the pause reached the engine, and
  // telling it again does no harm to the check.
  EXPECT_GE(engine_->count("paused on"), 1u);
  // The popup shows the published state and not its own click, so a poll and a new snapshot are
  // needed before the sentence changes.
  poll();
  popup.update(bridge_->snapshot());
  EXPECT_EQ(popup.sentence()->text(), QStringLiteral("Paused by you"));
  EXPECT_EQ(popup.pauseButton()->text(), QStringLiteral("Resume"));
  QTest::mouseClick(find<QPushButton>(popup, QStringLiteral("signOut")), Qt::LeftButton);
  ASSERT_NE(popup.signOutAlert(), nullptr);
  popup.signOutAlert()->button(QMessageBox::Cancel)->click();
  pump();
  EXPECT_TRUE(bridge_->snapshot().signedIn);
}

// While the router link is down and the engine tries again, the dashboard's
// hero and the popover say what dropped it and when the next try is; both
// lines go once it is online again.
TEST_F(ViewsTest, WhileItTriesAgainTheDashboardAndPopoverSayWhyAndWhen) {
  // The next try is shown as a time of day, so the zone is fixed for this test. The optional lets
  // the old value be put back before the end of the scope, where tzset() has to run once more.
  std::optional<files::testing::ScopedEnv> utc(std::in_place, "TZ", "UTC");
  ::tzset();
  defaults_.set(WelcomeMoment::kSeenKey, defaults::Value(true));  // the capture shows the page, not the welcome
  start();
  shell_->mainWindow().resize(1100, 800);
  signInThroughTheForm();
  // A dropped link as the engine reports it, in four parts: the status, the sentence, the cause
  // and the time of the next try. The line expected below is put together from the last three.
  engine_->next.status = ConnectionStatus::reconnecting;
  engine_->next.statusError = "Reconnecting to the router";
  engine_->next.offlineCause = "Connection refused";
  engine_->next.nextAttemptAt = std::chrono::system_clock::from_time_t(1'700'000'004);  // 22:13:24 UTC
  poll();
  const QString reason = QStringLiteral("Reconnecting to the router (Connection refused); next try at 22:13:24");
  ASSERT_EQ(view().page(), AppRouter::Page::dashboard);
  auto* dashboard = dynamic_cast<ui::DashboardPage*>(view().pageWidget());
  ASSERT_NE(dashboard, nullptr);
  // The label is kept and asked again after the link is back, so the page has to hide this same
  // label and not build a new one.
  auto* heroReason = find<QLabel>(*dashboard, QStringLiteral("heroReason"));
  ASSERT_NE(heroReason, nullptr);
  EXPECT_EQ(find<QLabel>(*dashboard, QStringLiteral("headline"))->text(), QString::fromUtf8("Reconnecting\xE2\x80\xA6"));
  EXPECT_EQ(heroReason->text(), reason);
  EXPECT_TRUE(heroReason->isVisibleTo(dashboard));
  capture("views", shell_->mainWindow(), "window-dashboard-offline-retry");

  auto& popup = shell_->popup();
  popup.update(bridge_->snapshot());
  EXPECT_EQ(popup.reasonLine()->text(), reason);
  EXPECT_TRUE(popup.reasonLine()->isVisibleTo(&popup));
  // A label that does not wrap asks for the width of its whole text. A hint no wider than the
  // popup shows that the long line is broken.
  EXPECT_LE(popup.reasonLine()->sizeHint().width(), popup.width()) << "the line wraps inside the popup";
  capture("views", popup, "popover-offline-retry");

  // The cause and the time are cleared together with the status, as one report of a link that is
  // up; the line must then go from both places.
  engine_->next.status = ConnectionStatus::connected;
  engine_->next.statusError.reset();
  engine_->next.offlineCause.reset();
  engine_->next.nextAttemptAt.reset();
  poll();
  popup.update(bridge_->snapshot());
  EXPECT_FALSE(heroReason->isVisibleTo(dashboard)) << "online again";
  EXPECT_FALSE(popup.reasonLine()->isVisibleTo(&popup));
  // The variable must be back before tzset() reads it. The other way round, the C library would
  // keep UTC for the tests that follow in this process.
  utc.reset();
  ::tzset();
}

// Gives the window a state directly for the account switch, where no second account has to exist
// on the coordinator, and then posts toasts to it by hand.
TEST_F(ViewsTest, TheWindowFollowsTheModelsAccountSwitchAndToasts) {
  start();
  signInThroughTheForm();
  // A sign-in for another account waits for the owner: keep writes the status line.
  auto& window = view();
  // Starts from the real snapshot, so that the pending switch is the one thing that differs and
  // the window does not see a sign-out or a change of page along with it.
  ShellSnapshot pending = bridge_->snapshot();
  pending.accountSwitch = ShellAccountSwitch{"switch-1", "owner@example.com", "other@example.com"};
  window.update(pending);
  ASSERT_NE(window.currentSheet(), nullptr);
  auto* sheet = window.currentSheet();
  EXPECT_EQ(sheet->objectName(), QStringLiteral("accountSwitchSheet"));
  const QStringList texts = visibleTexts(*sheet);
  EXPECT_TRUE(texts.contains(QStringLiteral("This computer is signed in as owner@example.com. Continuing will sign it out "
                                            "and connect it as other@example.com.")));
  EXPECT_TRUE(texts.contains(
      QStringLiteral("Earnings for work this computer completes from now on would go to other@example.com.")));
  EXPECT_EQ(find<QPushButton>(*sheet, QStringLiteral("keep"))->text(), QStringLiteral("Keep owner@example.com"));
  capture("views", *sheet, "sheet-account-switch");
  QTest::keyClick(sheet, Qt::Key_Escape);  // Escape keeps
  pump();
  // The answer went from the sheet through the hooks to the view model, and its status line came
  // back through the bridge. This shows that Escape counts as an answer, "keep", and not as a
  // sheet merely closed.
  EXPECT_EQ(bridge_->snapshot().statusError, std::optional<std::string>(AppViewModel::kKeptAccount));
  // The window goes by the switch's id. "switch-1" has been answered, so the same pending state,
  // still on its way from the model, must not ask the owner again.
  window.update(pending);  // the same switch again before the model's answer arrives: no second sheet
  EXPECT_EQ(window.currentSheet(), nullptr);

  // Toasts stack oldest first; closing one leaves the others; each leaves on its own.
  ui::Toast first{QUuid::createUuid(), TV::ToastKind::info, QStringLiteral("Maintenance tonight"),
                  QStringLiteral("The coordinator restarts at 02:00 UTC."), QDateTime::currentDateTimeUtc()};
  ui::Toast second{QUuid::createUuid(), TV::ToastKind::error, QStringLiteral("A job failed"), std::nullopt,
                   QDateTime::currentDateTimeUtc()};
  window.postToast(first);
  window.postToast(second);
  // The host lays itself out when its events run; its geometry, read below, is not settled before
  // that.
  QCoreApplication::processEvents();
  ASSERT_EQ(window.toasts()->toasts().size(), 2u);
  EXPECT_TRUE(window.toasts()->isVisible());
  // In the window's bottom-right corner, inside the window.
  const QRect host = window.toasts()->geometry();
  EXPECT_GT(host.width(), 100);
  EXPECT_GT(host.height(), 40);
  // QRect's right and bottom are the last pixel inside, so equal values mean that the host ends
  // exactly at the window's edge.
  EXPECT_EQ(host.right(), window.rect().right());
  EXPECT_EQ(host.bottom(), window.rect().bottom());
  capture("views", shell_->mainWindow(), "window-toasts");
  auto toastViews = window.toasts()->findChildren<QWidget*>(QStringLiteral("toast"));
  ASSERT_EQ(toastViews.size(), 2);
  EXPECT_EQ(toastViews[1]->findChild<QLabel*>(QStringLiteral("detail")), nullptr) << "no detail, title alone";
  // Index 0 is the oldest toast. After its close button the newer one must be the one left, which
  // its title shows.
  toastViews[0]->findChild<QPushButton*>(QStringLiteral("close"))->click();
  ASSERT_EQ(window.toasts()->toasts().size(), 1u);
  EXPECT_EQ(window.toasts()->toasts()[0].title, QStringLiteral("A job failed"));
  // Real time passes here, and the test's clock is not moved. The wait ends as soon as the last
  // toast is gone; the ten seconds are just its upper limit.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.toasts()->toasts().empty(); }, 10000));
  EXPECT_FALSE(window.toasts()->isVisible()) << "an empty host takes no clicks";
}

// The real view model's poll loop feeds the energy monitor: ten idle polls
// at 20 W make the baseline, then 300 polls (600 s) of one job at 140 W add
// 120 W x 600 s = 0.02 kWh, $0.01 at a flat $0.50.
TEST_F(ViewsTest, DashboardAndEarningsFollowTheModelAndTheEnergyMonitor) {
  // The power reading below refers to this variable, so assigning to it later changes what the
  // next poll measures.
  double watts = 20;
  EnergyMonitor::Environment energy;
  energy.settings = &defaults_;
  energy.clock = clock_;
  energy.readPower = [&watts] {
    power::PowerReading reading;
    reading.systemWatts = watts;
    return reading;
  };
  // A fixed zone keeps the monitor's days the same on each machine, whatever its local time.
  energy.calendar = [] { return OwnerCalendar::inZone("UTC"); };
  energy_ = std::make_shared<EnergyMonitor>(energy);
  ElectricityTariff flat;
  flat.source = RateSource::manual;
  flat.tariffName = "Your rate";
  flat.averageUSDPerKWh = 0.5;
  energy_->setTariff(flat);
  start();
  shell_->mainWindow().resize(1100, 900);
  // The chip, the memory and the one media engine are the three parts of the summary line checked
  // further down.
  CapabilityProfile profile;
  profile.chip = "AMD Ryzen 7 7840U";
  profile.memoryGB = 32;
  profile.media.engines = 1;
  engine_->next.capability = profile;
  engine_->next.telemetry = LiveTelemetry{};
  engine_->next.availability.state = AvailabilityState::ready;
  engine_->next.availability.reason = "Ready for work";
  signInThroughTheForm();
  for (int i = 0; i < 10; ++i) poll();
  // An ASSERT, because the figures that follow are built on it: with a different baseline the
  // share of the job would no longer be 140 - 20 = 120 W.
  ASSERT_EQ(energy_->baselineWatts(), 20);

  TaskAssignment job;
  job.id = "0a1b2c3d-job";
  job.type = "mlx_llm";
  engine_->next.activeTasks = {job};
  watts = 140;
  // 300 polls in 600 s are 2 s each. 120 W over that time are 72,000 joules, and 3,600,000 joules
  // make one kWh, which gives the 0.02.
  for (int i = 0; i < 300; ++i) poll();
  ASSERT_EQ(view().page(), AppRouter::Page::dashboard);
  auto* dashboard = dynamic_cast<ui::DashboardPage*>(view().pageWidget());
  ASSERT_NE(dashboard, nullptr);
  const auto label = [&](QWidget& root, const char* name) { return find<QLabel>(root, QString::fromLatin1(name))->text(); };
  EXPECT_EQ(label(*dashboard, "headline"), QStringLiteral("Your computer is running work."));
  EXPECT_EQ(label(*dashboard, "activeEyebrow"), QStringLiteral("ACTIVE · 1"));
  EXPECT_EQ(label(*dashboard, "powerCost"), QStringLiteral("$0.01"));
  // The owner's figure is the job's share above the baseline, not the 140 W that the whole
  // computer draws.
  EXPECT_EQ(label(*dashboard, "powerWatts"), QStringLiteral("120 W from jobs now"));
  EXPECT_EQ(label(*dashboard, "summary"),
            QStringLiteral("AMD Ryzen 7 7840U · 32 GB memory · 1 media engine"));
  // At least one point for each poll with the job; the earlier idle polls may add some, hence no
  // exact count.
  EXPECT_GE(dashboard->sparkline(0)->pointCount(), 300u);
  EXPECT_TRUE(visibleTexts(*dashboard).contains(QStringLiteral("Connected to the network")));
  capture("views", shell_->mainWindow(), "window-dashboard-working");

  // The earnings page: the coordinator's summary and the week's power cost.
  QTest::mouseClick(view().sidebarRow(AppRouter::Page::earnings), Qt::LeftButton);
  auto* earnings = dynamic_cast<ui::EarningsPage*>(view().pageWidget());
  ASSERT_NE(earnings, nullptr);
  // The page holds its space while the coordinator's summary is on its way. Its texts mean nothing
  // until that request is answered.
  ASSERT_TRUE(pumpUntil([&] { return !earnings->reserved(); })) << "the summary did not arrive";
  ASSERT_NE(earnings->afterElectricity(), nullptr);
  EXPECT_TRUE(earnings->afterElectricity()->populated());
  const QStringList texts = visibleTexts(*earnings);
  EXPECT_TRUE(texts.contains(QStringLiteral("$17.00"))) << "last 7 days";
  EXPECT_TRUE(texts.contains(QStringLiteral("−$0.01"))) << "power cost";
  // The coordinator supplies the 17.00 and the energy monitor the 0.01; the difference is worked
  // out on this computer. The check fails if either source does not reach the page.
  EXPECT_TRUE(texts.contains(QStringLiteral("$16.99"))) << "net";
  capture("views", shell_->mainWindow(), "window-earnings");
  // Its button turns the window to the settings page.
  QTest::mouseClick(find<QPushButton>(*earnings->afterElectricity(), QStringLiteral("editRate")), Qt::LeftButton);
  pump();
  EXPECT_EQ(view().page(), AppRouter::Page::settings);
  EXPECT_EQ(model_->router().page, AppRouter::Page::settings);
}

// Calls hoverChanged() directly instead of moving a pointer, which leaves the two delays as the
// thing tested. They run in real time, so the waits here are real too.
TEST(InfoBubbleTest, OpensAfterRestingClosesAfterLeavingAndOnlyTheLatestChangeActs) {
  testApp();
  QWidget host;
  host.resize(200, 100);
  host.show();
  ui::InfoBubble info(QStringLiteral("Reliability counts finished jobs, uptime and checks passed over the last seven "
                                     "days; a long explanation wraps inside the bubble."),
                      &host);
  // In and out before the open delay: it never opens.
  info.hoverChanged(true);
  // Follows the first call with no event loop between them, so the opening cannot have happened
  // yet; the later change has to cancel it.
  info.hoverChanged(false);
  // Proving that nothing happens needs a wait longer than the open delay. Should that delay be
  // raised beyond 400 ms, this check would pass without testing anything.
  QTest::qWait(400);
  EXPECT_FALSE(info.presented());
  // Resting opens it.
  info.hoverChanged(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return info.presented(); }, 5000));
  EXPECT_LE(info.bubble()->width(), ui::InfoBubble::kMaxWidth);
  EXPECT_TRUE(info.bubble()->wordWrap());
  // Out and back before the close delay: it stays open.
  info.hoverChanged(false);
  info.hoverChanged(true);
  // The same holds here for the close delay: a close still pending from the first change would
  // have to strike within this wait.
  QTest::qWait(400);
  EXPECT_TRUE(info.presented());
  // Out for good: it closes.
  info.hoverChanged(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !info.presented(); }, 5000));
}

TEST(ThemeTest, FontsMarksAndTheDarkPalette) {
  auto& app = testApp();
  ui::applyTheme(app);
  EXPECT_TRUE(ui::loadFonts()) << "the bundled text face and the mono face are usable";
  // QFontInfo names the font that Qt really found, while QFont merely repeats the name asked for.
  // A face that failed to load would show up here as some substitute.
  EXPECT_EQ(QFontInfo(ui::font(TV::Face::text, 13)).family(), QStringLiteral("Inter Tight"));
  EXPECT_EQ(QFontInfo(ui::font(TV::Face::mono, 10.5, TV::Weight::medium)).family(), QStringLiteral("JetBrains Mono"));
  EXPECT_EQ(app.palette().color(QPalette::Window), ui::color(TV::bg));
  // The tolerance is finer than a step of 8-bit colour: 0.93 rounded to 237/255 is about 0.9294,
  // off by 0.0006, and would fail.
  EXPECT_NEAR(ui::color(TV::negative).redF(), 0.93, 1e-4);
  // The marks are drawn at the device's pixel ratio: crisp at 1x and 2x.
  for (const qreal ratio : {1.0, 2.0}) {
    const QPixmap mark = ui::brandMark(20, std::nullopt, ratio);
    // The mark is 20 units wide on the screen in both rounds; at a ratio of 2 it has 40 pixels,
    // and the pixmap has to carry the ratio or it would be drawn at double size.
    EXPECT_EQ(mark.width(), static_cast<int>(20 * ratio));
    EXPECT_EQ(mark.devicePixelRatio(), ratio);
    const QImage image = mark.toImage();
    EXPECT_GT(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 200) << "drawn, not empty";
    const QPixmap tinted = ui::brandMark(20, QColor(Qt::red), ratio);
    const QImage tintedImage = tinted.toImage();
    bool onlyRed = true;
    for (int y = 0; y < tintedImage.height(); ++y) {
      for (int x = 0; x < tintedImage.width(); ++x) {
        const QRgb pixel = tintedImage.pixel(x, y);
        // Fully transparent pixels are left out, since their colour is never seen. Pure red has no
        // green or blue, so any of either in a visible pixel comes from the mark's own colours.
        if (qAlpha(pixel) > 0 && (qGreen(pixel) > 0 || qBlue(pixel) > 0)) onlyRed = false;
      }
    }
    EXPECT_TRUE(onlyRed) << "a template mark takes its tint alone";
  }
  ui::Badge badge(QStringLiteral("Sealed"), TV::BadgeTone::positive, nullptr);
  // The badge turns its text into capitals itself, as does the eyebrow below, so callers pass the
  // words in normal spelling.
  EXPECT_EQ(badge.text(), QStringLiteral("SEALED"));
  EXPECT_EQ(ui::eyebrow(QStringLiteral("What you're signing in for"), TV::text3, nullptr)->text(),
            QStringLiteral("WHAT YOU'RE SIGNING IN FOR"));
}


// While the coordinator requires an update, the main window is covered by
// the required-update screen: the policy's message, the jobs line, the
// reminder, the check's error, the two buttons and the versions.
TEST(RequiredUpdateScreenTest, CoversTheWindowWithThePolicysTextsAndItsTwoActions) {
  // Builds the window alone, with hand-made snapshots and hooks and no view model behind it, so
  // that each text can be traced to one field of the snapshot.
  testApp();
  // Declared before the settings that live in it, so that it is destroyed after them.
  testing::TempDir dir{"required-update"};
  defaults::Defaults settings{dir / "settings.json"};
  // With onboarding done and the welcome seen, neither of the two can come up in this window
  // beside the screen under test.
  settings.set(MainWindowView::kOnboardingComplete, defaults::Value(true));
  settings.set(WelcomeMoment::kSeenKey, defaults::Value(true));
  int retries = 0;
  std::vector<std::string> opened;
  DesktopAppHooks hooks;
  hooks.clock = std::make_shared<exec::VirtualClock>();
  hooks.retryRequiredUpdate = [&] { ++retries; };
  hooks.openExternalUrl = [&](const std::string& url) { opened.push_back(url); };
  MainWindowView::Options options;
  // Empty widgets stand in for the pages. The parent passed in owns them, as Qt's parents do.
  options.makePage = [](AppRouter::Page, QWidget* parent) { return new QWidget(parent); };
  MainWindowView view(nullptr, hooks, settings, options);
  view.resize(1000, 680);
  view.show();

  ShellSnapshot snapshot;
  snapshot.signedIn = true;
  view.update(snapshot);
  // Either answer is fine before the first requirement: the screen has not been made yet, or it
  // has and is hidden.
  EXPECT_TRUE(!view.requiredUpdate() || !view.requiredUpdate()->isVisible()) << "nothing required, nothing shown";

  ProviderUpdatePolicy policy;
  policy.status = ProviderUpdateStatus::required;
  policy.minimumVersion = "2.4.0";
  policy.latestVersion = "2.5.1";
  policy.message = "This version of Tolvane can no longer take jobs. Install 2.4.0 or later to keep earning.";
  // The snapshot has a flag of its own beside the policy, and the window is given both. The task
  // count and the check's error fill two more of the lines.
  snapshot.updateRequired = true;
  snapshot.updatePolicy = policy;
  snapshot.activeTasks = 3;
  snapshot.requiredCheckError = "The server answered 503.";
  view.update(snapshot);
  ui::RequiredUpdateView* screen = view.requiredUpdate();
  ASSERT_TRUE(screen);
  EXPECT_TRUE(screen->isVisible());
  // It has to cover the sidebar as well as the page, or the owner could still move about behind
  // the requirement.
  EXPECT_EQ(screen->geometry(), view.rect()) << "it covers the whole window";
  const QStringList texts = visibleTexts(*screen);
  for (const char* text :
       {"Update required", "This version of Tolvane can no longer take jobs. Install 2.4.0 or later to keep earning.",
        "No new jobs will be accepted. 3 active job(s) will finish before the update installs and the app relaunches.",
        "We'll remind you once each day until this update is installed.",
        "The update check is currently unavailable: The server answered 503.",
        "Required version: 2.4.0 \xC2\xB7 Latest: 2.5.1"}) {
    // On a failure the message lists what the screen does show, which tells a changed wording from
    // a line that is missing.
    EXPECT_TRUE(texts.contains(qt(text))) << text << "\n" << texts.join("\n").toStdString();
  }
  EXPECT_EQ(screen->retryButton()->text(), QStringLiteral("Retry update"));
  EXPECT_EQ(screen->downloadButton()->text(), QStringLiteral("Open download page"));
  capture("views", view, "window-required-update");
  QTest::mouseClick(screen->retryButton(), Qt::LeftButton);
  QTest::mouseClick(screen->downloadButton(), Qt::LeftButton);
  EXPECT_EQ(retries, 1);
  ASSERT_EQ(opened.size(), 1u);
  // Just the path is checked, so the rest of the address may change without touching this test.
  EXPECT_NE(opened[0].find("/download"), std::string::npos) << opened[0];

  // No running job, no check error: the relaunch sentence, no error line.
  snapshot.activeTasks = 0;
  snapshot.requiredCheckError.reset();
  view.update(snapshot);
  // `screen` is the pointer from the first showing: the window updates the same view in place, and
  // its jobs line changes from the count to the relaunch sentence at zero tasks.
  EXPECT_EQ(screen->jobs()->text(), qt("No new jobs will be accepted. The update will install and Tolvane will relaunch "
                                       "automatically as soon as it is ready."));
  EXPECT_FALSE(screen->checkError()->isVisibleTo(screen));

  snapshot.updateRequired = false;
  view.update(snapshot);
  // The policy is still in the snapshot with its status at required. Clearing the flag alone is
  // enough to take the screen away.
  EXPECT_FALSE(screen->isVisible()) << "the screen goes with the requirement";
}

}  // namespace views_test
}  // namespace tolvane
