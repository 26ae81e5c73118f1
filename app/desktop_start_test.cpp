#include "app/desktop_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "app/app_shell.h"
#include "app/keychain_store.h"
#include "app/Networking/trusted_download.h"
#include "app/provider_host.h"
#include "app/Security/shared_model_store_layout.h"
#include "app/Security/verified_model_store.h"
#include "app/device_state.h"
#include "app/provider_host_test_support.h"
#include "app/provider_instance_lock.h"
#include "app/ui/settings_service.h"
#include "app/ui/main_window_view.h"
#include "app/ui/toasts.h"
#include "app/ui/view_model_bridge.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/virtual_clock.h"
#include "platform/keychain/file_keychain.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/process/run_program.h"

namespace tolvane {
namespace {

TEST(DesktopStartTest, ScratchReapLogsOnlyWhenSomethingHappenedAndAgesOnTheInjectedClock) {
  testing::TempDir dir{"desktop-start"};
  exec::VirtualClock clock{std::chrono::system_clock::now()};
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(std::nullopt, clock),
            "reaped 0 orphaned task dir(s), 0 bytes, 1 cleanup failure(s)");
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(dir.path(), clock), std::nullopt);

  // A stray file is kept while young on the clock and removed, and logged,
  // once the clock has moved well past the age limit.
  const auto stray = dir.path() / "stray";
  std::ofstream(stray) << "abc";
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(dir.path(), clock), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(stray));
  clock.advance(std::chrono::seconds(30000));
  EXPECT_EQ(DesktopStart::reapOrphanedScratch(dir.path(), clock),
            "reaped 1 orphaned task dir(s), 3 bytes, 0 cleanup failure(s)");
  EXPECT_FALSE(std::filesystem::exists(stray));
}

// A desktop root that forgot to install the process's download is refused
// when its model starts, as the headless root is at its start, before the
// keychain, the settings or the provider are touched. Declared before the
// tests below, which install the download as the program does.
TEST(DesktopRootTest, ARootThatInstalledNoDownloadIsRefusedBeforeTheModelIsBuilt) {
  if (TrustedDownload::installed()) GTEST_SKIP() << "an earlier test of this process installed the download";
  testing::TempDir dir{"desktop-root-no-download"};
  defaults::Defaults settings{dir.path() / "settings.json"};
  DesktopStart::AppModelOptions options;
  options.clock = exec::systemClock();
  options.settings = &settings;
  options.keychain = KeychainStore(std::make_shared<keychain::FileKeychain>(dir.path() / "keychain"));
  std::unique_ptr<DesktopStart::AppModel> model;
  try {
    model = DesktopStart::AppModel::start(options);
    ADD_FAILURE() << "the model started";
  } catch (const ProviderHostError& error) {
    EXPECT_STREQ(error.what(), ProviderHost::kNoDownloadInstalled);
  }
  EXPECT_FALSE(settings.boolValue(KeychainStore::kMigratedFlagKey)) << "the keychain was touched before the refusal";
}

// The real app model (view model, provider host, notifications, updates) with
// a private keychain, settings and folders, drawn by the real app offscreen.
class DesktopAppModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program's root does before its model starts.
    TrustedDownload::installShared(exec::systemClock());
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
  }
  void TearDown() override {
    QuitGuard::shared().isEarning = [] { return false; };
  }

  testing::TempDir dir_{"desktop-app-model"};
  defaults::Defaults settings_{dir_.path() / "settings.json"};
};

TEST_F(DesktopAppModelTest, SignedOutWindowShowsTheHeadlineOfTheRealModel) {
  DesktopStart::AppModelOptions options;
  options.clock = exec::systemClock();
  options.settings = &settings_;
  options.keychain = KeychainStore(std::make_shared<keychain::FileKeychain>(dir_.path() / "keychain"));
  auto model = DesktopStart::AppModel::start(options);
  EXPECT_TRUE(settings_.boolValue(KeychainStore::kMigratedFlagKey)) << "the keychain is migrated before the model reads it";
  EXPECT_EQ(model->bridge()->snapshot().headline, "Not signed in");
  EXPECT_FALSE(QuitGuard::shared().isEarning());

  struct Seen {
    QString title;
    bool signInShown = false, popupSignedOut = false, popupSignedIn = true;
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
          if (auto* signIn = window->findChild<QWidget*>("signInView")) seen.signInShown = signIn->isVisibleTo(window);
          for (QAction* action : window->findChildren<QAction*>()) {
            if (action->text() == "Sign Out") seen.signOutEnabled = action->isEnabled();
          }
        } else if (widget->objectName() == "trayPopover") {
          if (auto* block = widget->findChild<QWidget*>("signedOut")) seen.popupSignedOut = block->isVisibleTo(widget);
          if (auto* block = widget->findChild<QWidget*>("signedIn")) seen.popupSignedIn = block->isVisibleTo(widget);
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
  EXPECT_TRUE(seen.signInShown) << "the window asks the owner to sign in";
  EXPECT_TRUE(seen.popupSignedOut);
  EXPECT_FALSE(seen.popupSignedIn);
  EXPECT_FALSE(seen.signOutEnabled);

  // The hooks hold parts of the model; as in the program, they go with the
  // windows, before the model.
  hooks = {};
  // Quitting takes the provider offline and ends the model's thread in time.
  const auto before = std::chrono::steady_clock::now();
  model.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

// The desktop's composition root leaves no hook of the engine empty, and its
// "Reset app data" empties the model caches (the app's folder and the shared
// store's staged snapshots) through the host's model manager.
TEST_F(DesktopAppModelTest, TheDesktopRootWiresEveryHookAndTheResetEmptiesTheModelCaches) {
  namespace fs = std::filesystem;
  DesktopStart::AppModelOptions options;
  options.clock = exec::systemClock();
  options.settings = &settings_;
  options.keychain = KeychainStore(std::make_shared<keychain::FileKeychain>(dir_.path() / "keychain"));
  auto model = DesktopStart::AppModel::start(options);
  EXPECT_EQ(model->host()->engine()->environment().unsetHooks(), std::vector<std::string>{});

  const fs::path managed = dir_.path() / "data" / "Tolvane" / "Models";
  fs::create_directories(managed);
  std::ofstream(managed / "whisper-base.bin") << "weights";
  const fs::path snapshots = VerifiedModelStore::modelRoot(true) / SharedModelStoreLayout::kSnapshotsName;
  fs::create_directories(snapshots / "MLXLLM" / std::string(64, 'a'));
  std::ofstream(snapshots / "MLXLLM" / std::string(64, 'a') / "model.safetensors") << "weights";

  DesktopAppHooks hooks = model->hooks();
  ASSERT_TRUE(hooks.settingsService);
  hooks.settingsService->resetAppData();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((fs::exists(managed) || fs::exists(snapshots)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(managed)) << "the app's model folder is gone";
  EXPECT_FALSE(fs::exists(snapshots)) << "the staged snapshots are gone";
  hooks = {};
  model.reset();
}

// A notice from the coordinator is a toast in the main window while the app
// is the active one, and the owner's notification otherwise.
TEST_F(DesktopAppModelTest, ACoordinatorNoticeIsAToastWhileTheAppIsInFront) {
  DesktopAppHooks hooks;
  hooks.clock = std::make_shared<exec::VirtualClock>(std::chrono::system_clock::now());
  hooks.settings = &settings_;
  hooks.instanceName = (dir_.path() / "run" / "instance").string();
  struct Seen {
    bool active = false;
    int otherwise = 0;
    std::vector<std::string> toasts;
  } seen;
  hooks.attachWindows = [&seen](DesktopWindows windows) {
    QTimer::singleShot(100, [&seen, windows] {
      QMainWindow* main = nullptr;
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QMainWindow*>(widget); window && window->objectName() == "main") main = window;
      if (main) {
        main->activateWindow();
        QApplication::setActiveWindow(main);
      }
      QTimer::singleShot(100, [&seen, windows, main] {
        seen.active = QGuiApplication::applicationState() == Qt::ApplicationActive;
        windows.notice("Scheduled maintenance", "The marketplace pauses at 02:00 UTC.", [&seen] { ++seen.otherwise; });
        QTimer::singleShot(100, [&seen, main] {
          if (auto* view = main ? main->findChild<ui::MainWindowView*>() : nullptr)
            for (const ui::Toast& toast : view->toasts()->toasts())
              seen.toasts.push_back(toast.title.toStdString() + "|" + toast.detail.value_or(QString()).toStdString());
          QCoreApplication::quit();
        });
      });
    });
  };
  static char name[] = "tolvane";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(runDesktopApp(1, argv, hooks), 0);
  if (seen.active) {
    EXPECT_EQ(seen.toasts, std::vector<std::string>{"Scheduled maintenance|The marketplace pauses at 02:00 UTC."});
    EXPECT_EQ(seen.otherwise, 0);
  } else {
    EXPECT_TRUE(seen.toasts.empty());
    EXPECT_EQ(seen.otherwise, 1) << "in the background the notice goes to the notification";
  }
}

// The desktop root against the local test coordinator, signed in: what the
// window says about running work is what the engine applies.
class DesktopAppModelOnlineTest : public testing::ProviderHostFixture {
 protected:
  DesktopAppModelOnlineTest() : ProviderHostFixture("desktop-app-model-online", testing::ControlPlaneAccount{}) {}

  // The session in the keychain, as a sign-in in the window leaves it.
  void signIn() {
    const auto host = ProviderHost::create(io_.get_executor(), options(serviceConnector()));
    run(host->signIn("owner@example.com", "correct horse"));
  }

  files::testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", (dir_ / "run").string()};
  files::testing::ScopedEnv stateHome_{"XDG_STATE_HOME", (dir_ / "state").string()};
  files::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  defaults::Defaults settings_{dir_ / "settings.json"};
};

// The engine refuses work under its run conditions (here: outside the
// owner's hours); the window shows the engine's own verdict and reason, not
// one of its own over other readings (it said "Earning" while the engine
// turned work away, or "Paused" while the engine ran work).
TEST_F(DesktopAppModelOnlineTest, TheWindowShowsTheRunConditionsTheEngineApplies) {
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  signIn();
  ProviderHostOptions hostOptions = options(serviceConnector());
  std::atomic<int> engineAsked{0};
  hostOptions.environment.runConditions = [&engineAsked](const RoutineConfig&, const std::optional<LiveTelemetry>&) {
    ++engineAsked;
    return RunConditionVerdict{false, AvailabilityState::outsideHours, std::string("Outside scheduled hours")};
  };
  DesktopStart::AppModelOptions modelOptions;
  modelOptions.clock = exec::systemClock();
  modelOptions.settings = &settings_;
  modelOptions.keychain = keychain_;
  modelOptions.connect = serviceConnector();
  modelOptions.configureHost = [hostOptions](ProviderHostOptions& into) { into = hostOptions; };
  auto model = DesktopStart::AppModel::start(modelOptions);
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.empty() && !all.back().framesOfType("heartbeat").empty(); },
                                std::chrono::seconds(60)));
  const bool shown = eventually(
      [&] {
        const ShellSnapshot snapshot = model->bridge()->snapshot();
        return snapshot.status == ConnectionStatus::paused && snapshot.pauseReason == "Outside scheduled hours";
      },
      std::chrono::seconds(30));
  const ShellSnapshot snapshot = model->bridge()->snapshot();
  EXPECT_TRUE(shown) << "status " << static_cast<int>(snapshot.status) << ", reason "
                     << snapshot.pauseReason.value_or("(none)");
  EXPECT_GT(engineAsked.load(), 0);
  model.reset();
}

#ifdef TOLVANE_PATH
// The installed program as the owner meets it, offscreen: the first start is
// the running app; a second start hands its link over and ends at once
// without building anything; the session's end quits the app cleanly.
class DesktopProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (first_ > 0) {
      ::kill(first_, SIGKILL);
      ::waitpid(first_, nullptr, 0);
    }
  }

  std::map<std::string, std::string> environment() {
    const auto root = dir_.path();
    for (const char* name : {"config", "data", "cache", "run", "tmp"}) std::filesystem::create_directories(root / name);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    return {{"HOME", root.string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"TMPDIR", (root / "tmp").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}};
  }

  void startFirst() {
    const auto env = environment();
    const auto errFile = dir_.path() / "first.err";
    first_ = ::fork();
    ASSERT_GE(first_, 0);
    if (first_ == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::execl(TOLVANE_PATH, TOLVANE_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // Waits for `done` in real time; generous, as the machine may be loaded.
  template <class Predicate>
  static bool waitFor(Predicate done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testing::TempDir dir_{"desktop-program"};
  pid_t first_ = -1;
};

TEST_F(DesktopProgramTest, SecondStartHandsOverItsLinkAndTheSessionsEndQuitsCleanly) {
  startFirst();
  // The view model wrote its settings once it was built; the window follows at once.
  const auto settings = dir_.path() / "config" / "tolvane" / "defaults.json";
  ASSERT_TRUE(waitFor([&] { return readFile(settings).find("jobHistorySchemaVersion") != std::string::npos; }))
      << readFile(dir_.path() / "first.err");
  const auto socket = dir_.path() / "run" / "tolvane" / "app.instance";
  EXPECT_TRUE(std::filesystem::exists(socket));

  const auto second = testing::runProgram(TOLVANE_PATH, {"tolvane://auth/callback?code=abc"}, environment());
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "") << "a second start touches neither the keychain nor the provider";

  // A headless start of the same user is refused while the app runs.
  const auto headless = testing::runProgram(TOLVANE_PATH, {"--headless"}, environment());
  EXPECT_EQ(headless.exitStatus, 1);
  EXPECT_NE(headless.err.find("tolvane: Tolvane is already running for this user (process " + std::to_string(first_) +
                              ")"),
            std::string::npos)
      << headless.err;

  ASSERT_EQ(::kill(first_, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(first_, &status, WNOHANG) == first_; }));
  first_ = -1;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without any display: help and version still answer, the app says in one
// line why it cannot show itself, and a headless provider of the same user
// keeps a desktop start from running a second provider.
TEST_F(DesktopProgramTest, WithoutADisplayHelpAnswersAndTheAppRefusesInOneLine) {
  auto env = environment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env[name] = "";
  const auto help = testing::runProgram(TOLVANE_PATH, {"--help"}, env);
  EXPECT_EQ(help.exitStatus, 0) << help.err;
  EXPECT_NE(help.out.find("usage: tolvane"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--headless --sign-in"), std::string::npos) << help.out;
  const auto version = testing::runProgram(TOLVANE_PATH, {"--version"}, env);
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out.rfind("Tolvane ", 0), 0u) << version.out;

  const auto app = testing::runProgram(TOLVANE_PATH, {}, env);
  EXPECT_EQ(app.exitStatus, 1) << "not an abort";
  EXPECT_EQ(app.err,
            "tolvane: there is no display to show the app on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
            "run the provider without a window with `tolvane --headless`\n");
}

TEST_F(DesktopProgramTest, ADesktopStartBesideARunningProviderOfTheSameUserIsRefused) {
  const auto env = environment();
  // The lock as a running headless provider holds it.
  const auto folder = dir_.path() / "run" / "tolvane";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ProviderInstanceLock::Outcome held = ProviderInstanceLock::acquire(folder);
  ASSERT_TRUE(held.lock) << held.refusal;
  const auto app = testing::runProgram(TOLVANE_PATH, {}, env);
  EXPECT_EQ(app.exitStatus, 1);
  EXPECT_NE(app.err.find("tolvane: Tolvane is already running for this user (process " + std::to_string(::getpid()) +
                         ")"),
            std::string::npos)
      << app.err;
}
#endif

}  // namespace
}  // namespace tolvane
