// The desktop shell offscreen over the real view model: the local test
// coordinator as the control plane, a fake provider engine, the bridge that
// hands the model's state to the windows on their turn, and pumps that run
// the model's executor and the windows' events together.
#pragma once

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_view_model_test_support.h"
#include "app/ui/desktop_shell.h"
#include "app/ui/main_window_view.h"
#include "app/ui/offscreen_test_support.h"
#include "app/ui/view_model_bridge.h"

namespace tolvane::testing {

class ShellFixture : public AppViewModelFixture {
 protected:
  void SetUp() override {
    AppViewModelFixture::SetUp();
    offscreenApp();
  }
  void TearDown() override {
    shell_.reset();
    QCoreApplication::processEvents();
    QuitGuard::shared().isEarning = [] { return false; };
    AppViewModelFixture::TearDown();
  }

  // The view model over `env` (its change hook is the bridge's), then the
  // shell over the bridge's hooks as `adjust` leaves them, on the dashboard.
  void startShell(AppViewModelEnvironment env, const std::function<void(DesktopAppHooks&)>& adjust = {}) {
    env.onChange = bridge_->onChangeHook();
    model_ = AppViewModel::create(env);
    bridge_->bind(model_);
    DesktopAppHooks hooks = bridge_->hooks();
    hooks.settings = &defaults_;
    hooks.openExternalUrl = [this](const std::string& url) { opened_.push_back(url); };
    if (adjust) adjust(hooks);
    shell_ = std::make_unique<DesktopShell>(hooks, defaults_);
    // As in the app: a change on the model's side is drawn on the windows' turn.
    bridge_->setNotifyWindows([this] {
      QMetaObject::invokeMethod(
          qApp,
          [this] {
            if (shell_) shell_->refresh();
          },
          Qt::QueuedConnection);
    });
    shell_->refresh();
    shell_->showMainWindow(AppRouter::Page::dashboard);
    pump();
  }

  // Runs the model's executor and the windows' events until nothing is left.
  void pump() {
    for (int i = 0; i < 6; ++i) {
      settle();
      QCoreApplication::processEvents();
    }
  }
  // The same in real time (network replies, the views' own timers) until `done`.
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

  ui::MainWindowView& view() { return shell_->view(); }

  std::shared_ptr<ViewModelBridge> bridge_ = ViewModelBridge::make();
  std::unique_ptr<DesktopShell> shell_;
  std::vector<std::string> opened_;
};

}  // namespace tolvane::testing
