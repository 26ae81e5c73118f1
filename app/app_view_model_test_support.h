// Fixture of the view model's tests: the view model on an io_context with a
// VirtualClock, the local test coordinator as the control plane, a file
// keychain and defaults in a temporary folder, and a fake provider engine.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/Networking/control_plane_environment.h"
#include "app/api_client.h"
#include "app/app_view_model.h"
#include "app/keychain_store.h"
#include "app/notification_manager.h"
#include "app/update_manager.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/event.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"
#include "platform/http/tls_settings.h"
#include "platform/json/strict_json.h"
#include "platform/keychain/file_keychain.h"
#include "test-support/coordinator/account_routes.h"
#include "test-support/coordinator/control_plane_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::testing {

// The engine as the view model sees it: answers from fields the test sets,
// records every call, and keeps the highest revision like the real engine.
class FakeProviderEngine final : public ProviderEnginePort {
 public:
  // What state() answers with. A start that is accepted also clears its authFailed flag.
  ProviderEngineState next;
  std::vector<JobRecord> pending;
  std::optional<std::string> device;
  bool busy = false;
  // One text per event in the order they happened. A disconnect leaves two: "begins" on entry,
  // then its outcome.
  std::vector<std::string> calls;
  // Never goes down. A start or disconnect with a lower revision is logged as ignored and changes
  // nothing, while an equal one is accepted.
  std::int64_t highestRevision = 0;
  int stateReads = 0;
  // When set, state() (or disconnect()) waits until the test sets the event.
  std::optional<exec::Event> stateGate;
  std::optional<exec::Event> disconnectGate;

  boost::asio::awaitable<void> start(std::string token, std::string accountId, std::int64_t revision) override {
    // After a disconnect with revision 3, for example, a start with revision 2 is logged as "start
    // ignored 2". That entry also begins with "start " and is included when a test counts that
    // prefix.
    if (revision < highestRevision) {
      calls.push_back("start ignored " + std::to_string(revision));
      co_return;
    }
    highestRevision = revision;
    next.authFailed = false;
    calls.push_back("start " + token + " " + accountId + " " + std::to_string(revision));
  }
  boost::asio::awaitable<void> disconnect(bool clearPendingTerminals, std::int64_t revision) override {
    // Logged before the gate, so a test can tell a disconnect that is waiting from one that was
    // never called.
    calls.push_back("disconnect begins " + std::to_string(revision));
    if (disconnectGate) {
      // The coroutine waits on its own copy, so the test may replace or clear the member
      // meanwhile. The copy shares its state with the original, whose set() releases it.
      exec::Event gate = *disconnectGate;
      co_await gate.wait();
    }
    // Compared after the wait, because a newer call may have come in by then. If disconnect 2 is
    // held while start 3 runs, it finds 3 here and is ignored.
    if (revision < highestRevision) {
      calls.push_back("disconnect ignored " + std::to_string(revision));
      co_return;
    }
    highestRevision = revision;
    calls.push_back(std::string("disconnect ") + (clearPendingTerminals ? "purge " : "keep ") +
                    std::to_string(revision));
  }
  boost::asio::awaitable<ProviderEngineState> state() override {
    // Counted before the gate, so a read that is still waiting is included.
    ++stateReads;
    if (stateGate) {
      exec::Event gate = *stateGate;
      co_await gate.wait();
    }
    // Read after the gate, so a test can change the answer while the call is held.
    co_return next;
  }
  boost::asio::awaitable<std::vector<JobRecord>> takePendingJobs() override {
    std::vector<JobRecord> out;
    // The swap empties the list, so each job is handed over once and a second call returns nothing
    // unless the test adds more.
    out.swap(pending);
    co_return out;
  }
  boost::asio::awaitable<void> updateToken(std::string token) override {
    calls.push_back("updateToken " + token);
    co_return;
  }
  boost::asio::awaitable<void> setPolicy(RoutineConfig) override {
    calls.push_back("setPolicy");
    co_return;
  }
  boost::asio::awaitable<void> setUpdatePolicy(ProviderUpdatePolicy policy) override {
    calls.push_back("setUpdatePolicy " + std::string(toWire(policy.status)) + " " + policy.message);
    co_return;
  }
  boost::asio::awaitable<void> setManualPaused(bool paused) override {
    calls.push_back(paused ? "paused on" : "paused off");
    co_return;
  }
  boost::asio::awaitable<std::optional<std::string>> deviceId() override { co_return device; }
  boost::asio::awaitable<bool> hasActiveTasks() override { co_return busy; }

  // Matches the start of each entry only. "disconnect " would take in the begins, ignored, purge
  // and keep entries alike, so tests for one outcome spell out a longer prefix.
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// Grants permission and accepts every notification, so whatever the manager decides to post ends
// up in the list.
class RecordingNotificationCenter final : public NotificationCenter {
 public:
  std::vector<std::string> posted;  // "<identifier>|<title>|<body>"
  bool authorized() override { return true; }
  bool add(const std::string& identifier, const std::string& title, const std::string& body) override {
    posted.push_back(identifier + "|" + title + "|" + body);
    return true;
  }
};

// GoogleTest builds a new fixture for each test, so the folder, the server and the logs start
// fresh. SetUp makes no model: a test first prepares defaults, keychain or scripted replies and
// then calls makeModel().
class AppViewModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The coordinator presents a certificate from its own authority, which has to be trusted
    // before the first connection is made.
    http::addTestingTrustAnchor(server_.caCertificatePem());
    // The override is shared by the whole process and holds this test's port, so TearDown has to
    // remove it before another fixture sets its own.
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    notifications_ = std::make_shared<NotificationManager>(defaults_, clock_, center_);
    notifications_->setAuthorized(true);
  }
  void TearDown() override {
    // The model is released first. The drain then runs the work that is still ready while the
    // engine, defaults and server it may use are alive.
    model_.reset();
    updates_.reset();
    exec::testing::drain(io_);
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  }

  // Each call hands out the same collaborators, so a second model finds what the first one stored.
  // The hooks capture this and must not be called after the fixture is gone.
  AppViewModelEnvironment environment() {
    AppViewModelEnvironment env;
    env.executor = io_.get_executor();
    env.clock = clock_;
    env.defaults = &defaults_;
    env.keychain = keychain_;
    env.api = api_;
    env.engine = engine_;
    env.notifications = notifications_;
    env.updates = updates_;
    env.setLaunchAtLogin = [this](bool on) { launchAtLogin_.push_back(on); };
    env.setDisabledModelIDs = [this](const std::set<std::string>& ids) { disabledModels_ = ids; };
    env.showMainWindow = [this](AppRouter::Page) { ++windowShown_; };
    env.presentError = [](const std::string& raw) { return "friendly: " + raw; };
    env.purgeTerminalOutbox = [this](const std::string& account) {
      // The flag is read on each call, so a test can let one purge fail and the next succeed. It
      // throws before the account is recorded, so purged_ lists successful purges only.
      if (failPurge_) throw std::runtime_error("disk full");
      purged_.push_back(account);
    };
    env.runConditionGate = [this](const RoutineConfig&, const std::optional<LiveTelemetry>&) { return gate_; };
    // The token is taken by value and so lives in the coroutine's frame. The captured this lies in
    // the lambda object, which therefore has to outlive the running call.
    env.refreshProviderAgreement = [this](std::optional<std::string> token) -> boost::asio::awaitable<void> {
      agreementRefreshes_.push_back(std::move(token));
      co_return;
    };
    env.acceptProviderAgreement = [this](std::optional<std::string> token) -> boost::asio::awaitable<void> {
      agreementAccepts_.push_back(std::move(token));
      co_return;
    };
    // Whole UTC days make the results independent of the machine's time zone: 10:00 goes back to
    // 00:00 UTC of the same date.
    env.startOfDay = [](exec::WallTime t) {
      return std::chrono::floor<std::chrono::days>(t);  // UTC days
    };
    return env;
  }

  // The new model is created before the old one is released, so a test that imitates a restart
  // resets model_ first. The reference is good until the next call or reset.
  AppViewModel& makeModel() {
    model_ = AppViewModel::create(environment());
    return *model_;
  }

  // Runs whatever is ready now on the main executor.
  void settle() { exec::testing::drain(io_); }
  // Moves virtual time and runs what became due.
  void advance(exec::Duration duration) {
    // Work that is ready has to run before the jump, so that it sets its timers from the present
    // time. A five-second timer set only after advance(5s) would not be due until ten seconds.
    settle();
    clock_->advance(duration);
    settle();
  }
  // Runs the main executor (real time, for network replies) until `done`.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Measured in real time, since virtual time does not move here. The condition is tested before
    // the deadline, so one that already holds succeeds even with a limit of zero.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that has run out of work is stopped, and run_for would return at once until
      // it is restarted.
      io_.restart();
      // When no handler ran, a short sleep keeps the loop from spinning while a reply is on its
      // way.
      if (io_.run_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Runs for a short real-time spell, for checking that nothing more happens.
  void runFor(std::chrono::milliseconds spell) {
    // The condition never holds, so the loop lasts the whole spell, and its false result is of no
    // interest.
    runUntil([] { return false; }, spell);
  }

  // A real sign-in at the test coordinator, so later calls carry a valid token.
  LoginResponse signInAtCoordinator() {
    std::optional<LoginResponse> reply;
    boost::asio::co_spawn(
        io_,
        [](std::shared_ptr<APIClient> api, std::optional<LoginResponse>& out) -> boost::asio::awaitable<void> {
          out = co_await api->login("owner@example.com", "correct horse");
        }(api_, reply),
        boost::asio::detached);
    // The detached token drops an exception from login. The reply then stays empty, this check
    // fails after ten seconds, and the caller gets an empty LoginResponse.
    EXPECT_TRUE(runUntil([&] { return reply.has_value(); }));
    return reply.value_or(LoginResponse{});
  }
  // Stores a session in the keychain as an earlier run would have left it.
  UserSession storeSession(const LoginResponse& reply, double expiresInSeconds) {
    UserSession session = UserSession::fromLogin(reply, std::nullopt, Instant::fromWallTime(clock_->wallNow()));
    // Replaces the expiry taken from the reply. It counts from the virtual clock, so a negative
    // number stores a session that has already run out.
    session.expiresAt = Instant::fromWallTime(clock_->wallNow()).advancedBy(std::chrono::duration<double>(expiresInSeconds));
    std::string text = json::dump(session.toJson());
    keychain_.save(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        std::string(UserSession::kKeychainAccount));
    return session;
  }
  std::size_t requestsTo(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) {
      // Compares the path without its query, so "/v1/x?limit=5" counts for "/v1/x". Without a
      // question mark find() returns npos and substr() takes the whole target.
      n += request.target.substr(0, request.target.find('?')) == path ? 1 : 0;
    }
    return n;
  }
  static ScriptedResponse jsonReply(unsigned status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
  }

  // Members are built from top to bottom and destroyed in reverse, so the order matters. The
  // folder must exist before the keychain and defaults that put files in it, and the server before
  // the routes and the client that uses its address. The model comes last and is therefore
  // destroyed first.
  TempDir dir_{"view-model"};
  KeychainStore keychain_{std::make_shared<keychain::FileKeychain>(dir_ / "keychain")};
  boost::asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  defaults::Defaults defaults_{dir_ / "defaults.json"};
  TestCoordinator server_;
  ControlPlaneRoutes routes_{server_};
  // Asks for the token on each use instead of copying it, because the current token can change
  // during a test, as it may when an e-mail address is verified.
  AccountRoutes accountRoutes_{server_, [this] { return routes_.currentToken(); }};
  std::shared_ptr<APIClient> api_ = std::make_shared<APIClient>(boost::urls::url(server_.baseUrl()), clock_);
  std::shared_ptr<FakeProviderEngine> engine_ = std::make_shared<FakeProviderEngine>();
  std::shared_ptr<RecordingNotificationCenter> center_ = std::make_shared<RecordingNotificationCenter>();
  std::shared_ptr<NotificationManager> notifications_;
  std::shared_ptr<UpdateManager> updates_;  // none unless a test makes one
  RunConditionVerdict gate_;
  std::vector<bool> launchAtLogin_;
  std::set<std::string> disabledModels_;
  int windowShown_ = 0;
  bool failPurge_ = false;
  std::vector<std::string> purged_;
  std::vector<std::optional<std::string>> agreementRefreshes_;
  std::vector<std::optional<std::string>> agreementAccepts_;
  std::shared_ptr<AppViewModel> model_;
};

}  // namespace tolvane::testing
