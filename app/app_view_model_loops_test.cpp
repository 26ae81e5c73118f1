/*
 * Tests the timing of the background loops on a virtual clock: a case moves the clock to just
 * before a request is due, then past it, and counts what the server received. Because the
 * coroutines need real turns of the event loop to handle a reply, clock moves alternate with
 * runUntil or short runFor calls. Other cases cover late replies, the provider agreement, the view
 * model's lifetime and the guard against quitting during a job.
 */
#include "app/app_view_model.h"

#include "app/app_view_model_test_support.h"
#include "platform/exec/run_until_complete.h"

namespace tolvane::testing {
namespace app_view_model_loops_test {

using namespace std::chrono_literals;

// Supplies a model that is already connected and a check for the exact pace of a periodic request.
class AppViewModelLoopsTest : public AppViewModelFixture {
 protected:
  // The first state read shows that the connect got through to its poll loop. The short run after
  // it gives the side loops time to finish their first pass and fall asleep.
  AppViewModel& connected() {
    auto& model = makeModel();
    model.finishLogin(signInAtCoordinator());
    EXPECT_TRUE(runUntil([&] { return engine_->stateReads >= 1; }));
    runFor(30ms);
    return model;
  }
  // Moves virtual time by `wait` and checks that `path` is asked for again at
  // its end and not one second before.
  void expectNextRequestAfter(const std::string& path, std::chrono::seconds wait) {
    // The loop handles the previous reply on its own time: wait until it
    // sleeps for `wait` before moving the clock.
    const exec::MonotonicTime now = clock_->monotonicNow();
    // Moving the clock before the loop sleeps would make its wait start later and shift the due
    // time. For a wait of 60 s the sleeper must be due between 59 and 60 s from now.
    EXPECT_TRUE(runUntil([&] { return clock_->hasSleeperBetween(now + wait - 1s, now + wait); }, 5s))
        << "nothing sleeps " << wait.count() << " s before " << path;
    std::size_t before = requestsTo(path);
    advance(wait - 1s);
    runFor(30ms);
    EXPECT_EQ(requestsTo(path), before) << path << " asked before " << wait.count() << " s";
    advance(1s);
    // Equality rather than at least: two requests in that last second would mean that a second
    // loop is running.
    EXPECT_TRUE(runUntil([&] { return requestsTo(path) == before + 1; }, 3s))
        << path << " not asked after " << wait.count() << " s";
    runFor(20ms);
  }
  static constexpr const char* kPolicy = "/v1/providers/update-policy";
  static constexpr const char* kDevices = "/v1/me/devices";
};

TEST_F(AppViewModelLoopsTest, UpdatePolicyBackOffAfterFailuresAndPeriodAfterSuccess) {
  server_.respondWith("GET", kPolicy, jsonReply(500, R"({"error":"down"})"));
  connected();
  ASSERT_TRUE(runUntil([&] { return requestsTo(kPolicy) == 2; }));  // the connect's read and the loop's first pass
  // The second 900 s shows that the back-off stays at its last step instead of running past the
  // table.
  for (auto wait : {60s, 120s, 300s, 900s, 900s}) expectNextRequestAfter(kPolicy, wait);

  server_.respondWith("GET", kPolicy,
                      jsonReply(200, R"({"status":"current","message":"","minimum_version":"0.1.0",)"
                                     R"("latest_version":"0.1.0","appcast_url":"https://api.tolvane.net/a.xml"})"));
  // This wait was still chosen by the last failure; the request at its end is the first to
  // succeed. The wait after that success comes next and ends in a failure, so the 60 s that follow
  // prove the reset.
  expectNextRequestAfter(kPolicy, 900s);  // the success
  server_.respondWith("GET", kPolicy, jsonReply(500, R"({"error":"down"})"));
  expectNextRequestAfter(kPolicy, 900s);  // a success always waits 900 s
  expectNextRequestAfter(kPolicy, 60s);   // and resets the back-off
}

TEST_F(AppViewModelLoopsTest, ReliabilityPollsEveryFifteenSecondsUntilTheFirstSnapshot) {
  // The server lists no such device, so the reply yields no snapshot and the loop stays on its
  // short retry.
  engine_->device = "device-unknown";
  auto& model = connected();
  ASSERT_TRUE(runUntil([&] { return requestsTo(kDevices) == 1; }));
  expectNextRequestAfter(kDevices, 15s);
  EXPECT_FALSE(model.state().deviceReliability);

  engine_->device = AccountRoutes::kDeviceId;
  // Still 15 s, because the loop was already asleep when the device changed. The request at the
  // end of this wait brings the first snapshot.
  expectNextRequestAfter(kDevices, 15s);
  ASSERT_TRUE(runUntil([&] { return model.state().deviceReliability.has_value(); }));

  server_.respondWith("GET", kDevices, jsonReply(500, R"({"error":"down"})"));
  // This wait follows the good read and ends in the failing one. Only the second 300 s shows the
  // pace after a failure.
  expectNextRequestAfter(kDevices, 300s);
  expectNextRequestAfter(kDevices, 300s);  // a failed read after a snapshot keeps the long pace
  EXPECT_TRUE(model.state().deviceReliability);
  EXPECT_EQ(model.activityLog().entries().front().message.rfind("Could not refresh reliability: ", 0), 0u);
}

TEST_F(AppViewModelLoopsTest, SessionIsRenewedBeforeItsTokenExpires) {
  LoginResponse reply = signInAtCoordinator();
  storeSession(reply, 1200);
  auto& model = makeModel();
  // With 1200 s left the connect itself does not renew, so the single refresh request later can
  // only come from the loop.
  ASSERT_TRUE(runUntil([&] { return engine_->count("start ") == 1; }));
  EXPECT_EQ(requestsTo("/v1/auth/refresh"), 0u);
  // Due 300 s before the expiry, not six hours after the start.
  expectNextRequestAfter("/v1/auth/refresh", 900s);
  ASSERT_TRUE(runUntil([&] { return model.state().session->token != reply.token; }));
  std::string renewed = model.state().session->token;
  EXPECT_EQ(engine_->count("updateToken " + renewed), 1u);
  EXPECT_EQ(keychain_.loadSession()->token, renewed);
}

TEST_F(AppViewModelLoopsTest, SessionRefreshFailures) {
  struct Case {
    unsigned status;
    bool signedOut;
  } cases[] = {{401, true}, {500, false}, {403, false}};
  for (const auto& c : cases) {
    // The old model goes first, so that its loops cannot send requests which the next case would
    // count.
    model_.reset();
    // Each case starts signed out: the session of the case before is not restored.
    keychain_.remove(std::string(UserSession::kKeychainAccount));
    // A new engine starts with no state reads; otherwise connected() would be satisfied at once by
    // those of the previous case.
    engine_ = std::make_shared<FakeProviderEngine>();
    server_.clearRequests();
    server_.respondWith("POST", "/v1/auth/refresh", jsonReply(c.status, R"({"error":"no"})"));
    auto& model = connected();
    // A session of 3600 s is due for renewal 300 s before its end, which is after 3300 s.
    advance(std::chrono::seconds(3600 - 300));
    ASSERT_TRUE(runUntil([&] { return requestsTo("/v1/auth/refresh") == 1; })) << c.status;
    if (c.signedOut) {
      EXPECT_TRUE(runUntil([&] { return !model.state().session; })) << c.status;
    } else {
      // A session that must survive offers no change to wait for, so the reply gets a fixed time
      // to be handled before the check.
      runFor(100ms);
      EXPECT_TRUE(model.state().session) << c.status;
    }
    if (c.signedOut) {
      EXPECT_EQ(model.state().statusError, std::optional<std::string>(AppViewModel::kSessionExpired));
    }
  }
}

TEST_F(AppViewModelLoopsTest, RefreshAnsweredAfterTheOwnerSignedInAgainChangesNothing) {
  auto& model = connected();
  ScriptedResponse slow = jsonReply(200, R"({"token":"late","user_id":"user-1","email":"owner@example.com",)"
                                         R"("full_name":"Ada Owner","expires_in":3600})");
  // The delay leaves room to sign in as another user while the refresh is on its way.
  slow.delay = 300ms;
  server_.respondWith("POST", "/v1/auth/refresh", slow);
  advance(std::chrono::seconds(3600 - 300));
  ASSERT_TRUE(runUntil([&] { return requestsTo("/v1/auth/refresh") == 1; }));
  LoginResponse other;
  other.token = "tok-other";
  other.userId = "user-2";
  other.email = "second@example.com";
  other.expiresIn = 3600;
  model.finishLogin(other);
  // Outlasts the 300 ms delay, so the late reply has arrived by the time of the checks. Storing it
  // would have put the first account's token in place of tok-other.
  runFor(500ms);
  EXPECT_EQ(model.state().session->token, "tok-other");
  EXPECT_EQ(engine_->count("updateToken late"), 0u);
}

TEST_F(AppViewModelLoopsTest, EarningsReloadOnceFiveSecondsAfterTheLastCompletedJob) {
  auto& model = connected();
  const char* kEarnings = "/v1/me/earnings";
  Instant now = Instant::fromWallTime(clock_->wallNow());
  for (int i = 0; i < 3; ++i) {
    // Each two-second step lets one poll pick up the job and restart the debounce. Without the
    // restart the first load would come 5 s after the first job, within the 4 s advance below that
    // must show none.
    engine_->pending = {JobRecord::completed("llm.chat", "cpu", now, now, 1, false)};
    advance(2s);
  }
  advance(4s);
  runFor(50ms);
  EXPECT_EQ(requestsTo(kEarnings), 0u);
  advance(1s);
  ASSERT_TRUE(runUntil([&] { return model.state().earnings.has_value(); }));
  runFor(50ms);
  EXPECT_EQ(requestsTo(kEarnings), 1u);
}

TEST_F(AppViewModelLoopsTest, ProviderAgreementWithAndWithoutASession) {
  auto& model = makeModel();
  // Awaited directly, as no loop runs without a session; the early return leaves the recorded list
  // empty.
  exec::runUntilComplete(io_, model.refreshProviderAgreement());
  EXPECT_TRUE(agreementRefreshes_.empty()) << "nothing to refresh while signed out";
  model.acceptProviderAgreement();
  settle();
  ASSERT_EQ(agreementAccepts_.size(), 1u);
  EXPECT_FALSE(agreementAccepts_.front()) << "the agreement centre is asked without a token";

  model.finishLogin(signInAtCoordinator());
  ASSERT_TRUE(runUntil([&] { return engine_->stateReads >= 1 && !agreementRefreshes_.empty(); }));
  EXPECT_EQ(agreementRefreshes_.back(), model.state().session->token) << "the update-policy loop's pass";
  std::size_t refreshes = agreementRefreshes_.size();
  std::size_t policyReads = requestsTo(kPolicy);
  model.applicationDidBecomeActive();
  ASSERT_TRUE(runUntil([&] { return agreementRefreshes_.size() == refreshes + 1; }));
  // At least one more, because the periodic loop may read the policy too. The agreement refresh
  // above is matched exactly.
  EXPECT_GE(requestsTo(kPolicy), policyReads + 1);
}

TEST_F(AppViewModelLoopsTest, RunningLoopsDoNotKeepTheViewModelAlive) {
  connected();
  // model_ is the owner the test can drop. The wait below allows for a task that holds a strong
  // reference until its current step ends.
  std::weak_ptr<AppViewModel> released = model_;
  model_.reset();
  ASSERT_TRUE(runUntil([&] { return released.expired(); }));
  int reads = engine_->stateReads;
  // Longer than the six-hour session refresh period, so a surviving loop would have had its turn.
  advance(std::chrono::hours(7));
  EXPECT_EQ(engine_->stateReads, reads) << "its loops ended with it";
}

TEST_F(AppViewModelLoopsTest, QuitGuardCountsARunningJobEvenWhilePaused) {
  auto& model = connected();
  model.togglePause();
  // The engine reports paused while a job is still in its list. isEarning() has to follow the job,
  // and turns false only after the poll that sees the list empty.
  engine_->next.status = ConnectionStatus::paused;
  engine_->next.activeTasks = {TaskAssignment{}};
  advance(2s);
  EXPECT_EQ(model.state().connectionStatus, ConnectionStatus::paused);
  EXPECT_TRUE(model.isEarning());
  engine_->next.activeTasks.clear();
  advance(2s);
  EXPECT_FALSE(model.isEarning());
}

}  // namespace app_view_model_loops_test
}  // namespace tolvane::testing
