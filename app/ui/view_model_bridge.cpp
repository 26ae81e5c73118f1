/*
 * Stands between the view model, which works on its own strand, and the windows. In one direction
 * publish() copies the model's state into a snapshot under the mutex and then notifies the
 * windows, which read it through snapshot(). In the other, the functions from hooks() post actions
 * to the model's strand. The mutex guards the bridge's own members, not the model, so publish()
 * must be called where the model's state may be read.
 */
#include "app/ui/view_model_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/Energy/energy_monitor.h"
#include "app/Networking/control_plane_environment.h"
#include "app/app_view_model.h"
#include "app/feedback_sheet_model.h"
#include "app/ui/dashboard_model.h"
#include "app/ui/first_run_model.h"
#include "app/update_manager.h"
#include "platform/http/http_error.h"

namespace tolvane {

// The hooks rely on weak_from_this(), which works only when a shared pointer owns the bridge. The
// notifier is set without the lock because nobody else has the bridge yet.
std::shared_ptr<ViewModelBridge> ViewModelBridge::make(std::function<void()> notifyWindows) {
  auto bridge = std::make_shared<ViewModelBridge>();
  bridge->notifyWindows_ = std::move(notifyWindows);
  return bridge;
}

// The weak pointer lets whoever holds this callback outlive the bridge without keeping it alive;
// once the bridge is gone, the call does nothing.
std::function<void()> ViewModelBridge::onChangeHook() {
  return [weak = weak_from_this()] {
    if (auto bridge = weak.lock()) bridge->publish();
  };
}

// Stores the model weakly, points the quit guard at this bridge and publishes a first snapshot.
// The guard is shared, so the bridge bound last is the one it asks.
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

// Takes effect at the next publish(); one already past its locked part still calls the notifier it
// copied.
void ViewModelBridge::setNotifyWindows(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notifyWindows_ = std::move(notify);
}

// Does not publish: a ready update shows up in the snapshot at the next publish().
void ViewModelBridge::bindUpdates(const std::shared_ptr<UpdateManager>& updates) {
  std::lock_guard lock(mutex_);
  updates_ = updates;
}

// The reporter is held by a shared pointer, so the bridge keeps it alive, unlike the model,
// updates, energy monitor and agreement center.
void ViewModelBridge::bindFeedback(std::shared_ptr<const FeedbackReporter> reporter) {
  std::lock_guard lock(mutex_);
  feedback_ = std::move(reporter);
}

void ViewModelBridge::bindEnergy(const std::shared_ptr<EnergyMonitor>& energy) {
  std::lock_guard lock(mutex_);
  energy_ = energy;
}

void ViewModelBridge::bindAgreement(const std::shared_ptr<ProviderAgreementCenter>& agreement) {
  std::lock_guard lock(mutex_);
  agreement_ = agreement;
}

namespace {
// Gathers what the pages show into one object that is const once returned, so windows can read it
// without reaching into the model. The same `now` goes to the pages and the energy figures, so
// both describe one instant. Without an energy monitor those figures keep their default.
std::shared_ptr<const PageData> pageData(AppViewModel& model, const EnergyMonitor* energy, exec::WallTime now,
                                         std::optional<std::string> offlineReason) {
  auto data = std::make_shared<PageData>();
  data->offlineReason = std::move(offlineReason);
  const AppViewState& state = model.state();
  data->now = now;
  data->hasSession = state.session.has_value();
  if (state.session) {
    data->email = state.session->email;
    data->emailVerified = state.session->emailVerifiedAt.has_value();
  }
  data->promptEmailVerification = state.shouldPromptEmailVerification;
  data->status = state.connectionStatus;
  data->pauseReason = state.pauseReason;
  data->activeTasks = state.activeTasks;
  data->availability = state.availability;
  data->idleOnlyMode = state.routineConfig.idleOnlyMode;
  data->earnings = state.earnings;
  data->capability = state.capability;
  data->telemetry = state.telemetry;
  const auto& points = model.telemetryHistory().points();
  data->history.assign(points.begin(), points.end());
  data->reliability = state.deviceReliability;
  const auto& entries = model.activityLog().entries();
  // Copies from the front of the log, up to the display limit. std::min keeps the end iterator
  // inside a shorter log: with 3 entries and a higher limit, all 3 are copied.
  data->activity.assign(entries.begin(),
                        entries.begin() + static_cast<std::ptrdiff_t>(
                                              std::min(entries.size(), DashboardModel::kActivityShown)));
  data->jobsToday = model.jobsToday();
  data->unpaidJobsToday = model.unpaidJobsToday();
  data->avgJobDuration = model.avgJobDuration();
  if (energy) data->energy = EnergyFigures::of(*energy, now);
  return data;
}
// Without an agreement center the agreement field keeps its default; without a session the e-mail
// fields do.
std::shared_ptr<const FirstRunData> firstRunData(const AppViewState& state, const ProviderAgreementCenter* agreement) {
  auto data = std::make_shared<FirstRunData>();
  if (agreement) data->agreement = agreement->state();
  data->hasSession = state.session.has_value();
  if (state.session) {
    data->email = state.session->email;
    data->emailVerified = state.session->emailVerifiedAt.has_value();
  }
  return data;
}
}  // namespace

// Builds the snapshot under the lock, so a reader gets either the old one or the finished new one.
void ViewModelBridge::publish() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    const auto model = model_.lock();
    // With the model gone, the last snapshot stays in place and the windows are not notified.
    if (!model) return;
    // Replaces the whole snapshot, so it must come before the fields filled below, which it would
    // otherwise wipe.
    snapshot_ = shellSnapshot(model->state(), model->isUpdateRequired());
    snapshot_.jobsToday = model->jobsToday();
    snapshot_.avgJobDuration = model->avgJobDuration();
    snapshot_.failedToday = model->failedToday();
    // Held in a local so that the monitor stays alive while pageData() reads it through a raw
    // pointer.
    const auto energy = energy_.lock();
    snapshot_.pages = pageData(*model, energy.get(), model->clock()->wallNow(), snapshot_.reason);
    if (const auto updates = updates_.lock()) {
      snapshot_.updateReadyVersion = updates->updateReadyVersion();
      snapshot_.requiredCheckError = updates->requiredCheckError();
    }
    // The temporary from lock() lives until the end of this statement, so the raw pointer stays
    // valid for the whole call.
    snapshot_.firstRun = firstRunData(model->state(), agreement_.lock().get());
    earning_ = model->isEarning();
    // Copied here and called after the lock is released: a notifier that reads snapshot() takes
    // the same mutex.
    notify = notifyWindows_;
  }
  if (notify) notify();
}

// Returns a copy, so a later publish() does not change what the caller holds.
ShellSnapshot ViewModelBridge::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

// Answers from the value stored by the last publish() without touching the model, so it can be
// asked off the strand. The expired() test matters because publish() leaves earning_ as it was
// once the model is gone.
bool ViewModelBridge::isEarning() const {
  std::lock_guard lock(mutex_);
  return !model_.expired() && earning_;
}

// Queues an action on the model's strand and returns before it has run. With no model bound the
// action is dropped without a word to the caller, so a callback inside it is then never called.
void ViewModelBridge::onModel(std::function<void(AppViewModel&)> action) {
  std::shared_ptr<AppViewModel> model;
  {
    std::lock_guard lock(mutex_);
    model = model_.lock();
  }
  if (!model) return;
  // The queued closure holds the model weakly, so waiting work does not prolong its life; the lock
  // is taken when the action's turn comes.
  boost::asio::post(model->strand(), [weak = std::weak_ptr<AppViewModel>(model), action = std::move(action)] {
    if (auto held = weak.lock()) action(*held);
  });
}

// Hands the windows a set of functions that hold the bridge weakly and may outlive it. Call bind()
// first if the clock is needed: it is read once here, while the other hooks look up the model at
// each call.
DesktopAppHooks ViewModelBridge::hooks() {
  DesktopAppHooks hooks;
  {
    std::lock_guard lock(mutex_);
    if (const auto model = model_.lock()) hooks.clock = model->clock();
  }
  const std::weak_ptr<ViewModelBridge> weak = weak_from_this();
  const auto on = [weak](std::function<void(AppViewModel&)> action) {
    if (auto bridge = weak.lock()) bridge->onModel(std::move(action));
  };
  // Read directly under the mutex, not through the strand, because the caller needs the answer at
  // once.
  hooks.snapshot = [weak] {
    auto bridge = weak.lock();
    return bridge ? bridge->snapshot() : ShellSnapshot{};
  };
  hooks.handleUrl = [on](const std::string& url) { on([url](AppViewModel& model) { model.handleAuthCallback(url); }); };
  hooks.signOut = [on] { on([](AppViewModel& model) { model.signOut(); }); };
  hooks.selectPage = [on](AppRouter::Page page) { on([page](AppViewModel& model) { model.router().page = page; }); };
  hooks.becameActive = [on] { on([](AppViewModel& model) { model.applicationDidBecomeActive(); }); };
  hooks.togglePause = [on] { on([](AppViewModel& model) { model.togglePause(); }); };
  hooks.confirmAccountSwitch = [on] { on([](AppViewModel& model) { model.confirmAccountSwitch(); }); };
  hooks.keepAccount = [on] { on([](AppViewModel& model) { model.declineAccountSwitch(); }); };
  hooks.retryRequiredUpdate = [on] { on([](AppViewModel& model) { model.retryRequiredUpdate(); }); };
  hooks.consumeEmailPrompt = [on] { on([](AppViewModel& model) { model.setShouldPromptEmailVerification(false); }); };
  hooks.loadEarnings = [on] {
    // loadEarnings() is a coroutine: calling it does no more than create it, and co_spawn starts
    // it on the strand. Being detached, it reports nothing back to the window.
    on([](AppViewModel& model) {
      asio::co_spawn(model.strand(), model.loadEarnings(), asio::detached);
    });
  };
  hooks.clearJobHistory = [on] { on([](AppViewModel& model) { model.clearJobHistory(); }); };
  hooks.saveRoutineConfig = [on](RoutineConfig config) {
    on([config = std::move(config)](AppViewModel& model) { model.saveRoutineConfig(config); });
  };
  // Does not use `on`, because the target is the update manager. It still runs on the model's
  // strand, so both objects must be alive when the button is pressed, and the manager again when
  // the posted step runs.
  hooks.installUpdate = [weak] {
    auto bridge = weak.lock();
    if (!bridge) return;
    std::shared_ptr<UpdateManager> updates;
    std::shared_ptr<AppViewModel> model;
    {
      std::lock_guard lock(bridge->mutex_);
      updates = bridge->updates_.lock();
      model = bridge->model_.lock();
    }
    if (!updates || !model) return;
    asio::post(model->strand(), [held = std::weak_ptr<UpdateManager>(updates)] {
      if (auto live = held.lock()) live->installStagedUpdateNow();
    });
  };
  // Runs the sign-in as a coroutine and passes `done` the failure text, or no value on success.
  // `done` is called on the model's strand, not on the caller's thread, and must not be empty, as
  // it is not tested here.
  hooks.signIn = [on](std::string email, std::string password, std::function<void(std::optional<std::string>)> done) {
    on([email = std::move(email), password = std::move(password), done](AppViewModel& model) {
      asio::co_spawn(
          model.strand(),
          [](std::shared_ptr<AppViewModel> model, std::string email, std::string password,
             std::function<void(std::optional<std::string>)> done) -> asio::awaitable<void> {
            // A transport error reads "message (host: detail)", or "message (host)" when there is
            // no detail; other exceptions give their own message alone.
            std::optional<std::string> failure;
            try {
              co_await model->signIn(std::move(email), std::move(password));
            } catch (const http::Error& error) {
              // The transport's sentence is general: the details name the server and the cause.
              failure = std::string(error.what()) + " (" + ControlPlaneEnvironment::apiHost() +
                        (error.detail().empty() ? std::string() : ": " + error.detail()) + ")";
            } catch (const std::exception& error) {
              failure = error.what();
            }
            // The coroutine lambda captures nothing and takes all it needs as parameters. Those
            // are stored in the coroutine's frame and last across co_await, whereas captures would
            // go with the lambda object. The shared pointer keeps the model alive until the
            // sign-in ends.
            done(failure);
          }(model.shared_from_this(), email, password, done),
          asio::detached);
    });
  };
  hooks.beginSignup = [on](std::string email, std::function<void(std::optional<std::string>)> done) {
    on([email = std::move(email), done](AppViewModel& model) { done(model.beginBrowserSignUp(email)); });
  };
  // Both helpers take `on` by reference and copy it into the hooks they make, since the reference
  // is valid only during the call.
  addFirstRunHooks(hooks, on);
  addFeedbackHooks(hooks, on);
  return hooks;
}

void ViewModelBridge::addFeedbackHooks(DesktopAppHooks& hooks,
                                       const std::function<void(std::function<void(AppViewModel&)>)>& on) {
  using Done = std::function<void(const FeedbackSheetModel&, std::string)>;
  // The reporter is read at each send: it may be bound after the windows took their hooks.
  hooks.sendFeedback = [on, weak = weak_from_this()](const FeedbackSheetModel& entered, Done done) {
    auto bridge = weak.lock();
    if (!bridge) return;
    std::shared_ptr<const FeedbackReporter> reporter;
    {
      std::lock_guard lock(bridge->mutex_);
      reporter = bridge->feedback_;
    }
    // Captures the reporter by shared pointer, so it stays usable until the send ends even if
    // another one is bound meanwhile.
    on([reporter, entered, done = std::move(done)](AppViewModel& model) {
      if (!reporter) {
        // `entered` cannot be changed inside this closure, so the error goes into a copy, and
        // `done` gets that copy back.
        FeedbackSheetModel sheet = entered;
        sheet.errorMessage = "Feedback can't be sent from this app: it has no control plane to send to.";
        if (done) done(sheet, FeedbackSheetModel::thanksText(model));
        return;
      }
      asio::co_spawn(
          model.strand(),
          [](std::shared_ptr<AppViewModel> model, std::shared_ptr<const FeedbackReporter> reporter,
             FeedbackSheetModel sheet, Done done) -> asio::awaitable<void> {
            // send() works on the coroutine's own copy of the sheet, and `done` receives that same
            // copy with whatever send() changed in it.
            co_await sheet.send(*reporter, *model);
            if (done) done(sheet, FeedbackSheetModel::thanksText(*model));
          }(model.shared_from_this(), reporter, entered, done),
          asio::detached);
    });
  };
  hooks.feedbackContext = [on](std::function<void(std::string)> done) {
    on([done = std::move(done)](AppViewModel& model) {
      if (done) done(FeedbackReporter::contextHint(model));
    });
  };
}

void ViewModelBridge::addFirstRunHooks(DesktopAppHooks& hooks,
                                       const std::function<void(std::function<void(AppViewModel&)>)>& on) {
  using Done = std::function<void(std::optional<std::string>)>;
  // Runs an operation of the view model on its strand and hands `done` the failure text.
  const auto report = [on](std::function<asio::awaitable<void>(AppViewModel&)> operation, Done done) {
    // `operation` travels as a coroutine parameter, so values it captured, such as the code typed
    // by the user, live until it finishes.
    on([operation = std::move(operation), done = std::move(done)](AppViewModel& model) {
      asio::co_spawn(
          model.strand(),
          [](std::shared_ptr<AppViewModel> model, std::function<asio::awaitable<void>(AppViewModel&)> operation,
             Done done) -> asio::awaitable<void> {
            std::optional<std::string> failure;
            try {
              // Called inside the try, so an exception thrown while creating the operation is
              // reported just like one thrown while it runs.
              co_await operation(*model);
            } catch (const std::exception& error) {
              failure = error.what();
            }
            // May be empty: checkEmailVerified passes no callback and its outcome is dropped here.
            if (done) done(failure);
          }(model.shared_from_this(), operation, done),
          asio::detached);
    });
  };
  hooks.verifyEmail = [report](std::string code, Done done) {
    report([code](AppViewModel& model) { return model.verifyEmail(code); }, std::move(done));
  };
  hooks.resendVerification = [report](Done done) {
    report([](AppViewModel& model) { return model.resendVerification(); }, std::move(done));
  };
  hooks.checkEmailVerified = [report] {
    report([](AppViewModel& model) { return model.checkEmailVerified(); }, {});
  };
  hooks.acceptAgreement = [on] { on([](AppViewModel& model) { model.acceptProviderAgreement(); }); };
  // The center lives beside the view model: reached on the same strand.
  const std::weak_ptr<ViewModelBridge> weak = weak_from_this();
  // Posts through the view model's strand and looks the center up when the action runs, so a
  // center bound after the hooks were made is still found. Without a view model or a center the
  // action is skipped.
  const auto onCenter = [weak, on](std::function<void(ProviderAgreementCenter&)> action) {
    on([weak, action = std::move(action)](AppViewModel&) {
      auto bridge = weak.lock();
      if (!bridge) return;
      std::shared_ptr<ProviderAgreementCenter> center;
      {
        std::lock_guard lock(bridge->mutex_);
        center = bridge->agreement_.lock();
      }
      if (center) action(*center);
    });
  };
  hooks.reviewAgreement = [onCenter] { onCenter([](ProviderAgreementCenter& c) { c.presentSheet(); }); };
  hooks.dismissAgreement = [onCenter] { onCenter([](ProviderAgreementCenter& c) { c.dismissSheet(); }); };
}

}  // namespace tolvane
