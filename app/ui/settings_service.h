// What the settings page reads and does, on the view model's side: a copy of
// the facts its cards show (run settings, tariff and power, notifications,
// version, diagnostics, posture, language packs), refreshed on the view
// model's strand after every change, and the cards' actions, each posted to
// that strand. Every change is stored by its own store (the run settings by
// the view model, the tariff by the energy monitor, the storage grants by the
// tool guest's selection, diagnostics in the settings) and applies at once.
// No toolkit here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Execution/tool_guest_bundle_lease.h"
#include "app/api_client_account_records.h"
#include "app/electricity_tariff.h"
#include "app/routine_config.h"
#include "app/ui/settings_model.h"
#include "platform/exec/asio.h"

namespace tolvane {

class APIClient;
class AppViewModel;
class EnergyMonitor;
class LocationResolver;
class NotificationManager;
class UpdateManager;
namespace defaults {
class Defaults;
}

struct SettingsFacts {
  RoutineConfig config;
  bool signedIn = false;
  std::string fullName;
  std::string email;
  // Electricity.
  std::optional<ElectricityTariff> tariff;
  std::string postalCode;
  std::optional<double> liveWatts;
  double marginalWatts = 0;
  bool isMeasured = false;
  std::optional<double> currentRate;
  std::optional<CheapestWindow> cheapestWindow;  // of the current month
  // Notifications, updates, diagnostics.
  bool notificationsAuthorized = false;
  std::string version = "dev";
  std::string build = "0";
  bool updateRequired = false;
  bool diagnosticsEnabled = true;
  // What the provider's posture probe measured ("pass"/"fail"/"on"/"off"/"unknown").
  std::string appSandboxed = "unknown";
  std::string fileVault = "unknown";
  // Where the session and keys are kept (the keychain's own sentence).
  std::string secretsStore;
  std::vector<SettingsRules::LanguagePack> languages;
};

class SettingsService : public std::enable_shared_from_this<SettingsService> {
 public:
  static constexpr std::string_view kDiagnosticsKey = "diagnosticsEnabled";
  static constexpr std::string_view kAccountPage = "https://tolvane.net/account";
  // Only web pages go to the browser: a link from the control plane never
  // reaches another handler of the desktop.
  static bool isWebAddress(const std::string& text);

  struct Environment {
    defaults::Defaults* settings = nullptr;  // outlives the service
    std::shared_ptr<const APIClient> api;
    std::weak_ptr<EnergyMonitor> energy;
    std::weak_ptr<UpdateManager> updates;
    std::weak_ptr<NotificationManager> notifications;
    std::shared_ptr<LocationResolver> location;  // none: location look-ups are unavailable
    std::function<void(bool enabled)> setLaunchAtLogin;
    // Starts or stops the crash-report subscription.
    std::function<void(bool enabled)> subscribeDiagnostics;
    // Raw failure text -> the sentence shown to the owner.
    std::function<std::string(const std::string&)> presentError;
    // After a change the service made or copied: publishes to the windows.
    std::function<void()> publish;
    VolumeProbe volumeProbe = probeVolume;
    // Where the keychain keeps the owner's secrets, said on the trust card.
    std::string secretsStore;
    std::filesystem::path languageModes{SettingsRules::kApertiumModes};
  };

  static std::shared_ptr<SettingsService> make(Environment environment);

  // Call on the view model's strand once it exists.
  void bind(const std::shared_ptr<AppViewModel>& model);
  // For the view model's environment: copies the facts, then publishes.
  std::function<void()> onChangeHook();

  // Any thread.
  SettingsFacts facts() const;

  // The page's actions; any thread. Each runs on the view model's strand;
  // `done` runs there too.
  void saveRoutineConfig(RoutineConfig config);
  // Sets the login item, then saves the model's own settings with it.
  void setLaunchAtLogin(bool on);
  // Saves; switching on asks the system again whether notifications may show.
  void setNotifications(RoutineConfig config);
  void setDiagnostics(bool on);
  void setTariff(std::optional<ElectricityTariff> tariff);
  void setPostalCode(std::string code);
  // The rate look-up: by the postal code, or by the computer's location when
  // none. Stores the suggestion; answers the other plans or the error text.
  struct RateLookupOutcome {
    std::vector<ElectricityTariff> candidates;
    std::optional<std::string> error;
  };
  void lookUpRates(std::optional<std::string> postalCode, std::function<void(RateLookupOutcome)> done);
  // Runs after the given schedule was saved.
  void applyOffPeakSchedule(CheapestWindow window);
  // No session: `done` is not called.
  void refreshConnectStatus(std::function<void(std::optional<ConnectStatusResponse>)> done);
  // The payout service's web page to open, or the friendly error; a link
  // that is not a web address is dropped.
  struct OnboardingOutcome {
    std::optional<std::string> link;
    std::optional<std::string> error;
  };
  void startPayoutOnboarding(std::function<void(OnboardingOutcome)> done);
  struct TrustOutcome {
    std::optional<ProviderTrustStatusResponse> status;
    std::optional<std::string> error;
  };
  void refreshTrustStatus(std::function<void(TrustOutcome)> done);
  void refreshToolGuestStorage(std::function<void(SettingsRules::ToolGuestStorageState)> done);
  // A chooser's outcome: the name, none when cancelled, or the error text.
  struct ChoiceOutcome {
    std::optional<std::string> name;
    std::optional<std::string> error;
  };
  // The VM bundle (true) or the task directory beside it.
  void chooseToolGuestStorage(bool bundle, std::optional<std::filesystem::path> chosen,
                              std::function<void(ChoiceOutcome)> done);
  // Removes the bundle grant (and with it the directory's), or only the directory's.
  void removeToolGuestStorage(bool bundle, std::function<void(SettingsRules::ToolGuestStorageState)> done);
  void refreshLanguages();
  void checkForUpdates();
  void signOut();
  void resetAppData();

  explicit SettingsService(Environment environment) : env_(std::move(environment)) {}

 private:
  void onModel(std::function<void(AppViewModel&)> action);
  // Runs `request` with the session's token on the view model's strand and
  // hands its result to `done`; nothing happens without a session.
  template <class Result>
  void signedInCall(std::function<asio::awaitable<Result>(std::shared_ptr<SettingsService>, std::string token)> request,
                    std::function<void(Result)> done);
  std::string friendly(const std::exception& failure) const;
  void refresh(AppViewModel& model);
  void changed();
  SettingsRules::ToolGuestStorageState readToolGuestStorage() const;

  Environment env_;
  mutable std::mutex mutex_;
  std::weak_ptr<AppViewModel> model_;
  SettingsFacts facts_;
  std::vector<SettingsRules::LanguagePack> languages_;
};

}  // namespace tolvane
