#include "app/ui/view_model_bridge.h"

#include <boost/asio/post.hpp>

#include "app/app_view_model.h"

namespace tolvane {

std::shared_ptr<ViewModelBridge> ViewModelBridge::make(std::function<void()> notifyWindows) {
  auto bridge = std::make_shared<ViewModelBridge>();
  bridge->notifyWindows_ = std::move(notifyWindows);
  return bridge;
}

std::function<void()> ViewModelBridge::onChangeHook() {
  return [weak = weak_from_this()] {
    if (auto bridge = weak.lock()) bridge->publish();
  };
}

void ViewModelBridge::bind(const std::shared_ptr<AppViewModel>& model) {
  {
    std::lock_guard lock(mutex_);
    model_ = model;
  }
  QuitGuard::shared().isEarning = [weak = weak_from_this()] {
    auto bridge = weak.lock();
    return bridge && bridge->isEarning();
  };
  publish();
}

void ViewModelBridge::setNotifyWindows(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notifyWindows_ = std::move(notify);
}

void ViewModelBridge::publish() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    const auto model = model_.lock();
    if (!model) return;
    snapshot_ = shellSnapshot(model->state(), model->isUpdateRequired());
    earning_ = model->isEarning();
    notify = notifyWindows_;
  }
  if (notify) notify();
}

ShellSnapshot ViewModelBridge::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

bool ViewModelBridge::isEarning() const {
  std::lock_guard lock(mutex_);
  return !model_.expired() && earning_;
}

void ViewModelBridge::onModel(std::function<void(AppViewModel&)> action) {
  std::shared_ptr<AppViewModel> model;
  {
    std::lock_guard lock(mutex_);
    model = model_.lock();
  }
  if (!model) return;
  boost::asio::post(model->strand(), [weak = std::weak_ptr<AppViewModel>(model), action = std::move(action)] {
    if (auto held = weak.lock()) action(*held);
  });
}

DesktopAppHooks ViewModelBridge::hooks() {
  DesktopAppHooks hooks;
  const std::weak_ptr<ViewModelBridge> weak = weak_from_this();
  const auto on = [weak](std::function<void(AppViewModel&)> action) {
    if (auto bridge = weak.lock()) bridge->onModel(std::move(action));
  };
  hooks.snapshot = [weak] {
    auto bridge = weak.lock();
    return bridge ? bridge->snapshot() : ShellSnapshot{};
  };
  hooks.handleUrl = [on](const std::string& url) { on([url](AppViewModel& model) { model.handleAuthCallback(url); }); };
  hooks.signOut = [on] { on([](AppViewModel& model) { model.signOut(); }); };
  hooks.selectPage = [on](AppRouter::Page page) { on([page](AppViewModel& model) { model.router().page = page; }); };
  hooks.becameActive = [on] { on([](AppViewModel& model) { model.applicationDidBecomeActive(); }); };
  return hooks;
}

}  // namespace tolvane
