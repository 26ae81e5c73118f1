#include "app/ui/desktop_shell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/ui/main_window_view.h"
#include "app/ui/single_instance.h"
#include "app/ui/tray_popover.h"
#include "platform/defaults/defaults.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

// One application object for the whole test program, drawn offscreen.
QApplication& testApp() {
  static int argc = 1;
  static char name[] = "tolvane_desktop_app_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    created->setQuitOnLastWindowClosed(false);
    return created;
  }();
  return *app;
}

class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApp();
    QuitGuard::shared().isEarning = [this] { return isEarning(snapshot_.status, snapshot_.activeTasks); };
    QuitGuard::shared().isInstallingUpdate = false;
  }
  void TearDown() override { QuitGuard::shared().isEarning = [] { return false; }; }

  DesktopAppHooks hooks() {
    DesktopAppHooks h;
    h.snapshot = [this] { return snapshot_; };
    h.selectPage = [this](AppRouter::Page page) { pages_.push_back(page); };
    h.signOut = [this] { ++signOuts_; };
    h.handleUrl = [this](const std::string& url) { urls_.push_back(url); };
    h.openExternalUrl = [this](const std::string& url) { opened_.push_back(url); };
    return h;
  }

  testing::TempDir dir_{"desktop-shell"};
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
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, poll, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    poll->stop();
    poll->deleteLater();
    *seen << box->text() << box->informativeText() << (box->checkBox() ? box->checkBox()->text() : QString());
    for (auto* b : box->buttons()) *seen << b->text();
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
  ASSERT_GE(seen.size(), 5);
  EXPECT_EQ(seen[0], QStringLiteral("Quit and stop earning?"));
  EXPECT_EQ(seen[1], QString::fromUtf8(QuitAlertText::kInformative.data(), QuitAlertText::kInformative.size()));
  EXPECT_EQ(seen[2], QStringLiteral("Don't ask again"));
  EXPECT_TRUE(seen.contains(QStringLiteral("Keep Earning")));
  EXPECT_TRUE(seen.contains(QStringLiteral("Quit")));
  EXPECT_FALSE(settings_.boolValue(QuitGuard::kSuppressKey));

  // The Quit button ends the app.
  answerAlert(QStringLiteral("Quit"), false, &seen);
  EXPECT_TRUE(shell.shouldQuit());
}

TEST_F(DesktopShellTest, DontAskAgainWithKeepEarningStaysThenNextQuitDoesNotAsk) {
  snapshot_.status = ConnectionStatus::paused;
  snapshot_.activeTasks = 1;  // a job still runs while paused
  DesktopShell shell(hooks(), settings_);
  QStringList seen;
  answerAlert(QStringLiteral("Keep Earning"), true, &seen);
  EXPECT_FALSE(shell.shouldQuit());
  EXPECT_TRUE(settings_.boolValue(QuitGuard::kSuppressKey));
  int asked = 0;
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
    snapshot_.status = c.status;
    snapshot_.activeTasks = c.tasks;
    QuitGuard::shared().isInstallingUpdate = c.installing;
    EXPECT_TRUE(shell.shouldQuit());
  }
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(shell.isHidden());
}

TEST_F(DesktopShellTest, MenuShortcutsReachTheirCommands) {
  DesktopShell shell(hooks(), settings_);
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
  pages_.clear();
  QApplication::setActiveWindow(&shell.mainWindow());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.mainWindow()));
  QSignalSpy notices(&shell, &DesktopShell::noticePosted);
  QTest::keyClick(&shell.mainWindow(), Qt::Key_3, Qt::ControlModifier);
  QTest::keyClick(&shell.mainWindow(), Qt::Key_K, Qt::ControlModifier);
  QTest::keyClick(&shell.mainWindow(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(pages_, std::vector<AppRouter::Page>{AppRouter::Page::jobs});
  ASSERT_EQ(notices.size(), 2);
  EXPECT_EQ(notices[0][0].toString(), QStringLiteral("tv.openPalette"));
  EXPECT_EQ(notices[1][0].toString(), QStringLiteral("tv.toggleSidebar"));

  shell.action(QStringLiteral("Provider Guide"))->trigger();
  EXPECT_EQ(opened_, std::vector<std::string>{"https://tolvane.net/providers"});
}

TEST_F(DesktopShellTest, SignOutFollowsTheSessionAndOutsideTextsArePlain) {
  DesktopShell shell(hooks(), settings_);
  QAction* signOut = shell.action(QStringLiteral("Sign Out"));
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
  QString name_ = QString::fromStdString((dir_.path() / "instance").string());
};

TEST_F(SingleInstanceTest, SecondStartHandsItsLinkToTheRunningAppAndEnds) {
  SingleInstance running;
  ASSERT_TRUE(running.listen(name_));
  QSignalSpy received(&running, &SingleInstance::urlReceived);
  QSignalSpy reopened(&running, &SingleInstance::activationRequested);

  QProcess second;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("TOLVANE_INSTANCE_NAME"), name_);
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  second.setProcessEnvironment(environment);
  second.start(QStringLiteral(DESKTOP_FORWARD_PROBE),
               {QStringLiteral("https://elsewhere.example/x"), QStringLiteral("tolvane://auth/handoff?code=abc")});
  ASSERT_TRUE(second.waitForStarted(10000));
  for (int i = 0; i < 200 && second.state() != QProcess::NotRunning; ++i) QTest::qWait(50);
  ASSERT_EQ(second.state(), QProcess::NotRunning) << "the second start did not hand over and end";
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  for (int i = 0; i < 100 && received.isEmpty(); ++i) QTest::qWait(20);
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0][0].toString(), QStringLiteral("tolvane://auth/handoff?code=abc"));
  EXPECT_EQ(reopened.size(), 1);

  // A start without a link still re-opens the running app.
  QProcess third;
  third.setProcessEnvironment(environment);
  third.start(QStringLiteral(DESKTOP_FORWARD_PROBE), {});
  ASSERT_TRUE(third.waitForStarted(10000));
  for (int i = 0; i < 200 && third.state() != QProcess::NotRunning; ++i) QTest::qWait(50);
  EXPECT_EQ(third.exitCode(), 0);
  for (int i = 0; i < 100 && reopened.size() < 2; ++i) QTest::qWait(20);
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
  EXPECT_FALSE(SingleInstance::isForwardable(QStringLiteral("tolvane://a\nb")));
}

}  // namespace
}  // namespace tolvane
