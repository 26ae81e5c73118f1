#include "app/desktop_start.h"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "app/Diagnostics/diagnostics_reporter.h"
#include "app/Energy/energy_monitor.h"
#include "app/api_client.h"
#include "app/feedback_reporter.h"
#include "app/app_view_model.h"
#include "app/bundle_identity.h"
#include "app/error_presenter.h"
#include "app/device_state_engine_port.h"
#include "app/keychain_store.h"
#include "app/Execution/tool_guest_storage_authorization.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_cache_notice.h"
#include "app/Models/mlx_weights_downloader.h"
#include "app/Models/model_manager.h"
#include "app/Networking/trusted_download.h"
#include "app/ui/models_pane.h"
#include "app/notification_manager.h"
#include "app/provider_host.h"
#include "app/provider_instance_lock.h"
#include "app/provider_start_check.h"
#include "app/startup_cleanup.h"
#include "app/Energy/location_resolver.h"
#include "app/ui/settings_service.h"
#include "app/ui/hardware_requirement.h"
#include "app/ui/provider_agreement_center.h"
#include "app/ui/view_model_bridge.h"
#include "app/update_manager.h"
#include "platform/autostart/launch_at_login.h"
#include "platform/dbus/desktop_notification_center.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log_store.h"
#include "platform/exec/worker_pool.h"
#include "platform/log/logger.h"

#if TOLVANE_TESTING
#include "app/dev_coordinator.h"
#endif

namespace tolvane::DesktopStart {
namespace {

using namespace std::chrono_literals;

// Going offline at quit waits this long for the engine, then the app ends anyway.
constexpr auto kStopDeadline = 30s;
// Building the model touches only local state (keychain, settings, probes).
constexpr auto kStartDeadline = 60s;

log::Logger& startLog() {
  static log::Logger logger(kAppBundleIdentifier, "app");
  return logger;
}

// Runs `action` on `executor` and waits for it; its exception is rethrown here.
template <class Action>
void runOn(const asio::any_io_executor& executor, Action action, std::chrono::seconds deadline) {
  // Shared: after a missed deadline the task may still run.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(action));
  std::future<void> done = task->get_future();
  asio::post(executor, [task] { (*task)(); });
  if (done.wait_for(deadline) != std::future_status::ready) {
    throw std::runtime_error("the app model did not answer in time");
  }
  done.get();
}

}  // namespace

struct AppModel::State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  defaults::Defaults* settings = nullptr;
  std::shared_ptr<ViewModelBridge> bridge = ViewModelBridge::make();
  // Written on the windows' thread once they exist, read on the model's thread.
  std::mutex windowsMutex;
  DesktopWindows windows;

  // Touched on the model's thread only.
  std::shared_ptr<ProviderHost> host;
  std::shared_ptr<ProviderEnginePort> engine;
  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<UpdateManager> updates;
  std::shared_ptr<EnergyMonitor> energy;
  std::shared_ptr<ProviderAgreementCenter> agreement;
  std::shared_ptr<AppViewModel> model;
  std::shared_ptr<SettingsService> settingsService;
  // The models page's caches and downloads; the manager outlives every page task.
  std::shared_ptr<ModelManager> modelManager;
  std::shared_ptr<ModelsPaneServices> models;

  // The quit guard is read on the windows' thread; before they exist nobody reads it.
  void setInstallingUpdate(bool installing) {
    const auto set = [installing] { QuitGuard::shared().isInstallingUpdate = installing; };
    if (auto onWindowsThread = currentWindows().onWindowsThread) {
      onWindowsThread(set);
    } else {
      set();
    }
  }

  DesktopWindows currentWindows() {
    std::lock_guard lock(windowsMutex);
    return windows;
  }

  // While the app is in front a coordinator's notice is a toast in its window.
  std::function<void(const std::string&, const std::string&)> coordinatorNotice(std::shared_ptr<exec::Clock> clock) {
    return [this, clock](const std::string& title, const std::string& body) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock->wallNow().time_since_epoch()).count();
      auto post = [this, title, body, suffix = std::to_string(seconds)] {
        asio::post(io, [this, title, body, suffix] {
          if (notifications) notifications->post(NotificationManager::Alert::server, title, body, suffix);
        });
      };
      if (auto notice = currentWindows().notice) {
        notice(title, body, std::move(post));
      } else {
        post();
      }
    };
  }

  void build(std::shared_ptr<exec::Clock> clock, ComputeServiceConnector connect, KeychainStore keychain,
             const std::function<void(ProviderHostOptions&)>& configureHost) {
    const auto executor = io.get_executor();
    ProviderHostOptions hostOptions;
    if (configureHost) configureHost(hostOptions);
    hostOptions.clock = clock;
    hostOptions.connect = std::move(connect);
    hostOptions.keychain = std::move(keychain);
    // The engine's enrolments reach the agreement center and the hardware gate.
    hostOptions.environment.noteEnrollmentState = [this](const std::optional<std::string>& enrollmentState) {
      asio::post(io, [this, enrollmentState] {
        if (agreement) agreement->noteEnrollmentState(enrollmentState);
      });
    };
    hostOptions.environment.setHasEnrolled = [this](bool enrolled) {
      try {
        settings->set(HardwareRequirement::kHasEnrolledKey, defaults::Value(enrolled));
      } catch (const std::exception& error) {
        startLog().error("the enrolment flag was not stored: {}", error.what());
      }
      if (auto refresh = currentWindows().refresh) refresh();
    };
    notifications = std::make_shared<NotificationManager>(*settings, clock, std::make_shared<DesktopNotificationCenter>());
    // The coordinator's notices become the owner's notifications, at most as
    // often as the server alert allows; the manager lives on this thread.
    hostOptions.environment.notify = coordinatorNotice(clock);
    DiagnosticsReporter::startForProgram(hostOptions.apiBase, executor);
    host = ProviderHost::create(executor, std::move(hostOptions));
    engine = std::make_shared<DeviceStateEnginePort>(host->engine(), host->controlPlane());
    updates = std::make_shared<UpdateManager>(executor, clock, *settings, std::make_unique<PackageManagerUpdater>(executor),
                                              [this](bool installing) { setInstallingUpdate(installing); });

    // The windows open the full text themselves, with the browser hook they hold.
    agreement = std::make_shared<ProviderAgreementCenter>(
        ProviderAgreementCenter::Environment{host->client(), notifications, {}, bridge->onChangeHook()});

    AppViewModelEnvironment env;
    env.executor = executor;
    env.clock = clock;
    env.defaults = settings;
    env.keychain = host->keychain();
    env.api = host->client();
    env.engine = engine;
    env.notifications = notifications;
    env.updates = updates;
    env.setLaunchAtLogin = [](bool enabled) {
      if (!LaunchAtLoginManager(kAppBundleIdentifier).setEnabled(enabled))
        startLog().notice("the login item could not follow the setting");
    };
    env.showMainWindow = [this](AppRouter::Page page) {
      if (auto show = currentWindows().show) show(page);
    };
    env.presentError = [](const std::string& raw) { return ErrorPresenter::present(raw).message; };
    // The window says whether work runs by the engine's own run conditions:
    // a gate of its own over other readings would show "Paused" while the
    // engine runs work, or "Earning" while it turns work away.
    env.runConditionGate = host->engine()->environment().runConditions;
    // The settings page's facts are copied before the windows hear of a change.
    SettingsService::Environment settingsEnv;
    settingsEnv.settings = settings;
    settingsEnv.api = host->client();
    settingsEnv.notifications = notifications;
    settingsEnv.updates = updates;
    settingsEnv.location = std::make_shared<LocationResolver>(
        executor, std::make_shared<GeoClueLocationSource>(clock));
    settingsEnv.setLaunchAtLogin = env.setLaunchAtLogin;
    settingsEnv.subscribeDiagnostics = [](bool on) {
      on ? DiagnosticsReporter::shared().subscribe() : DiagnosticsReporter::shared().unsubscribe();
    };
    settingsEnv.presentError = env.presentError;
    settingsEnv.secretsStore = host->keychain().describeStore();
    settingsEnv.publish = bridge->onChangeHook();
    env.onChange = bridge->onChangeHook();
    env.refreshProviderAgreement = [center = agreement](std::optional<std::string> token) -> asio::awaitable<void> {
      if (token) co_await center->refresh(std::move(*token));
    };
    env.acceptProviderAgreement = [center = agreement](std::optional<std::string> token) -> asio::awaitable<void> {
      co_await center->accept(std::move(token));
    };
    bridge->bindAgreement(agreement);
    // The energy monitor lives beside the view model on its executor and is
    // fed by its poll loop; its changes reach the windows with the next
    // publish of the view model.
    auto sampler = std::make_shared<power::PowerSampler>(clock);
    EnergyMonitor::Environment energyEnv;
    energyEnv.settings = settings;
    energyEnv.clock = clock;
    energyEnv.readPower = [sampler] { return sampler->read(); };
    energy = std::make_shared<EnergyMonitor>(std::move(energyEnv));
    env.energyTick = [weak = std::weak_ptr<EnergyMonitor>(energy)](std::size_t activeTasks,
                                                                    std::optional<std::string> chip,
                                                                    exec::WallTime now) {
      if (auto monitor = weak.lock()) monitor->tick(activeTasks, chip, now);
    };
    env.resetEnergy = [weak = std::weak_ptr<EnergyMonitor>(energy)] {
      if (auto monitor = weak.lock()) monitor->reset();
    };
    env.setDisabledModelIDs = [](const std::set<std::string>& ids) {
      ModelAutoDownloadPolicy::shared().replaceDisabledIDs(ids);
    };
    // "Reset app data" removes every cached model under the removal lease and
    // the tool guest's saved places; a failure of either is shown as such.
    env.evictAllModels = [models = host->modelManager()] { return models->evictAll(); };
    env.resetToolAuthorizations = [this] { ToolGuestStorageSelection(*settings).resetAuthorizations(); };
    bridge->bindUpdates(updates);
    bridge->bindEnergy(energy);
    // The feedback sheet sends to the same control plane as the client.
    bridge->bindFeedback(std::make_shared<FeedbackReporter>(FeedbackReporter::Options{host->client()->baseURL(), clock}));
    settingsEnv.energy = energy;
    settingsService = SettingsService::make(std::move(settingsEnv));
    env.onChange = settingsService->onChangeHook();
    model = AppViewModel::create(std::move(env));
    buildModels(executor, clock);
  }

  // The host's model manager (the process-wide cache gate) and the
  // manifest-checked downloader, as the models page uses them.
  void buildModels(asio::any_io_executor executor, std::shared_ptr<exec::Clock> clock) {
    const auto changed = [] { ModelCacheNotice::shared().post(); };
    modelManager = host->modelManager();
    models = std::make_shared<ModelsPaneServices>();
    models->executor = executor;
    models->clock = std::move(clock);
    models->environment.manager = modelManager.get();
    models->environment.cacheChanged = changed;
    models->environment.downloader.verifiedManifestPayload = MLXWeightsDownloader::manifestReader(host->modelManifest());
    models->environment.downloader.cacheChanged = changed;
  }

  // Drops the view model (its loops end), then takes the engine offline with
  // a revision above every one the view model used.
  void stop() {
    // Quitting stops the page downloads at once; their staged files go with them.
    if (models) models->downloads.cancel();
    std::future<void> offline;
    runOn(
        io.get_executor(),
        [this, &offline] {
          const std::int64_t revision = model ? model->connectionRevision() + 1 : 1;
          model.reset();
          if (engine) offline = asio::co_spawn(io, engine->disconnect(false, revision), asio::use_future);
        },
        kStopDeadline);
    if (offline.valid() && offline.wait_for(kStopDeadline) != std::future_status::ready) {
      startLog().error("the provider did not go offline in time");
    } else if (offline.valid()) {
      try {
        offline.get();
      } catch (const std::exception& error) {
        startLog().error("going offline failed: {}", error.what());
      }
    }
    runOn(
        io.get_executor(),
        [this] {
          settingsService.reset();
          updates.reset();
          energy.reset();
          notifications.reset();
          engine.reset();
          host.reset();
        },
        kStopDeadline);
  }
};

AppModel::AppModel(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<AppModel> AppModel::start(AppModelOptions options) {
  if (!options.clock) throw std::invalid_argument("AppModel: a clock is required");
  // The headless root's start check, before anything is built or touched.
  requireProviderStartReady();
  auto state = std::make_unique<State>();
  state->settings = options.settings ? options.settings : &defaults::Defaults::standard();
  // The view model reads a migrated keychain.
  KeychainStore::migrateACLIfNeeded(*state->settings);
  // Before the windows: an install below the hardware requirement that was
  // signed in at this build's first start keeps the app.
  try {
    HardwareRequirement::seedGrandfatherForExistingInstall(
        HardwareRequirement::evaluateThisMachine(options.clock), *state->settings,
        [&options] { return options.keychain.loadSession().has_value(); });
  } catch (const std::exception& error) {
    startLog().error("the hardware requirement's first-start flag was not stored: {}", error.what());
  }
  State& held = *state;
  held.thread = std::thread([&held] { held.io.run(); });
  std::unique_ptr<AppModel> app(new AppModel(std::move(state)));
  runOn(
      held.io.get_executor(),
      [&held, clock = options.clock, connect = std::move(options.connect), keychain = std::move(options.keychain),
       configureHost = std::move(options.configureHost)]() mutable {
        held.build(std::move(clock), std::move(connect), std::move(keychain), configureHost);
      },
      kStartDeadline);
  // Bound on the view model's strand, where its state changes.
  runOn(
      held.model->strand(),
      [&held] {
        held.bridge->bind(held.model);
        held.settingsService->bind(held.model);
      },
      kStartDeadline);
  return app;
}

AppModel::~AppModel() {
  try {
    state_->stop();
  } catch (const std::exception& error) {
    startLog().error("the app model did not stop cleanly: {}", error.what());
  }
  state_->work.reset();
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

const std::shared_ptr<ViewModelBridge>& AppModel::bridge() const { return state_->bridge; }

const std::shared_ptr<ProviderHost>& AppModel::host() const { return state_->host; }

DesktopAppHooks AppModel::hooks() {
  DesktopAppHooks hooks = state_->bridge->hooks();
  hooks.settings = state_->settings;
  hooks.settingsService = state_->settingsService;
  hooks.models = state_->models;
  State* state = state_.get();
  hooks.checkForUpdates = [state] {
    asio::post(state->io, [state] {
      if (state->updates) state->updates->checkForUpdates();
    });
  };
  hooks.requestNotificationPermission = [state] {
    asio::post(state->io, [state] {
      if (state->notifications) state->notifications->refreshAuthStatus();
    });
  };
  hooks.attachWindows = [state](DesktopWindows windows) {
    auto refresh = windows.refresh;
    {
      std::lock_guard lock(state->windowsMutex);
      state->windows = std::move(windows);
    }
    state->bridge->setNotifyWindows(refresh);
    // A change published before the windows existed is drawn now.
    if (refresh) refresh();
  };
  return hooks;
}

std::optional<std::string> missingDisplay() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return std::nullopt;
  return "tolvane: there is no display to show the app on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
         "run the provider without a window with `tolvane --headless`";
}

int run(int argc, char** argv) {
  // Without a display the toolkit would abort; say so in one line instead.
  if (const auto problem = missingDisplay()) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  // The one clock of the app: the model, the clean-up and the downloads run on it.
  const std::shared_ptr<exec::Clock> clock = exec::systemClock();
  std::function<void(ProviderHostOptions&)> configureHost;
#if TOLVANE_TESTING
  std::optional<DevCoordinator> dev;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--dev-coordinator") continue;
    try {
      dev = DevCoordinator::read(argv[i + 1]);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tolvane: the local coordinator's description is unusable: %s\n", error.what());
      return 1;
    }
  }
  if (dev) {
    // Applied before the windows or the model's thread exist.
    ProviderHostOptions applied;
    dev->use(applied, clock);
    configureHost = [applied](ProviderHostOptions& options) {
      options.apiBase = applied.apiBase;
      options.routerURL = applied.routerURL;
      options.extraOfferedWorkloads = applied.extraOfferedWorkloads;
      options.environment.fileVault = applied.environment.fileVault;
      options.environment.runConditions = applied.environment.runConditions;
    };
  }
#endif
  // After the local coordinator's settings: they name the download hosts of a test build.
  TrustedDownload::installShared(clock);
  // Built only in the running instance: a second start hands over its links
  // and ends without touching the keychain, the settings or the provider.
  std::unique_ptr<ProviderInstanceLock> instance;
  std::unique_ptr<AppModel> model;
  const int status = runDesktopApp(argc, argv, {}, [&]() -> std::optional<DesktopAppHooks> {
    // One provider per user: a headless one may hold the lock.
    ProviderInstanceLock::Outcome outcome = ProviderInstanceLock::acquire();
    if (!outcome.lock) {
      std::fprintf(stderr, "tolvane: %s\n", outcome.refusal.c_str());
      return std::nullopt;
    }
    instance = std::move(outcome.lock);
    if (const auto problem = log::logToDefaultFile("tolvane")) {
      std::fprintf(stderr, "tolvane: no log file (%s)\n", problem->c_str());
    }
    StartupCleanup::run(exec::workerPool(), clock);
    try {
      AppModelOptions options;
      options.clock = clock;
      options.configureHost = configureHost;
      model = AppModel::start(std::move(options));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tolvane: the app could not start: %s\n", error.what());
      return std::nullopt;
    }
    return model->hooks();
  });
  // The windows are gone; now the provider goes offline.
  model.reset();
  return status;
}

}  // namespace tolvane::DesktopStart
