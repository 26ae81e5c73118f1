/*
 * Drives connect through a real view model against a scripted server, a fake engine and a fake
 * keychain, and judges it by the engine's recorded calls and the requests the server saw. A
 * session stored before makeModel() makes the model connect by itself, while finishLogin() starts
 * the same path from a fresh sign-in. The cases follow the order of the sequence: clean-up, purge,
 * session refresh, policy read, engine start and polling, with a failure at several of these
 * steps.
 */
#include "app/app_view_model.h"

#include "app/app_view_model_test_support.h"

namespace tolvane::testing {
namespace app_view_model_connect_test {

using namespace std::chrono_literals;

// Adds order and count checks over the fake engine's call log, where a start is one string made of
// the token, the user and the connection revision.
class AppViewModelConnectTest : public AppViewModelFixture {
 protected:
  bool engineStarted(std::size_t count = 1) {
    return runUntil([&] { return engine_->count("start ") >= count; });
  }
  // A call that was not recorded gets the size of the log, so a missing first call fails an
  // EXPECT_LT order check instead of passing it.
  std::size_t indexOf(const std::string& call) const {
    for (std::size_t i = 0; i < engine_->calls.size(); ++i) {
      if (engine_->calls[i] == call) return i;
    }
    return engine_->calls.size();
  }
};

TEST_F(AppViewModelConnectTest, RestoredSessionFarFromExpiryStartsTheEngineWithoutARefresh) {
  LoginResponse reply = signInAtCoordinator();
  storeSession(reply, 600);
  auto& model = makeModel();
  ASSERT_TRUE(engineStarted());
  // The trailing 1 is the revision: the model's first connect raised the counter from 0.
  EXPECT_EQ(engine_->count("start " + reply.token + " user-1 1"), 1u);
  EXPECT_EQ(requestsTo("/v1/auth/refresh"), 0u);
  EXPECT_EQ(model.connectionRevision(), 1);
}

TEST_F(AppViewModelConnectTest, SessionWithinTheMarginIsRefreshedBeforeTheEngineStarts) {
  LoginResponse reply = signInAtCoordinator();
  // 300 s equals the margin, and the strict comparison in refreshSessionIfNeeded then asks for a
  // renewal. The 600 s of the test above lies beyond it.
  storeSession(reply, 300);
  auto& model = makeModel();
  ASSERT_TRUE(engineStarted());
  std::string renewed = routes_.currentToken();
  ASSERT_NE(renewed, reply.token);
  EXPECT_EQ(requestsTo("/v1/auth/refresh"), 1u);
  EXPECT_EQ(model.state().session->token, renewed);
  EXPECT_EQ(keychain_.loadSession()->token, renewed);
  EXPECT_LT(indexOf("updateToken " + renewed), indexOf("start " + renewed + " user-1 1"))
      << "the new token reaches the engine first by updateToken, then by start";
}

TEST_F(AppViewModelConnectTest, RefreshReplyWithoutARefreshTokenKeepsThePreviousOne) {
  LoginResponse reply = signInAtCoordinator();
  storeSession(reply, 10);
  // The reply has no refresh token. refreshSessionIfNeeded passes the held one to makeSession as
  // the fallback; without it the session could not be renewed a second time.
  server_.respondWith("POST", "/v1/auth/refresh",
                      jsonReply(200, R"({"token":"tok-2","user_id":"user-1","email":"owner@example.com",)"
                                     R"("full_name":"Ada Owner","expires_in":3600})"));
  auto& model = makeModel();
  ASSERT_TRUE(engineStarted());
  EXPECT_EQ(model.state().session->token, "tok-2");
  EXPECT_EQ(model.state().session->refreshToken, std::optional<std::string>("refresh-1"));
}

TEST_F(AppViewModelConnectTest, SignOutThenSignInDisconnectsFirstAndStartsWithTheNextRevision) {
  auto& model = makeModel();
  model.finishLogin(signInAtCoordinator());
  ASSERT_TRUE(engineStarted());

  // The gate keeps the fake engine's disconnect open, so the stop task stays unfinished and the
  // next connectTask remains at its first wait.
  engine_->disconnectGate = exec::Event();
  model.signOut();
  LoginResponse again = signInAtCoordinator();
  model.finishLogin(again);
  runFor(50ms);
  EXPECT_EQ(engine_->count("start "), 1u) << "the new connect waits for the sign-out's clean-up";
  EXPECT_EQ(engine_->count("disconnect begins 2"), 1u);

  engine_->disconnectGate->set();
  ASSERT_TRUE(engineStarted(2));
  // The sign-in took revision 1, the sign-out 2 and the second sign-in 3, hence the different
  // numbers in the two calls.
  EXPECT_LT(indexOf("disconnect purge 2"), indexOf("start " + again.token + " user-1 3"));
  EXPECT_EQ(purged_, std::vector<std::string>{"user-1"}) << "an explicit sign-out purges the account's outbox";
  EXPECT_TRUE(model.pendingTerminalCleanupAccounts().empty());
}

TEST_F(AppViewModelConnectTest, RefreshRefusedWith401SignsOutAndKeepsTheAccountsUndeliveredResults) {
  LoginResponse reply = signInAtCoordinator();
  storeSession(reply, 100);
  server_.respondWith("POST", "/v1/auth/refresh", jsonReply(401, R"({"error":"Session expired"})"));
  auto& model = makeModel();
  // The session goes first and the engine's disconnect may still be running, so settle() comes
  // before the checks on the engine's calls.
  ASSERT_TRUE(runUntil([&] { return !model.state().session; }));
  settle();
  EXPECT_EQ(model.state().statusError, std::optional<std::string>(AppViewModel::kSessionExpired));
  EXPECT_EQ(model.state().availability.reason, AppViewModel::kSessionExpired);
  EXPECT_EQ(engine_->count("disconnect keep"), 1u);
  EXPECT_TRUE(purged_.empty()) << "an expired session is no reason to drop the account's results";
  EXPECT_TRUE(model.pendingTerminalCleanupAccounts().empty());
  // Long enough for several polls at the two-second pace, had a loop been started.
  advance(10s);
  EXPECT_EQ(engine_->count("start "), 0u);
  EXPECT_EQ(engine_->stateReads, 0) << "no poll loop runs";
  EXPECT_FALSE(keychain_.loadSession());
}

TEST_F(AppViewModelConnectTest, OtherRefreshFailuresShowAFriendlyMessageAndLeaveTheEngineStopped) {
  LoginResponse reply = signInAtCoordinator();
  storeSession(reply, 100);
  server_.respondWith("POST", "/v1/auth/refresh", jsonReply(500, R"({"error":"boom"})"));
  auto& model = makeModel();
  ASSERT_TRUE(runUntil([&] { return model.state().statusError.has_value(); }));
  // rfind with position 0 matches only at the start, so this tests for the prefix that marks a
  // message which went through the presenter.
  EXPECT_EQ(model.state().statusError->rfind("friendly: ", 0), 0u);
  EXPECT_EQ(model.state().connectionStatus, ConnectionStatus::disconnected);
  EXPECT_TRUE(model.state().session) << "the session stays for the next try";
  runFor(50ms);
  EXPECT_EQ(engine_->count("start "), 0u);
}

TEST_F(AppViewModelConnectTest, FailedOutboxPurgeStopsTheConnectBeforeTheEngineStarts) {
  auto& model = makeModel();
  model.finishLogin(signInAtCoordinator());
  ASSERT_TRUE(engineStarted());
  // With the purge failing, the account stays in the pending set and connectTask returns before it
  // refreshes the session or starts the engine. The start count therefore stays at the 1 from the
  // first sign-in.
  failPurge_ = true;
  model.signOut();
  model.finishLogin(signInAtCoordinator());
  runFor(100ms);
  EXPECT_EQ(engine_->count("start "), 1u);
  EXPECT_EQ(model.state().statusError, std::optional<std::string>(AppViewModel::kPurgeFailed));
  EXPECT_EQ(model.pendingTerminalCleanupAccounts(), std::set<std::string>{"user-1"});

  failPurge_ = false;
  // No new sign-in is needed: connect() uses the session still held, and the pending set tells it
  // what to purge.
  model.connect();
  ASSERT_TRUE(engineStarted(2)) << "the next connect retries the purge";
  EXPECT_TRUE(model.pendingTerminalCleanupAccounts().empty());
}

TEST_F(AppViewModelConnectTest, UpdatePolicyReadFailureDoesNotStopTheConnect) {
  // refreshUpdatePolicyOnce returns false on the 503 and connectTask carries on, leaving the
  // policy in the state empty.
  server_.respondWith("GET", "/v1/providers/update-policy", jsonReply(503, "{}"));
  auto& model = makeModel();
  model.finishLogin(signInAtCoordinator());
  ASSERT_TRUE(engineStarted());
  EXPECT_FALSE(model.state().updatePolicy);
}

TEST_F(AppViewModelConnectTest, ConnectingTwiceLeavesOnePollLoop) {
  auto& model = makeModel();
  model.finishLogin(signInAtCoordinator());
  // Called before the first task has had a chance to run to its engine start; replaceTask puts the
  // second task in its place.
  model.connect();
  ASSERT_TRUE(runUntil([&] { return engine_->stateReads >= 1; }));
  EXPECT_EQ(engine_->count("start "), 1u) << "the first connect task was cancelled before it started the engine";
  runFor(50ms);
  int reads = engine_->stateReads;
  for (int i = 0; i < 3; ++i) advance(2s);
  // One loop reads the engine's state once per two-second step, so three steps add 3. A second
  // loop left running would add 6.
  EXPECT_EQ(engine_->stateReads, reads + 3);
}

}  // namespace app_view_model_connect_test
}  // namespace tolvane::testing
