// The app's one view model: an actor on the main executor for the whole life
// of the app. It holds the signed-in session, the owner's run settings and the
// local job history, drives the provider engine (connect, poll, pause) and the
// account-level refresh loops, and publishes the state the windows draw. Views
// only read `state()` (on the main executor) and call the operations below.
//
// Every task it starts holds it weakly and re-checks, after each wait, that it
// was not cancelled and that the session is still the one it started with, so
// no late result of an old session reaches the published state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity_log.h"
#include "app/app_router.h"
#include "app/availability_snapshot.h"
#include "app/earnings_records.h"
#include "app/job_record.h"
#include "app/keychain_store.h"
#include "app/provider_engine_port.h"
#include "app/routine_config.h"
#include "app/routine_manager.h"
#include "app/session_records.h"
#include "app/telemetry_history.h"
#include "platform/exec/actor.h"
#include "platform/exec/clock.h"
#include "platform/exec/shared_task.h"

namespace tolvane {

class APIClient;
class NotificationManager;
class UpdateManager;
namespace defaults {
class Defaults;
}

// A sign-in for another account that waits for the owner's confirmation.
struct PendingAccountSwitch {
  std::string id;    // fresh UUID: one confirmation per pending switch
  std::string from;  // e-mail signed in now, as it was
  std::string to;    // e-mail of the handoff's account, as it was
  LoginResponse response;
};

// What the views read. Changed only on the main executor.
struct AppViewState {
  std::optional<UserSession> session;
  std::optional<CapabilityProfile> capability;
  std::optional<LiveTelemetry> telemetry;
  std::vector<TaskAssignment> activeTasks;
  ConnectionStatus connectionStatus = ConnectionStatus::disconnected;
  std::optional<std::string> statusError;
  // While the engine tries again: why it went offline, when the next try is.
  std::optional<std::string> offlineCause;
  std::optional<exec::WallTime> nextAttemptAt;
  std::optional<PendingAccountSwitch> pendingAccountSwitch;
  bool isLegacyArch = false;
  std::optional<std::string> pauseReason;
  std::vector<JobRecord> jobHistory;  // newest first
  std::optional<EarningsSummary> earnings;
  std::optional<DeviceReliabilitySnapshot> deviceReliability;
  AvailabilitySnapshot availability;
  std::optional<ProviderUpdatePolicy> updatePolicy;
  RoutineConfig routineConfig;
  bool shouldPromptEmailVerification = false;
};

// Everything the view model uses from outside, injected so tests can run it
// on an io_context with a VirtualClock. Hooks left empty do nothing.
struct AppViewModelEnvironment {
  asio::any_io_executor executor;  // the main executor
  std::shared_ptr<exec::Clock> clock;
  defaults::Defaults* defaults = nullptr;  // outlives the view model
  // Holds the signed-in session; default: the user's keychain.
  KeychainStore keychain;
  std::shared_ptr<const APIClient> api;
  std::shared_ptr<ProviderEnginePort> engine;
  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<UpdateManager> updates;

  std::function<void(bool enabled)> setLaunchAtLogin;
  // The model auto-download policy's disabled ids (it takes its own lock).
  std::function<void(const std::set<std::string>&)> setDisabledModelIDs;
  std::function<void(AppRouter::Page)> showMainWindow;
  // Raw failure text -> the sentence shown to the owner.
  std::function<std::string(const std::string&)> presentError;
  // Removes the stored terminal outbox of a signed-out account; throws on failure.
  std::function<void(const std::string& accountId)> purgeTerminalOutbox;
  std::function<RunConditionVerdict(const RoutineConfig&, const std::optional<LiveTelemetry>&)> runConditionGate;
  std::function<asio::awaitable<void>(std::optional<std::string> token)> refreshProviderAgreement;
  std::function<asio::awaitable<void>(std::optional<std::string> token)> acceptProviderAgreement;
  std::function<void(std::size_t activeTaskCount, std::optional<std::string> chip, exec::WallTime now)> energyTick;
  std::function<void()> resetEnergy;
  // Data reset: the tool guest's storage authorisations and every cached model.
  std::function<void()> resetToolAuthorizations;
  std::function<asio::awaitable<void>()> evictAllModels;
  // Start of the local day that holds the given time.
  std::function<exec::WallTime(exec::WallTime)> startOfDay;
  // Called after every change of the published state.
  std::function<void()> onChange;
};

class AppViewModel : public exec::Actor, public std::enable_shared_from_this<AppViewModel> {
 public:
  static constexpr const char* kSessionExpired = "Session expired. Please sign in again.";
  static constexpr const char* kNotConnected = "Not connected";
  static constexpr const char* kPausedByYou = "Paused by you";
  static constexpr const char* kPurgeFailed = "Pending result cleanup could not finish. Try connecting again to retry.";
  static constexpr const char* kForeignHandoff =
      "That sign-in link didn't come from a sign-in you started on this computer, so it was ignored. If you meant to "
      "connect this computer, start again from Sign in.";
  static constexpr const char* kHandoffMissingCode = "That app sign-in link is missing its code. Start signup again.";
  static constexpr const char* kModelsRemain = "Settings were reset, but some cached models remain. ";
  static constexpr const char* kAuthorizationsRemain =
      "Settings were reset, but the tool guest's saved places could not be forgotten. ";
  static constexpr const char* kKeptAccount = "Left this computer signed in to the existing account.";

  static constexpr std::chrono::seconds kPollInterval{2};
  static constexpr std::chrono::seconds kSessionExpiryMargin{300};
  static constexpr std::chrono::seconds kSessionRefreshPeriod{21600};
  // The earliest a refresh is tried again when the token is already close to expiry.
  static constexpr std::chrono::seconds kSessionRefreshFloor{60};
  static constexpr std::chrono::seconds kReliabilityPeriod{300};
  static constexpr std::chrono::seconds kReliabilityRetry{15};
  static constexpr std::chrono::seconds kUpdatePolicyPeriod{900};
  static constexpr std::chrono::seconds kUpdatePolicyBackoff[4] = {std::chrono::seconds(60), std::chrono::seconds(120),
                                                                   std::chrono::seconds(300), std::chrono::seconds(900)};
  static constexpr std::chrono::seconds kEarningsDebounce{5};
  static constexpr std::chrono::seconds kOfflineReminder{300};
  static constexpr std::size_t kMaxHistoryInMemory = 200;
  static constexpr std::size_t kMaxHandoffURLBytes = 8192;

  // Builds the view model and runs its start-up: restores the session, the
  // settings and the history, and connects when a session was restored. Call
  // on the main executor.
  static std::shared_ptr<AppViewModel> create(AppViewModelEnvironment environment);
  ~AppViewModel();

  const AppViewState& state() const { return state_; }
  ActivityLog& activityLog() { return activityLog_; }
  TelemetryHistory& telemetryHistory() { return telemetryHistory_; }
  AppRouter& router() { return router_; }
  const std::shared_ptr<exec::Clock>& clock() const { return clock_; }
  std::int64_t connectionRevision() const { return connectionRevision_; }
  const std::set<std::string>& pendingTerminalCleanupAccounts() const { return pendingCleanupAccounts_; }
  bool isUpdateRequired() const;
  // The quit guard's question: earning now or a job running.
  bool isEarning() const;

  // ---- Settings, history, pause, statistics.
  void saveRoutineConfig(RoutineConfig config);
  void togglePause();
  void setShouldPromptEmailVerification(bool on);
  // The owner keeps the account signed in now; says so in the status line.
  void declineAccountSwitch();
  std::string jobsToday() const;
  std::size_t unpaidJobsToday() const;
  std::size_t failedToday() const;
  std::string avgJobDuration() const;
  // The mean text for durations (seconds), as the dashboard shows it.
  static std::string formatAverageDuration(const std::vector<JobRecord>& newestFirst);

  // ---- Sign-in and sign-out.
  // The sign-in page's sign-in: the control plane's login with the e-mail
  // address and password exactly as typed, then `finishLogin` (the session is
  // stored and the provider connects). The client's error is thrown to the
  // page, which shows its friendly text.
  asio::awaitable<void> signIn(std::string email, std::string password);
  // The sign-in page's "sign up on the website": issues the hand-off state
  // first (so the tolvane://auth/handoff link the website sends back is
  // accepted) and answers the sign-up address for the browser; none when the
  // address cannot be formed or no state could be issued.
  std::optional<std::string> beginBrowserSignUp(std::string_view email);
  static constexpr std::string_view kSignUpHost = "tolvane.net";
  void finishLogin(const LoginResponse& response);
  void handleAuthCallback(const std::string& url);
  void confirmAccountSwitch();
  asio::awaitable<void> verifyEmail(std::string code);
  asio::awaitable<void> resendVerification();
  // While the verification page is open: refreshes the session once, so an
  // address verified elsewhere (the e-mail's link, another computer) shows.
  asio::awaitable<void> checkEmailVerified();
  asio::awaitable<void> loadEarnings();
  // Local sign-out. `purgeTerminals` is true when the account leaves this
  // machine (sign-out, a switch to another account, device removal) and false
  // when the same account only needs to sign in again: its unacknowledged
  // results then stay queued for delivery.
  exec::SharedTask<bool> clearLocalSession(std::optional<std::string> message, bool purgeTerminals);
  bool purgePendingTerminalAccounts();
  void signOut();
  asio::awaitable<void> resetAppData();

  // ---- Connect and the loops.
  void connect();
  asio::awaitable<bool> refreshUpdatePolicyOnce(std::optional<std::string> token);
  void applicationDidBecomeActive();
  asio::awaitable<void> refreshProviderAgreement();
  void acceptProviderAgreement();
  void retryRequiredUpdate();

  // The history as stored: rows of the last 7 days, at most the newest 100.
  void persistJobHistory();
  // The jobs page's "Clear history": the list and its stored copy (not the
  // schema version) go at once.
  void clearJobHistory();

  AppViewModel(AppViewModelEnvironment environment, std::shared_ptr<exec::Clock> clock);

 private:
  using Task = exec::SharedTask<bool>;
  struct TickRead;

  void startUp();
  void publish();
  Instant now() const;
  AvailabilitySnapshot offlineAvailability(const std::optional<std::string>& reason, bool honourIdleOnly) const;
  std::string present(const std::string& failure) const;
  void showMainWindow();
  bool sessionStill(const std::string& token) const;
  // Starts a task on the main executor that holds the view model weakly.
  Task spawnTask(std::function<asio::awaitable<bool>(std::weak_ptr<AppViewModel>, exec::CancelToken)> body);
  void replaceTask(std::optional<Task>& slot, std::optional<Task> next);
  static void cancelTask(std::optional<Task>& slot);

  // Sign-in helpers.
  UserSession makeSession(const LoginResponse& reply, std::optional<std::string> fallbackRefreshToken) const;
  void storeSession(const UserSession& session);
  asio::awaitable<void> redeemHandoff(std::string code);

  // Connect sequence.
  // Up to the engine start; the token the poll loop then runs with, or none.
  asio::awaitable<std::optional<std::string>> connectTask(UserSession held, std::optional<Task> cleanup,
                                                          std::int64_t revision, exec::CancelToken cancel);
  asio::awaitable<UserSession> refreshSessionIfNeeded(UserSession session, exec::CancelToken cancel);

  // Poll loop.
  static asio::awaitable<void> pollLoop(std::weak_ptr<AppViewModel> weak, std::shared_ptr<exec::Clock> clock,
                                        std::string token, exec::CancelToken cancel);
  // One tick; the token the next tick runs with, or none when the loop must end.
  asio::awaitable<std::optional<std::string>> pollTick(std::string token, exec::CancelToken cancel);
  // After the engine lost its sign-in: one token refresh and a restart, else a
  // local sign-out. The token to go on with, or none.
  asio::awaitable<std::optional<std::string>> recoverFromAuthFailure(ProviderEngineState engine, std::string token,
                                                                     exec::CancelToken cancel);
  bool tickIsStale(const std::string& token, const exec::CancelToken& cancel) const;
  void keepDrainedJobs(std::vector<JobRecord>& drained);
  asio::awaitable<void> noteStatusTransitions();
  void appendJob(const JobRecord& record);

  // Periodic loops.
  void startSessionRefreshLoop();
  void startReliabilityLoop();
  void startUpdatePolicyLoop();
  void scheduleEarningsRefresh();
  // How long the session-refresh loop waits before its next refresh.
  exec::Duration sessionRefreshDelay() const;
  asio::awaitable<void> refreshSession(exec::CancelToken cancel);
  // Refreshes the token once; true when a new session was published.
  asio::awaitable<bool> refreshSessionNow(const exec::CancelToken& cancel, bool signOutOn401);
  asio::awaitable<bool> refreshReliability();
  asio::awaitable<void> acceptUpdatePolicy(ProviderUpdatePolicy policy);

  AppViewModelEnvironment env_;
  std::shared_ptr<exec::Clock> clock_;
  AppViewState state_;

  std::int64_t connectionRevision_ = 0;
  std::optional<Task> sessionStopTask_;
  std::set<std::string> pendingCleanupAccounts_;
  bool manuallyPaused_ = false;
  ConnectionStatus lastConnectionStatus_ = ConnectionStatus::disconnected;
  std::optional<std::string> lastPauseReason_;
  std::optional<exec::WallTime> lastDisconnectAt_;
  // The token an engine sign-in failure was last recovered with: a second
  // failure with it signs out instead of refreshing again.
  std::optional<std::string> recoveredToken_;

  TelemetryHistory telemetryHistory_;
  ActivityLog activityLog_;
  AppRouter router_;

  std::optional<Task> pollingTask_;
  std::optional<Task> updatePolicyTask_;
  std::optional<Task> reliabilityTask_;
  std::optional<Task> sessionRefreshTask_;
  std::optional<Task> earningsRefreshTask_;
};

}  // namespace tolvane
