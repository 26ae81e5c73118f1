// Connects the view model (an actor on its own executor) to the desktop
// windows (the toolkit's thread): the published state is copied on the view
// model's strand and read from any thread; the windows' actions are posted to
// the view model's strand. No toolkit header here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/app_shell.h"
#include "app/ui/desktop_app.h"

namespace tolvane {

class AppViewModel;
class EnergyMonitor;
class FeedbackReporter;
class ProviderAgreementCenter;
class UpdateManager;

class ViewModelBridge : public std::enable_shared_from_this<ViewModelBridge> {
 public:
  // `notifyWindows` is called after each change, on the view model's strand;
  // it must hand over to the windows' thread itself.
  static std::shared_ptr<ViewModelBridge> make(std::function<void()> notifyWindows = {});

  // For the view model's environment: called after every change of its state.
  std::function<void()> onChangeHook();
  // Binds the created view model (held weakly) and publishes its state once.
  // Call on the view model's strand. Also installs the quit guard's question.
  void bind(const std::shared_ptr<AppViewModel>& model);
  void setNotifyWindows(std::function<void()> notify);
  // The update manager whose staged version the windows show (held weakly;
  // it lives on the view model's executor).
  void bindUpdates(const std::shared_ptr<UpdateManager>& updates);
  // The energy monitor whose figures the pages show (held weakly; it lives
  // on the view model's executor).
  void bindEnergy(const std::shared_ptr<EnergyMonitor>& energy);
  // The provider agreement center the bar and the sheet show (held weakly;
  // it lives on the view model's executor).
  void bindAgreement(const std::shared_ptr<ProviderAgreementCenter>& agreement);
  // What the feedback sheet sends with (it holds no state between sends).
  void bindFeedback(std::shared_ptr<const FeedbackReporter> reporter);

  // Any thread.
  ShellSnapshot snapshot() const;
  // False once the view model is gone.
  bool isEarning() const;

  // The windows' hooks over this bridge.
  DesktopAppHooks hooks();

 private:
  void publish();
  void addFirstRunHooks(DesktopAppHooks& hooks, const std::function<void(std::function<void(AppViewModel&)>)>& on);
  void onModel(std::function<void(AppViewModel&)> action);
  void addFeedbackHooks(DesktopAppHooks& hooks, const std::function<void(std::function<void(AppViewModel&)>)>& on);

  std::weak_ptr<AppViewModel> model_;
  std::weak_ptr<UpdateManager> updates_;
  std::weak_ptr<EnergyMonitor> energy_;
  std::weak_ptr<ProviderAgreementCenter> agreement_;
  std::shared_ptr<const FeedbackReporter> feedback_;
  mutable std::mutex mutex_;
  ShellSnapshot snapshot_;
  bool earning_ = false;
  std::function<void()> notifyWindows_;
};

}  // namespace tolvane
