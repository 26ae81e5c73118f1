#include "app/desktop_start.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <fstream>

#include "app/app_shell.h"
#include "app/keychain_store.h"
#include "app/ui/view_model_bridge.h"
#include "platform/defaults/defaults.h"
#include "platform/keychain/file_keychain.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

TEST(DesktopStartTest, ScratchReapLogsOnlyWhenSomethingHappened) {
  testing::TempDir dir{"desktop-start"};
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(std::nullopt),
            "reaped 0 orphaned task dir(s), 0 bytes, 1 cleanup failure(s)");
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(dir.path()), std::nullopt);

  // A stray file well past the age limit is removed and logged.
  const auto stray = dir.path() / "stray";
  std::ofstream(stray) << "abc";
  const timeval old[2] = {{::time(nullptr) - 30000, 0}, {::time(nullptr) - 30000, 0}};
  ASSERT_EQ(::utimes(stray.c_str(), old), 0);
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(dir.path()), "reaped 1 orphaned task dir(s), 3 bytes, 0 cleanup failure(s)");
}

// The real app model (view model, provider host, notifications, updates) with
// a private keychain, settings and folders, drawn by the real app offscreen.
class DesktopAppModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"config", "data", "cache", "run", "tmp"}) std::filesystem::create_directories(dir_.path() / name);
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
    // No desktop bus: notifications are simply not allowed.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    KeychainStore::setBackendForTesting(std::make_shared<keychain::FileKeychain>(dir_.path() / "keychain"));
  }
  void TearDown() override {
    KeychainStore::setBackendForTesting(nullptr);
    QuitGuard::shared().isEarning = [] { return false; };
  }

  testing::TempDir dir_{"desktop-app-model"};
  defaults::Defaults settings_{dir_.path() / "settings.json"};
};

TEST_F(DesktopAppModelTest, SignedOutWindowShowsTheHeadlineOfTheRealModel) {
  DesktopStart::AppModelOptions options;
  options.settings = &settings_;
  auto model = DesktopStart::AppModel::start(options);
  EXPECT_TRUE(settings_.boolValue(KeychainStore::kMigratedFlagKey)) << "the keychain is migrated before the model reads it";
  EXPECT_EQ(model->bridge()->snapshot().headline, "Not signed in");
  EXPECT_FALSE(QuitGuard::shared().isEarning());

  struct Seen {
    QString title, headline, popupHeadline;
    bool signOutEnabled = true;
    bool windowVisible = false;
  } seen;
  DesktopAppHooks hooks = model->hooks();
  hooks.instanceName = (dir_.path() / "run" / "instance").string();
  auto attach = hooks.attachWindows;
  hooks.attachWindows = [&seen, attach](DesktopWindows windows) {
    attach(windows);
    // Read what the owner sees once the first change was drawn, then quit.
    QTimer::singleShot(200, [&seen] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<QMainWindow*>(widget); window && window->objectName() == "main") {
          seen.title = window->windowTitle();
          seen.windowVisible = window->isVisible();
          seen.headline = window->findChild<QLabel*>("headline")->text();
          for (QAction* action : window->findChildren<QAction*>()) {
            if (action->text() == "Sign Out") seen.signOutEnabled = action->isEnabled();
          }
        } else if (widget->windowFlags().testFlag(Qt::Popup)) {
          if (auto* label = widget->findChild<QLabel*>()) seen.popupHeadline = label->text();
        }
      }
      QCoreApplication::quit();
    });
  };
  static char name[] = "tolvane";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(runDesktopApp(1, argv, hooks), 0);
  EXPECT_EQ(seen.title, "Tolvane");
  EXPECT_TRUE(seen.windowVisible);
  EXPECT_EQ(seen.headline, "Not signed in");
  EXPECT_EQ(seen.popupHeadline, "Not signed in");
  EXPECT_FALSE(seen.signOutEnabled);

  // Quitting takes the provider offline and ends the model's thread in time.
  const auto before = std::chrono::steady_clock::now();
  model.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tolvane
