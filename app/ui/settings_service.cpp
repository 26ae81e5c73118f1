/*
 * Gathers the settings page's data into one mutex-guarded snapshot and carries out the page's
 * actions on the view model's strand. An action passes through onModel, which posts it to the
 * strand; there it changes the owning store, and where the snapshot is affected it usually ends in
 * changed(), which rebuilds the facts and then publishes. Calls to the control plane run as
 * coroutines on the same strand and report through a callback. The mutex covers the model pointer,
 * the facts and the language list, and is not held while other objects are called. Until bind()
 * has supplied a model, posted actions are dropped.
 */
#include "app/ui/settings_service.h"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "app/Energy/energy_monitor.h"
#include "app/Energy/location_resolver.h"
#include "app/Execution/tool_guest_storage_authorization.h"
#include "app/api_client.h"
#include "app/api_error.h"
#include "app/app_view_model.h"
#include "app/notification_manager.h"
#include "app/update_manager.h"
#include "platform/defaults/defaults.h"

namespace tolvane {

namespace {
// Turns a wall time into a calendar month in the machine's time zone, 1 to 12. tm_mon counts from
// 0, so July arrives as 6 and leaves as 7. If the conversion fails, the answer is January.
int localMonth(exec::WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return 1;
  return local.tm_mon + 1;
}
}  // namespace

bool SettingsService::isWebAddress(const std::string& text) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  return (parsed->scheme() == "https" || parsed->scheme() == "http") && parsed->has_authority() &&
         !parsed->host().empty();
}

// The service must be owned by a shared_ptr, since the actions and the change hook call
// shared_from_this() or weak_from_this(). The language list is filled before the pointer is handed
// out, so no lock is needed here.
std::shared_ptr<SettingsService> SettingsService::make(Environment environment) {
  auto service = std::make_shared<SettingsService>(std::move(environment));
  service->languages_ = SettingsRules::installedLanguagePacks(service->env_.languageModes);
  return service;
}

// The model must not be null. The lock ends before refresh(), which takes the same non-recursive
// mutex and would otherwise deadlock.
void SettingsService::bind(const std::shared_ptr<AppViewModel>& model) {
  {
    std::lock_guard lock(mutex_);
    model_ = model;
  }
  refresh(*model);
}

// The hook holds the service weakly, so whoever stores it doesn't extend the service's life.
// Called after the service is gone, it does nothing.
std::function<void()> SettingsService::onChangeHook() {
  return [weak = weak_from_this()] {
    if (auto service = weak.lock()) service->changed();
  };
}

SettingsFacts SettingsService::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

// Must run on the view model's strand, because refresh() reads the model's state. The facts are
// rebuilt before publishing, so a window that reacts by calling facts() finds the new values, and
// the mutex is free by then. Without a model only the publish happens.
void SettingsService::changed() {
  std::shared_ptr<AppViewModel> model;
  {
    std::lock_guard lock(mutex_);
    model = model_.lock();
  }
  if (model) refresh(*model);
  if (env_.publish) env_.publish();
}

// Builds a whole new snapshot from defaults instead of patching the old one, so nothing stale
// survives: after a sign-out the name and email are empty again, and without an energy monitor the
// tariff is too.
void SettingsService::refresh(AppViewModel& model) {
  SettingsFacts facts;
  const AppViewState& state = model.state();
  facts.config = state.routineConfig;
  facts.signedIn = state.session.has_value();
  if (state.session) {
    facts.fullName = state.session->fullName;
    facts.email = state.session->email;
  }
  if (const auto energy = env_.energy.lock()) {
    facts.tariff = energy->tariff();
    facts.postalCode = energy->postalCode();
    facts.liveWatts = energy->liveWatts();
    facts.marginalWatts = energy->marginalWatts();
    facts.isMeasured = energy->isMeasured();
    facts.currentRate = energy->currentRateUSDPerKWh();
    // The cheapest window depends on the month, so it is worked out anew at each refresh, with the
    // model's clock rather than the system's.
    if (facts.tariff) facts.cheapestWindow = facts.tariff->cheapestWindow(localMonth(model.clock()->wallNow()));
  }
  if (const auto notifications = env_.notifications.lock()) facts.notificationsAuthorized = notifications->authorized();
  facts.version = UpdateManager::currentVersion();
  facts.build = UpdateManager::currentBuild();
  facts.updateRequired = model.isUpdateRequired();
  // A key that was never stored leaves the default of true; only a stored value can switch the
  // fact off.
  if (env_.settings && env_.settings->object(kDiagnosticsKey)) {
    facts.diagnosticsEnabled = env_.settings->boolValue(kDiagnosticsKey);
  }
  facts.appSandboxed = state.availability.appSandboxed;
  facts.fileVault = state.availability.fileVault;
  facts.secretsStore = env_.secretsStore;
  // Locked only now, so readers wait for the final copy and not for the gathering above.
  // languages_ is read under the lock because refreshLanguages() replaces it under the same one.
  std::lock_guard lock(mutex_);
  facts.languages = languages_;
  facts_ = std::move(facts);
}

// Callable from any thread. The action is queued, not run inline, so callers return before it has
// taken effect. The queue holds the model weakly: if the model is gone when the turn comes, the
// action is dropped, along with any `done` callback inside it.
void SettingsService::onModel(std::function<void(AppViewModel&)> action) {
  std::shared_ptr<AppViewModel> model;
  {
    std::lock_guard lock(mutex_);
    model = model_.lock();
  }
  if (!model) return;
  asio::post(model->strand(), [weak = std::weak_ptr<AppViewModel>(model), action = std::move(action)] {
    if (auto held = weak.lock()) action(*held);
  });
}

void SettingsService::saveRoutineConfig(RoutineConfig config) {
  onModel([config = std::move(config)](AppViewModel& model) { model.saveRoutineConfig(config); });
}

void SettingsService::setLaunchAtLogin(bool on) {
  // `self` keeps the service alive while the action waits in the queue, which makes the use of
  // `this` valid. The other actions that touch members do the same.
  onModel([this, self = shared_from_this(), on](AppViewModel& model) {
    if (env_.setLaunchAtLogin) env_.setLaunchAtLogin(on);
    // The settings are read here on the strand, not when the caller asked, so changes saved in the
    // meantime are kept and only the login flag differs.
    RoutineConfig config = model.state().routineConfig;
    config.launchAtLogin = on;
    model.saveRoutineConfig(config);
  });
}

void SettingsService::setNotifications(RoutineConfig config) {
  onModel([this, self = shared_from_this(), config = std::move(config)](AppViewModel& model) {
    model.saveRoutineConfig(config);
    if (!config.enableNotifications) return;
    // Asking again reads what the desktop's notification service allows now.
    if (auto notifications = env_.notifications.lock()) notifications->refreshAuthStatus();
    changed();
  });
}

void SettingsService::setDiagnostics(bool on) {
  onModel([this, self = shared_from_this(), on](AppViewModel&) {
    // Stored before changed(), because refresh() reads this key back to fill the fact.
    if (env_.settings) env_.settings->set(kDiagnosticsKey, defaults::Value(on));
    if (env_.subscribeDiagnostics) env_.subscribeDiagnostics(on);
    changed();
  });
}

void SettingsService::setTariff(std::optional<ElectricityTariff> tariff) {
  onModel([this, self = shared_from_this(), tariff = std::move(tariff)](AppViewModel&) {
    // An empty tariff is passed on as it is. If the monitor no longer exists nothing is stored,
    // yet the facts are still refreshed and published.
    if (auto energy = env_.energy.lock()) energy->setTariff(tariff);
    changed();
  });
}

void SettingsService::setPostalCode(std::string code) {
  onModel([this, self = shared_from_this(), code = std::move(code)](AppViewModel&) {
    if (auto energy = env_.energy.lock()) energy->setPostalCode(code);
    changed();
  });
}

void SettingsService::lookUpRates(std::optional<std::string> postalCode, std::function<void(RateLookupOutcome)> done) {
  onModel([this, self = shared_from_this(), postalCode = std::move(postalCode), done = std::move(done)](
              AppViewModel& model) {
    // Without a session `done` is still called, at once and with a sign-in message, unlike the
    // calls that go through signedInCall().
    if (!model.state().session) {
      done({{}, std::string(SettingsRules::kSignInForRates)});
      return;
    }
    // The coroutine lambda captures nothing and takes all it needs as parameters. Its closure is a
    // temporary that dies when this statement ends, while parameters are copied into the coroutine
    // frame and last across each co_await.
    asio::co_spawn(
        model.strand(),
        [](std::shared_ptr<SettingsService> self, std::shared_ptr<AppViewModel> model, std::string token,
           std::optional<std::string> postalCode,
           std::function<void(RateLookupOutcome)> done) -> asio::awaitable<void> {
          RateLookupOutcome outcome;
          try {
            if (!self->env_.location) throw LocationResolverError::unavailable();
            Coordinate at;
            if (postalCode) {
              at = co_await self->env_.location->coordinate(*postalCode);
            } else {
              at = co_await self->env_.location->currentCoordinate();
              // Only a look-up by location stores a postal code, and only if one is found for the
              // coordinate. The rates are asked for by coordinate in both cases, so a missing code
              // doesn't stop the look-up.
              if (auto code = co_await self->env_.location->postalCode(at)) {
                if (auto energy = self->env_.energy.lock()) energy->setPostalCode(*code);
              }
            }
            if (!self->env_.api) throw std::runtime_error("no control-plane client");
            RateLookupResponse answer = co_await self->env_.api->rateLookup(token, at.latitude, at.longitude);
            // The suggestion is stamped with its source and the model's current time before it is
            // stored. It becomes the tariff without further confirmation; only the alternatives go
            // back as candidates.
            ElectricityTariff suggested = answer.suggested;
            suggested.source = RateSource::utility;
            suggested.fetchedAt = Instant::fromWallTime(model->clock()->wallNow());
            if (auto energy = self->env_.energy.lock()) energy->setTariff(suggested);
            outcome.candidates = std::move(answer.alternatives);
          } catch (const APIError& error) {
            // An HTTP failure is worded from its status and the server's message, so a 404 calls
            // message(404, ...). Other API errors show their own text.
            outcome.error = error.kind() == APIError::Kind::httpError
                                ? std::string(RateLookupFailure::message(static_cast<int>(error.status()), error.message()))
                                : std::string(error.what());
          } catch (const LocationResolverError& error) {
            outcome.error = error.what();
          } catch (const std::exception&) {
            // Handlers are tried in order, so this general one must stay last. It also takes the
            // missing-client error thrown above, whose text is replaced by the message for status
            // 0.
            outcome.error = std::string(RateLookupFailure::message(0, std::nullopt));
          }
          // Success and the caught failures meet here, so `done` is called once. changed() follows
          // it, so `done` should take its result from the outcome and not count on facts() being
          // up to date yet.
          done(std::move(outcome));
          self->changed();
        }(shared_from_this(), model.shared_from_this(), model.state().session->token, postalCode, done),
        asio::detached);
  });
}

void SettingsService::applyOffPeakSchedule(CheapestWindow window) {
  // The schedule is applied to the run settings as they stand when the action runs, so earlier
  // queued saves are not lost.
  onModel([window](AppViewModel& model) {
    model.saveRoutineConfig(SettingsRules::withOffPeakSchedule(model.state().routineConfig, window));
  });
}

template <class Result>
void SettingsService::signedInCall(
    std::function<asio::awaitable<Result>(std::shared_ptr<SettingsService>, std::string token)> request,
    std::function<void(Result)> done) {
  // With no session or no API client it returns without calling `done`, so a caller must not wait
  // for an answer. Nothing here catches what `request` throws, which is why each request passed in
  // turns its failures into a result.
  onModel([self = shared_from_this(), request = std::move(request), done = std::move(done)](AppViewModel& model) {
    if (!model.state().session || !self->env_.api) return;
    asio::co_spawn(
        model.strand(),
        [](std::shared_ptr<SettingsService> self, std::string token, decltype(request) request,
           decltype(done) done) -> asio::awaitable<void> { done(co_await request(self, std::move(token))); }(
            self, model.state().session->token, request, done),
        asio::detached);
  });
}

// Falls back to the raw failure text when no presenter was supplied.
std::string SettingsService::friendly(const std::exception& failure) const {
  return env_.presentError ? env_.presentError(failure.what()) : std::string(failure.what());
}

void SettingsService::refreshConnectStatus(std::function<void(std::optional<ConnectStatusResponse>)> done) {
  signedInCall<std::optional<ConnectStatusResponse>>(
      [](std::shared_ptr<SettingsService> self,
         std::string token) -> asio::awaitable<std::optional<ConnectStatusResponse>> {
        try {
          co_return co_await self->env_.api->connectStatus(std::move(token));
        } catch (const std::exception&) {
          co_return std::nullopt;  // shown as no account
        }
      },
      std::move(done));
}

void SettingsService::startPayoutOnboarding(std::function<void(OnboardingOutcome)> done) {
  signedInCall<OnboardingOutcome>(
      [](std::shared_ptr<SettingsService> self, std::string token) -> asio::awaitable<OnboardingOutcome> {
        OnboardingOutcome outcome;
        try {
          ConnectLinkResponse link = co_await self->env_.api->connectOnboardingLink(std::move(token));
          // A link that fails the check leaves both link and error empty, so `done` must handle an
          // outcome with neither.
          if (isWebAddress(link.accountLink)) outcome.link = std::move(link.accountLink);
        } catch (const std::exception& failure) {
          outcome.error = self->friendly(failure);
        }
        co_return outcome;
      },
      std::move(done));
}

void SettingsService::refreshTrustStatus(std::function<void(TrustOutcome)> done) {
  signedInCall<TrustOutcome>(
      [](std::shared_ptr<SettingsService> self, std::string token) -> asio::awaitable<TrustOutcome> {
        TrustOutcome outcome;
        try {
          outcome.status = co_await self->env_.api->providerTrustStatus(std::move(token));
        } catch (const std::exception& failure) {
          outcome.error = self->friendly(failure);
        }
        co_return outcome;
      },
      std::move(done));
}

// Reports two separate things: the authorized flags say a grant is stored, the names say it could
// be opened just now. A stored bundle that can't be opened thus gives bundleAuthorized true with
// no bundleName. Without settings the state stays at its defaults.
SettingsRules::ToolGuestStorageState SettingsService::readToolGuestStorage() const {
  SettingsRules::ToolGuestStorageState state;
  if (!env_.settings) return state;
  ToolGuestStorageSelection selection(*env_.settings);
  state.bundleAuthorized = selection.bookmark(ToolGuestStorageSelection::kBundleKey).has_value();
  state.directoryAuthorized = selection.bookmark(ToolGuestStorageSelection::kDirectoryKey).has_value();
  try {
    auto bundle = ToolGuestStorageAuthorization::makeTransferLease(selection, env_.volumeProbe);
    state.bundleName = bundle->name();
    try {
      // The directory's lease is made from the open bundle lease, hence the nesting: the directory
      // is stopped first, then the bundle. A failure here clears only the directory's name and
      // keeps the bundle's.
      auto directory = ToolGuestCloneStorageAuthorization::makeTransferLease(selection, *bundle, env_.volumeProbe);
      state.directoryName = directory->name();
      directory->stop();
    } catch (const std::exception&) {
      state.directoryName.reset();
    }
    bundle->stop();
  } catch (const std::exception&) {
    // If the bundle can't be opened the directory is never tried, and neither name is reported.
    state.bundleName.reset();
    state.directoryName.reset();
  }
  return state;
}

void SettingsService::refreshToolGuestStorage(std::function<void(SettingsRules::ToolGuestStorageState)> done) {
  onModel([this, self = shared_from_this(), done = std::move(done)](AppViewModel&) { done(readToolGuestStorage()); });
}

void SettingsService::chooseToolGuestStorage(bool bundle, std::optional<std::filesystem::path> chosen,
                                             std::function<void(ChoiceOutcome)> done) {
  // Ends without changed(), since the facts hold nothing about guest storage; the page learns the
  // result from `done`. Without settings `done` is not called.
  onModel([this, self = shared_from_this(), bundle, chosen = std::move(chosen), done = std::move(done)](AppViewModel&) {
    if (!env_.settings) return;
    ToolGuestStorageSelection selection(*env_.settings);
    ChoiceOutcome outcome;
    try {
      outcome.name = bundle ? ToolGuestStorageAuthorization::chooseBundle(selection, chosen, env_.volumeProbe)
                            : ToolGuestCloneStorageAuthorization::chooseDirectory(selection, chosen, env_.volumeProbe);
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    done(std::move(outcome));
  });
}

void SettingsService::removeToolGuestStorage(bool bundle,
                                             std::function<void(SettingsRules::ToolGuestStorageState)> done) {
  onModel([this, self = shared_from_this(), bundle, done = std::move(done)](AppViewModel&) {
    if (!env_.settings) return;
    ToolGuestStorageSelection selection(*env_.settings);
    if (bundle) selection.remove(ToolGuestStorageSelection::kBundleKey);
    // Runs in both cases, because a directory grant is of no use without the bundle its lease is
    // made from. The state is then read anew, so `done` sees what is really left.
    selection.remove(ToolGuestStorageSelection::kDirectoryKey);
    done(readToolGuestStorage());
  });
}

void SettingsService::refreshLanguages() {
  onModel([this, self = shared_from_this()](AppViewModel&) {
    // The look-up is done before locking, so callers of facts() don't wait for it. The inner scope
    // then frees the mutex before changed(), which locks it again.
    auto packs = SettingsRules::installedLanguagePacks(env_.languageModes);
    {
      std::lock_guard lock(mutex_);
      languages_ = std::move(packs);
    }
    changed();
  });
}

void SettingsService::checkForUpdates() {
  onModel([this, self = shared_from_this()](AppViewModel&) {
    if (auto updates = env_.updates.lock()) {
      // Cleared before the check starts; clearing it afterwards could wipe an error the new check
      // had just set.
      updates->setRequiredCheckError(std::nullopt);
      updates->checkForUpdates();
    }
  });
}

void SettingsService::signOut() {
  onModel([](AppViewModel& model) { model.signOut(); });
}

void SettingsService::resetAppData() {
  // The reset is itself a coroutine, spawned on the strand and not awaited, so this action returns
  // before the reset is complete and no result is reported.
  onModel([](AppViewModel& model) { asio::co_spawn(model.strand(), model.resetAppData(), asio::detached); });
}

}  // namespace tolvane
