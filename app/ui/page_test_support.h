// The main window's pages offscreen over the real view model: a session
// signed in at the local test coordinator, a fake provider engine whose
// finished jobs the view model polls into its history, and a virtual clock
// that the window's own "now" follows. Captures go to the build folder.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <cstdlib>
#include <ctime>

#include "app/app_view_model_test_support.h"
#include "app/feedback_reporter.h"
#include "app/ui/main_window_view.h"
#include "app/ui/offscreen_test_support.h"
#include "app/ui/theme.h"
#include "app/ui/view_model_bridge.h"

namespace tolvane::testing {

// The shared offscreen application, with days starting at midnight UTC for
// the window and the view model alike, and the app's faces and theme.
inline QApplication& pagesTestApp() {
  static QApplication* app = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    QApplication* created = &offscreenApp();
    ui::loadFonts();
    ui::applyTheme(*created);
    return created;
  }();
  return *app;
}

class PagesFixture : public AppViewModelFixture {
 protected:
  // 2026-12-18 12:00:00 UTC.
  static constexpr std::int64_t kNoonUnix = 1797595200;

  void SetUp() override {
    AppViewModelFixture::SetUp();
    pagesTestApp();
    clock_->setWallTime(exec::WallTime(std::chrono::seconds(kNoonUnix)));
    defaults_.set(ui::MainWindowView::kOnboardingComplete, defaults::Value(true));
  }
  void TearDown() override {
    window_.reset();
    QCoreApplication::processEvents();
    QuitGuard::shared().isEarning = [] { return false; };
    AppViewModelFixture::TearDown();
  }

  // A signed-in, connected provider with the window on `page`.
  void start(AppRouter::Page page) {
    storeSession(signInAtCoordinator(), 86400);
    engine_->next.status = ConnectionStatus::connected;
    bridge_ = ViewModelBridge::make();
    auto env = environment();
    env.onChange = bridge_->onChangeHook();
    model_ = AppViewModel::create(env);
    bridge_->bind(model_);
    // Feedback goes to the local coordinator, as the app sends it to the control plane.
    FeedbackReporter::Options feedback;
    feedback.apiBase = boost::urls::url(server_.baseUrl());
    feedback.clock = clock_;
    bridge_->bindFeedback(std::make_shared<FeedbackReporter>(std::move(feedback)));
    hooks_ = bridge_->hooks();
    hooks_.settings = &defaults_;
    hooks_.openExternalUrl = [this](const std::string& url) { opened_.push_back(url); };
    hooks_.loadEarnings = [this] { ++earningsLoads_; };
    window_ = std::make_unique<ui::MainWindowView>(nullptr, hooks_, defaults_);
    window_->resize(1040, 720);
    bridge_->setNotifyWindows([this] {
      QMetaObject::invokeMethod(
          qApp,
          [this] {
            if (window_) window_->update(bridge_->snapshot());
          },
          Qt::QueuedConnection);
    });
    window_->update(bridge_->snapshot());
    window_->show();
    ASSERT_TRUE(pumpUntil([&] { return window_->signedIn() && engine_->stateReads >= 1; }));
    poll();
    window_->selectPage(page);
    pump();
  }

  // Runs the model's executor and the windows' events until nothing is left.
  void pump() {
    for (int i = 0; i < 6; ++i) {
      settle();
      QCoreApplication::processEvents();
      // Pages replaced by the window go now, as the app's event loop would take them.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  template <class Predicate>
  bool pumpUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
      QCoreApplication::processEvents();
    }
    pump();
    return true;
  }
  // One poll of the engine: the view model takes `engine_->pending` into its history.
  void poll() {
    pump();
    advance(AppViewModel::kPollInterval);
    pump();
  }

  Instant now() const { return Instant::fromWallTime(clock_->wallNow()); }
  Instant ago(double seconds) const { return now().advancedBy(std::chrono::duration<double>(-seconds)); }

  static QString clipboardText() { return QGuiApplication::clipboard()->text(); }

  std::shared_ptr<ViewModelBridge> bridge_;
  DesktopAppHooks hooks_;
  std::unique_ptr<ui::MainWindowView> window_;
  std::vector<std::string> opened_;
  int earningsLoads_ = 0;
};

}  // namespace tolvane::testing
