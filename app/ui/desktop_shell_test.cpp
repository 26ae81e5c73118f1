/*
 * Tests the shell against recorded hooks and a snapshot each test edits, and the single-instance
 * link hand-over against real sockets and processes. The shell tests drive real menus, key presses
 * and the modal alert on an offscreen application. The hand-over tests start a separate probe
 * program, write raw bytes to the listener, or fork a child under another user id. Signals arrive
 * only while the event loop turns, so the tests wait in short qWait() steps. The quit guard is
 * shared by the whole process and has to be set up and reset around each shell test.
 */
#include "app/ui/desktop_shell.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLocalSocket>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/ui/main_window_view.h"
#include "app/ui/single_instance.h"
#include "app/ui/tray_popover.h"
#include "app/ui/offscreen_test_support.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace desktop_shell_test {

// One application object for the whole test program, drawn offscreen.
QApplication& testApp() { return testing::offscreenApp(); }

// Stands in for the app behind the shell: tests edit snapshot_ and the hooks log what the shell
// asks for. An edit reaches the widgets only through refresh(), while the quit guard reads
// snapshot_ directly.
class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApp();
    // The guard is a process-wide object, and this lambda captures the fixture.
    QuitGuard::shared().isEarning = [this] { return isEarning(snapshot_.status, snapshot_.activeTasks); };
    QuitGuard::shared().isInstallingUpdate = false;
  }
  // Drops the lambda that points at this fixture; left in place, it would read a destroyed object
  // in a later quit check.
  void TearDown() override { QuitGuard::shared().isEarning = [] { return false; }; }

  // Hooks not set here, such as togglePause and checkForUpdates, stay empty, and the shell must
  // cope with that.
  DesktopAppHooks hooks() {
    DesktopAppHooks h;
    h.clock = clock_;
    h.snapshot = [this] { return snapshot_; };
    h.selectPage = [this](AppRouter::Page page) { pages_.push_back(page); };
    h.signOut = [this] { ++signOuts_; };
    h.handleUrl = [this](const std::string& url) { urls_.push_back(url); };
    h.openExternalUrl = [this](const std::string& url) { opened_.push_back(url); };
    return h;
  }

  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  testing::TempDir dir_{"desktop-shell"};
  // Declared after dir_ because its path comes from it; being destroyed in reverse order, the
  // settings go before the folder object.
  defaults::Defaults settings_{dir_.path() / "defaults.json"};
  ShellSnapshot snapshot_;
  std::vector<AppRouter::Page> pages_;
  std::vector<std::string> urls_;
  std::vector<std::string> opened_;
  int signOuts_ = 0;
};

// Answers the next modal alert once it shows: checks its texts, ticks the
// suppression box when asked, presses the named button.
void answerAlert(const QString& button, bool tick, QStringList* seen) {
  // Must be called before the alert opens, since exec() blocks the caller. The timer fires inside
  // the alert's own event loop, so it lives on the heap and outlives this function; `seen` has to
  // stay valid until then.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, poll, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    // Stopped before the click, so the same alert is not answered twice.
    poll->stop();
    poll->deleteLater();
    *seen << box->text() << box->informativeText() << (box->checkBox() ? box->checkBox()->text() : QString());
    for (auto* b : box->buttons()) *seen << b->text();
    // Ticked before the button is pressed, because the press closes the alert.
    if (tick) box->checkBox()->setChecked(true);
    for (auto* b : box->buttons()) {
      if (b->text() == button) b->click();
    }
  });
  poll->start(10);
}

TEST_F(DesktopShellTest, QuitWhileEarningAsksAndKeepEarningHidesTheApp) {
  snapshot_.status = ConnectionStatus::connected;
  DesktopShell shell(hooks(), settings_);
  shell.showMainWindow(AppRouter::Page::dashboard);
  QStringList seen;
  answerAlert(QStringLiteral("Keep Earning"), false, &seen);
  EXPECT_FALSE(shell.shouldQuit());
  EXPECT_TRUE(shell.isHidden());
  EXPECT_FALSE(shell.mainWindow().isVisible());
  // Three texts come first, then at least two button labels. The platform's style decides the
  // button order, so the labels are looked up with contains() rather than by index.
  ASSERT_GE(seen.size(), 5);
  EXPECT_EQ(seen[0], QStringLiteral("Quit and stop earning?"));
  EXPECT_EQ(seen[1], QString::fromUtf8(QuitAlertText::kInformative.data(), QuitAlertText::kInformative.size()));
  EXPECT_EQ(seen[2], QStringLiteral("Don't ask again"));
  EXPECT_TRUE(seen.contains(QStringLiteral("Keep Earning")));
  EXPECT_TRUE(seen.contains(QStringLiteral("Quit")));
  // The box was left unticked, so nothing may be stored; the second quit below therefore asks
  // again.
  EXPECT_FALSE(settings_.boolValue(QuitGuard::kSuppressKey));

  // The Quit button ends the app.
  answerAlert(QStringLiteral("Quit"), false, &seen);
  EXPECT_TRUE(shell.shouldQuit());
}

// The suppression has to be kept even though the owner chose to stay. Paused with one active task
// still counts as earning, so the first quit asks.
TEST_F(DesktopShellTest, DontAskAgainWithKeepEarningStaysThenNextQuitDoesNotAsk) {
  snapshot_.status = ConnectionStatus::paused;
  snapshot_.activeTasks = 1;  // a job still runs while paused
  DesktopShell shell(hooks(), settings_);
  QStringList seen;
  answerAlert(QStringLiteral("Keep Earning"), true, &seen);
  EXPECT_FALSE(shell.shouldQuit());
  EXPECT_TRUE(settings_.boolValue(QuitGuard::kSuppressKey));
  int asked = 0;
  // This replacement would answer "keep", so a question asked by mistake shows up twice: in the
  // count and in a false result.
  shell.askOwner = [&] {
    ++asked;
    return QuitGuard::OwnerAnswer{true, false};
  };
  EXPECT_TRUE(shell.shouldQuit());
  EXPECT_EQ(asked, 0);
}

TEST_F(DesktopShellTest, QuitsWithoutAskingWhenNotEarningOrInstalling) {
  struct Case {
    ConnectionStatus status;
    std::size_t tasks;
    bool installing;
  };
  // The first three cases are not earning. The last one has a connected status and two tasks, and
  // ends without a question only because an update is being installed.
  const std::vector<Case> cases{{ConnectionStatus::disconnected, 0, false},
                                {ConnectionStatus::enrolling, 0, false},
                                {ConnectionStatus::reconnecting, 0, false},
                                {ConnectionStatus::connected, 2, true}};
  DesktopShell shell(hooks(), settings_);
  int asked = 0;
  shell.askOwner = [&] {
    ++asked;
    return QuitGuard::OwnerAnswer{true, false};
  };
  for (const auto& c : cases) {
    // No refresh() is needed, since the guard's lambda reads snapshot_ at the moment of the
    // decision.
    snapshot_.status = c.status;
    snapshot_.activeTasks = c.tasks;
    QuitGuard::shared().isInstallingUpdate = c.installing;
    EXPECT_TRUE(shell.shouldQuit());
  }
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(shell.isHidden());
}

// File has what a Linux app's File menu has: the window, signing out, Quit.
TEST_F(DesktopShellTest, FileMenuOpensTheWindowSignsOutAndQuits) {
  DesktopShell shell(hooks(), settings_);
  QMenu* file = nullptr;
  // The menu is found through the menu bar because action() knows items, not the menus that hold
  // them.
  for (QAction* top : shell.mainWindow().menuBar()->actions()) {
    if (top->text() == QStringLiteral("File")) file = top->menu();
  }
  ASSERT_NE(file, nullptr);
  QStringList titles;
  for (QAction* item : file->actions()) titles << (item->isSeparator() ? QStringLiteral("-") : item->text());
  // The first separator comes from the command list, the second is the one buildMenus() adds ahead
  // of Quit.
  EXPECT_EQ(titles, (QStringList{"Show Dashboard", "-", "Sign Out", "-", "Quit Tolvane"}));
  EXPECT_EQ(file->actions().back()->shortcut(), QKeySequence(QKeySequence::Quit));
}

TEST_F(DesktopShellTest, MenuShortcutsReachTheirCommands) {
  DesktopShell shell(hooks(), settings_);
  // An empty sequence means that the command must have no shortcut.
  const std::vector<std::pair<QString, QKeySequence>> shortcuts{
      {QStringLiteral("Show Dashboard"), QKeySequence(Qt::CTRL | Qt::Key_N)},
      {QStringLiteral("Dashboard"), QKeySequence(Qt::CTRL | Qt::Key_1)},
      {QStringLiteral("Help"), QKeySequence(Qt::CTRL | Qt::Key_6)},
      {QStringLiteral("Toggle Sidebar"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S)},
      {QString::fromUtf8("Settings\xE2\x80\xA6"), QKeySequence(Qt::CTRL | Qt::Key_Comma)},
      {QStringLiteral("Keyboard Shortcuts"), QKeySequence(Qt::CTRL | Qt::Key_Slash)},
      {QString::fromUtf8("Command Palette\xE2\x80\xA6"), QKeySequence(Qt::CTRL | Qt::Key_K)},
      {QStringLiteral("Sign Out"), QKeySequence()},
      {QString::fromUtf8("Send Feedback\xE2\x80\xA6"), QKeySequence()},
      {QString::fromUtf8("Check for Updates\xE2\x80\xA6"), QKeySequence()},
  };
  for (const auto& [title, keys] : shortcuts) {
    QAction* item = shell.action(title);
    ASSERT_NE(item, nullptr) << title.toStdString();
    EXPECT_EQ(item->shortcut(), keys) << title.toStdString();
  }

  shell.showMainWindow(AppRouter::Page::dashboard);
  // Forgets whatever opening the window may have reported, so that pages_ holds only what the key
  // press causes.
  pages_.clear();
  // Qt matches shortcuts against the active window, and offscreen there is no window manager to
  // activate one.
  QApplication::setActiveWindow(&shell.mainWindow());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.mainWindow()));
  QSignalSpy notices(&shell, &DesktopShell::noticePosted);
  QTest::keyClick(&shell.mainWindow(), Qt::Key_3, Qt::ControlModifier);
  QTest::keyClick(&shell.mainWindow(), Qt::Key_K, Qt::ControlModifier);
  QTest::keyClick(&shell.mainWindow(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
  // Ctrl+3 goes to the selectPage hook; the other two presses become notices, checked below in the
  // order they were pressed.
  EXPECT_EQ(pages_, std::vector<AppRouter::Page>{AppRouter::Page::jobs});
  ASSERT_EQ(notices.size(), 2);
  EXPECT_EQ(notices[0][0].toString(), QStringLiteral("tv.openPalette"));
  EXPECT_EQ(notices[1][0].toString(), QStringLiteral("tv.toggleSidebar"));

  // The address lands in opened_ through the hook, so no browser starts.
  shell.action(QStringLiteral("Provider Guide"))->trigger();
  EXPECT_EQ(opened_, std::vector<std::string>{"https://tolvane.net/providers"});
}

TEST_F(DesktopShellTest, SignOutFollowsTheSessionAndOutsideTextsArePlain) {
  DesktopShell shell(hooks(), settings_);
  QAction* signOut = shell.action(QStringLiteral("Sign Out"));
  // The default snapshot has no session, and the constructor has already applied it.
  EXPECT_FALSE(signOut->isEnabled());
  EXPECT_FALSE(shell.view().signedIn());

  // A reason from outside is shown as it is, never as rich text.
  snapshot_.signedIn = true;
  snapshot_.email = "owner@example.com";
  snapshot_.status = ConnectionStatus::paused;
  snapshot_.pauseReason = "<b>Paused</b> by policy";
  shell.refresh();
  EXPECT_TRUE(signOut->isEnabled());
  EXPECT_TRUE(shell.view().signedIn());
  // A QLabel left on automatic format would take the tags for markup and show bold text, so the
  // format is checked along with the text.
  EXPECT_EQ(shell.popup().sentence()->textFormat(), Qt::PlainText);
  EXPECT_EQ(shell.popup().sentence()->text(), QStringLiteral("<b>Paused</b> by policy"));
  EXPECT_EQ(shell.view().footerEmail()->textFormat(), Qt::PlainText);
  EXPECT_EQ(shell.view().footerEmail()->text(), QStringLiteral("owner@example.com"));
  signOut->trigger();
  EXPECT_EQ(signOuts_, 1);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { testApp(); }
  testing::TempDir dir_{"single-instance"};
  // A path inside the test's own folder keeps parallel runs and an installed app from meeting on
  // the same name.
  QString name_ = QString::fromStdString((dir_.path() / "instance").string());
};

TEST_F(SingleInstanceTest, SecondStartHandsItsLinkToTheRunningAppAndEnds) {
  SingleInstance running;
  ASSERT_TRUE(running.listen(name_));
  QSignalSpy received(&running, &SingleInstance::urlReceived);
  QSignalSpy reopened(&running, &SingleInstance::activationRequested);

  QProcess second;
  auto environment = QProcessEnvironment::systemEnvironment();
  // The probe reads its instance name from this variable, which leads it to the listener above.
  environment.insert(QStringLiteral("TOLVANE_INSTANCE_NAME"), name_);
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  second.setProcessEnvironment(environment);
  // Two arguments go in, but only the tolvane link may come out; the web address must be dropped.
  second.start(QStringLiteral(DESKTOP_FORWARD_PROBE),
               {QStringLiteral("https://elsewhere.example/x"), QStringLiteral("tolvane://auth/handoff?code=abc")});
  ASSERT_TRUE(second.waitForStarted(10000));
  // Waits up to 200 × 50 ms = 10 s. A blocking wait would stall this thread's event loop, where
  // the listener has to take the message from the second process.
  for (int i = 0; i < 200 && second.state() != QProcess::NotRunning; ++i) QTest::qWait(50);
  ASSERT_EQ(second.state(), QProcess::NotRunning) << "the second start did not hand over and end";
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  for (int i = 0; i < 100 && received.isEmpty(); ++i) QTest::qWait(20);
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0][0].toString(), QStringLiteral("tolvane://auth/handoff?code=abc"));
  // A start with a link also counts as one request to re-open the app.
  EXPECT_EQ(reopened.size(), 1);

  // A start without a link still re-opens the running app.
  QProcess third;
  third.setProcessEnvironment(environment);
  third.start(QStringLiteral(DESKTOP_FORWARD_PROBE), {});
  ASSERT_TRUE(third.waitForStarted(10000));
  for (int i = 0; i < 200 && third.state() != QProcess::NotRunning; ++i) QTest::qWait(50);
  EXPECT_EQ(third.exitCode(), 0);
  for (int i = 0; i < 100 && reopened.size() < 2; ++i) QTest::qWait(20);
  // The third start raises the re-open count from 1 to 2 and leaves the link count at 1.
  EXPECT_EQ(reopened.size(), 2);
  EXPECT_EQ(received.size(), 1);

  // A second listener under the same name is refused while the first runs.
  SingleInstance other;
  EXPECT_FALSE(other.listen(name_));
}

TEST_F(SingleInstanceTest, OversizedOrForeignMessagesDeliverNothing) {
  SingleInstance running;
  ASSERT_TRUE(running.listen(name_));
  QSignalSpy received(&running, &SingleInstance::urlReceived);
  // One reason for refusal each: the prefix puts the link 10 bytes over the URL limit, the next
  // message passes the message limit, the third has a foreign scheme, and the last lacks the
  // newline that ends a message.
  const std::vector<QByteArray> messages{
      QByteArray("tolvane://") + QByteArray(SingleInstance::kMaxUrlBytes, 'a') + '\n',
      QByteArray(SingleInstance::kMaxMessageBytes + 10, 'x'),
      QByteArray("file:///etc/passwd\n"),
      QByteArray("tolvane://cut-off-without-newline"),
  };
  for (const auto& message : messages) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(message);
    socket.waitForBytesWritten(5000);
    // Gives the listener time to read the bytes, and after the disconnect to finish with that
    // connection before the next one opens.
    QTest::qWait(50);
    socket.disconnectFromServer();
    QTest::qWait(50);
  }
  EXPECT_TRUE(received.isEmpty());

  // The same listener still takes a well-formed link afterwards.
  ASSERT_TRUE(SingleInstance::forward(name_, {QStringLiteral("tolvane://auth/handoff?code=ok")}));
  for (int i = 0; i < 100 && received.isEmpty(); ++i) QTest::qWait(20);
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0][0].toString(), QStringLiteral("tolvane://auth/handoff?code=ok"));
  // A newline ends a message, so a link that contains one would be cut in two on the way.
  EXPECT_FALSE(SingleInstance::isForwardable(QStringLiteral("tolvane://a\nb")));
}

// A process of another user (root switches to "nobody") that listens on, or
// connects to, a path socket; it reports through a pipe what it received.
class OtherUser {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;

  // Listens on `path`, accepts one connection within 3 s and reports every byte read.
  static OtherUser listening(const std::string& path) {
    // Binding happens in the prepare step, so once the parent sees ready() the socket accepts
    // connections.
    return OtherUser([path] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) return -1;
      return fd;
    }, [](int listening, int report) {
      pollfd wait{listening, POLLIN, 0};
      // The limit lets the child end when nobody connects; without it received() in the parent
      // would wait for good.
      if (::poll(&wait, 1, 3000) <= 0) return;
      const int peer = ::accept(listening, nullptr, nullptr);
      char buffer[512];
      pollfd more{peer, POLLIN, 0};
      // Reading stops when the peer closes or stays silent for one second.
      while (::poll(&more, 1, 1000) > 0) {
        const ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n <= 0) break;
        [[maybe_unused]] const ssize_t written = ::write(report, buffer, static_cast<std::size_t>(n));
      }
    });
  }
  // Connects to `path` and sends `message`.
  static OtherUser sending(const std::string& path, const std::string& message) {
    // A sender has nothing to prepare; 0 only means "not failed", and its work step ignores the
    // value.
    return OtherUser([] { return 0; }, [path, message](int, int) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
      [[maybe_unused]] const ssize_t written = ::write(fd, message.data(), message.size());
      ::close(fd);
    });
  }

  ~OtherUser() {
    // Reaps the child unless received() has done so and set pid_ to -1.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (report_ >= 0) ::close(report_);
  }
  bool ready() const { return ready_; }
  // Everything the other user's process received, once it has ended.
  std::string received() {
    // Blocks until the child exits, because read() returns 0 only when the pipe's last write end
    // closes. The leading status byte was taken by the constructor and is not part of the result.
    std::string all;
    char buffer[512];
    for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return all;
  }

 private:
  // Forks; the child drops its rights, runs prepare, reports one byte and then runs work. If the
  // pipe cannot be made, no child exists and ready() stays false.
  template <class Prepare, class Work>
  OtherUser(Prepare prepare, Work work) {
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe[0]);
      // The order matters: once the user id is dropped, the process may no longer change its
      // groups. The child leaves through _exit() so that it does not run the exit handlers it
      // inherited from the test program.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kGid) != 0 || ::setuid(kUid) != 0) ::_exit(3);
      // The listening socket, or 0 for a sender; -1 when it could not be made.
      const int prepared = prepare();
      const char ready = prepared >= 0 ? 'R' : 'F';
      [[maybe_unused]] const ssize_t written = ::write(pipe[1], &ready, 1);
      if (prepared < 0) ::_exit(2);
      work(prepared, pipe[1]);
      ::_exit(0);
    }
    ::close(pipe[1]);
    report_ = pipe[0];
    char first = 0;
    // Waits for the child's first byte. "F", or an end of file from a child that died early, both
    // leave ready_ false.
    ready_ = ::read(report_, &first, 1) == 1 && first == 'R';
  }

  pid_t pid_ = -1;
  int report_ = -1;
  bool ready_ = false;
};

TEST_F(SingleInstanceTest, LinksPassOnlyBetweenProcessesOfTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second uid needs root";
  // A folder both users may use, so only the peer check stands in the way.
  char folder[] = "/tmp/tolvane-peer-XXXXXX";
  // mkdtemp() writes the final name into the array and creates the folder for its owner alone,
  // hence the wider mode set next.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ::chmod(folder, 0777);
  const std::string foreign = std::string(folder) + "/foreign";
  const std::string ours = std::string(folder) + "/ours";
  const QString link = QStringLiteral("tolvane://auth/handoff?code=one-time-secret&state=s");

  {
    // Another user's listener under the name never receives the link.
    OtherUser listener = OtherUser::listening(foreign);
    ASSERT_TRUE(listener.ready());
    // Refusing is not enough on its own: the next check demands that not one byte of the link
    // reached the other side.
    EXPECT_FALSE(SingleInstance::forward(QString::fromStdString(foreign), {link}, 2000));
    EXPECT_EQ(listener.received(), "");
  }
  {
    // Our listener takes nothing from another user, even through an open socket.
    SingleInstance running;
    ASSERT_TRUE(running.listen(QString::fromStdString(ours)));
    ::chmod(ours.c_str(), 0777);
    QSignalSpy received(&running, &SingleInstance::urlReceived);
    QSignalSpy reopened(&running, &SingleInstance::activationRequested);
    OtherUser sender = OtherUser::sending(ours, "tolvane://auth/handoff?code=forged&state=s\n");
    ASSERT_TRUE(sender.ready());
    // Called only to wait for the sender to end; the pause after it lets the event loop deal with
    // the connection it left behind.
    sender.received();
    QTest::qWait(300);
    EXPECT_TRUE(received.isEmpty());
    EXPECT_TRUE(reopened.isEmpty());
    // The same user's link still arrives.
    ASSERT_TRUE(SingleInstance::forward(QString::fromStdString(ours), {link}));
    for (int i = 0; i < 100 && received.isEmpty(); ++i) QTest::qWait(20);
    // Shows that the listener was working all along, so the empty results above come from the
    // refusal.
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0][0].toString(), link);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace desktop_shell_test
}  // namespace tolvane
