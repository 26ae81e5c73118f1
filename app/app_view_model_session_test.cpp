/*
 * Drives the view model through sign-in, browser hand-off, account switch, sign-out, e-mail
 * verification and data reset, against a local coordinator and a fake engine. A hand-off test
 * first issues a state into the shared defaults, then passes a link carrying it to
 * handleAuthCallback and waits in runUntil, because redeeming the code takes a network reply.
 * Results are read from the model's state and from the engine's call log, where the number ending
 * a start or disconnect entry is its revision and shows which change is newer. A link that matches
 * the state uses it up even when its code is unusable, so a further attempt needs beginHandoff
 * again.
 */
#include "app/app_view_model.h"

#include <boost/url/parse.hpp>

#include "app/Security/mac_handoff_state.h"
#include "app/api_error.h"
#include "app/app_view_model_test_support.h"
#include "platform/exec/run_until_complete.h"

namespace tolvane::testing {
namespace app_view_model_session_test {

using namespace std::chrono_literals;

class AppViewModelSignInTest : public AppViewModelFixture {
 protected:
  // A temporary MacHandoffState is enough, because the state it issues lies in defaults_, which
  // the model reads too.
  std::string beginHandoff() { return MacHandoffState(defaults_, clock_).begin(); }
  // Returns only after the engine has logged its first start, which took revision 1, so the next
  // disconnect carries revision 2. The check is an EXPECT because an ASSERT can only be used in a
  // function returning void.
  AppViewModel& signedIn() {
    auto& model = makeModel();
    model.finishLogin(signInAtCoordinator());
    EXPECT_TRUE(runUntil([&] { return engine_->count("start ") == 1; }));
    return model;
  }
  void redeemAs(const std::string& email, const std::string& userId) {
    // The token is built from the user id, so user-2 gets tok-user-2 and the engine's log shows
    // which sign-in a start belongs to.
    server_.respondWith("POST", "/v1/auth/mac-app-handoff/redeem",
                        jsonReply(200, R"({"token":"tok-)" + userId + R"(","refresh_token":"r2","user_id":")" + userId +
                                           R"(","email":")" + email + R"(","full_name":"B","expires_in":3600})"));
  }
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    // Drives io_ until the operation ends and passes on its result or its exception, which the
    // EXPECT_THROW below relies on.
    return exec::runUntilComplete(io_, std::move(operation));
  }
};

TEST_F(AppViewModelSignInTest, LinksThatAreNotTheHandoffAreIgnoredSilently) {
  auto& model = makeModel();
  std::string state = beginHandoff();
  // Each link misses in a single respect: a trailing slash, a host in capitals, another scheme, a
  // capital in the path, no URL at all, or a code of 9000 characters. The ones that are URLs carry
  // the valid state, so it can't be the state that gets them ignored.
  for (std::string url : {"tolvane://auth/handoff/?code=c&state=" + state, "tolvane://AUTH/handoff?code=c&state=" + state,
                          "https://auth/handoff?code=c&state=" + state, "tolvane://auth/Handoff?code=c&state=" + state,
                          std::string("not a url"),
                          "tolvane://auth/handoff?code=" + std::string(9000, 'a') + "&state=" + state}) {
    model.handleAuthCallback(url);
    settle();
    EXPECT_FALSE(model.state().statusError) << url;
    EXPECT_TRUE(defaults_.string("mac_handoff_state")) << "the started sign-up is still open: " << url;
  }
}

TEST_F(AppViewModelSignInTest, HandoffStateAndCodeChecks) {
  auto& model = makeModel();
  std::string state = beginHandoff();
  // The two %20 decode to spaces, and a code of nothing but spaces counts as missing. The state
  // has matched by then and is gone, so the good code in the next link comes too late.
  model.handleAuthCallback("tolvane://auth/handoff?code=%20%20&state=" + state);
  EXPECT_EQ(model.state().statusError, std::optional<std::string>(AppViewModel::kHandoffMissingCode));
  model.handleAuthCallback("tolvane://auth/handoff?code=handoff-1&state=" + state);
  EXPECT_EQ(model.state().statusError, std::optional<std::string>(AppViewModel::kForeignHandoff))
      << "the state was used up by the first link";

  state = beginHandoff();
  model.handleAuthCallback("tolvane://auth/handoff?code&code=handoff-1&state=" + state);
  EXPECT_EQ(model.state().statusError, std::optional<std::string>(AppViewModel::kHandoffMissingCode))
      << "only the first code item counts";

  // The code is one the coordinator accepts, yet a link without a state item is foreign whatever
  // its code.
  model.handleAuthCallback("tolvane://auth/handoff?code=handoff-1");
  EXPECT_EQ(model.state().statusError, std::optional<std::string>(AppViewModel::kForeignHandoff));
  EXPECT_FALSE(model.state().session);
}

TEST_F(AppViewModelSignInTest, SignInWithPasswordStoresTheSessionAndConnectsOrThrowsTheServersError) {
  auto& model = makeModel();
  // An awaitable does nothing until it is driven, so run() has to stand inside the EXPECT_THROW. A
  // refused password must leave neither a session nor an engine start behind.
  EXPECT_THROW(run(model.signIn("owner@example.com", "wrong")), APIError);
  EXPECT_FALSE(model.state().session);
  EXPECT_EQ(engine_->count("start "), 0u);

  run(model.signIn("owner@example.com", "correct horse"));
  ASSERT_TRUE(model.state().session);
  EXPECT_EQ(model.state().session->email, "owner@example.com");
  EXPECT_TRUE(keychain_.loadSession()) << "stored like every other sign-in";
  // The session is there as soon as signIn returns, but the engine may be started later, hence the
  // wait.
  EXPECT_TRUE(runUntil([&] { return engine_->count("start ") == 1; }));
}

TEST_F(AppViewModelSignInTest, BrowserSignUpIssuesTheStateTheReturningLinkMustCarry) {
  auto& model = makeModel();
  const std::optional<std::string> address = model.beginBrowserSignUp("  new@example.com\n");
  ASSERT_TRUE(address);
  // The parsed result is a view into the text of address, so address must stay alive as long as
  // parsed is read.
  const auto parsed = boost::urls::parse_uri(*address);
  ASSERT_TRUE(parsed) << *address;
  EXPECT_EQ(parsed->scheme(), "https");
  EXPECT_EQ(parsed->host(), "tolvane.net");
  EXPECT_EQ(parsed->path(), "/signup");
  std::vector<std::pair<std::string, std::string>> items;
  // params() decodes the percent escapes, so return_to can be compared as a plain link below. The
  // vector keeps the order of the items, which is therefore checked as well.
  for (auto param : parsed->params()) items.emplace_back(param.key, param.value);
  const std::optional<std::string> state = defaults_.string("mac_handoff_state");
  ASSERT_TRUE(state) << "issued before the browser opens";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"role", "provider"}, {"source", "mac-app"}, {"return_to", "tolvane://auth/handoff"},
      {"state", *state},    {"email", "new@example.com"}};
  EXPECT_EQ(items, expected);
  EXPECT_EQ(model.beginBrowserSignUp("").value().find("email="), std::string::npos) << "no e-mail item when empty";

  // The link the website sends back with the latest state signs in.
  const std::string latest = *defaults_.string("mac_handoff_state");
  // The state was read afresh after the second beginBrowserSignUp call, so the link carries
  // whichever state was stored last.
  model.handleAuthCallback("tolvane://auth/handoff?code=handoff-1&state=" + latest);
  ASSERT_TRUE(runUntil([&] { return model.state().session.has_value(); }));
  EXPECT_FALSE(model.state().statusError);
}

TEST_F(AppViewModelSignInTest, HandoffSignsInAndARejectedCodeShowsAFriendlyMessage) {
  auto& model = makeModel();
  // This link passes the local checks, and it is the coordinator that turns the code down. The
  // error therefore comes with a reply and has to be waited for.
  model.handleAuthCallback("tolvane://auth/handoff?code=wrong&state=" + beginHandoff());
  ASSERT_TRUE(runUntil([&] { return model.state().statusError.has_value(); }));
  // The fixture's presentError hook puts "friendly: " in front of the raw text, so the prefix
  // proves that the message went through the hook.
  EXPECT_EQ(model.state().statusError->rfind("friendly: ", 0), 0u);

  // The code decodes to a space, handoff-1 and a newline, and must be trimmed before it is
  // redeemed. A new state is issued because the first link used up its own. Success also has to
  // clear the error left by the rejected code.
  model.handleAuthCallback("tolvane://auth/handoff?code=%20handoff-1%0A&state=" + beginHandoff());
  ASSERT_TRUE(runUntil([&] { return model.state().session.has_value(); }));
  EXPECT_FALSE(model.state().statusError);
  EXPECT_EQ(windowShown_, 1);
  ASSERT_TRUE(runUntil([&] { return engine_->count("start ") == 1; }));
}

TEST_F(AppViewModelSignInTest, HandoffForAnotherAccountWaitsForConfirmationThenSwitches) {
  auto& model = signedIn();
  // The scripted reply has to be in place before the link is handled, since handling it sends the
  // request.
  redeemAs("Second@Example.com", "user-2");
  model.handleAuthCallback("tolvane://auth/handoff?code=x&state=" + beginHandoff());
  ASSERT_TRUE(runUntil([&] { return model.state().pendingAccountSwitch.has_value(); }));
  EXPECT_EQ(model.state().pendingAccountSwitch->from, "owner@example.com");
  EXPECT_EQ(model.state().pendingAccountSwitch->to, "Second@Example.com");
  EXPECT_EQ(model.state().session->userId, "user-1") << "still signed in until confirmed";
  EXPECT_EQ(windowShown_, 1);

  // The session changes during this call, without the executor running, while the engine follows
  // later. The old account's disconnect takes revision 2 and the new start 3, so the engine
  // accepts both in that order.
  model.confirmAccountSwitch();
  EXPECT_FALSE(model.state().pendingAccountSwitch);
  EXPECT_EQ(model.state().session->userId, "user-2");
  ASSERT_TRUE(runUntil([&] { return engine_->count("start tok-user-2 user-2 3") == 1; }));
  EXPECT_EQ(engine_->count("disconnect purge 2"), 1u);
  EXPECT_EQ(purged_, std::vector<std::string>{"user-1"}) << "the account that left is purged";
}

TEST_F(AppViewModelSignInTest, SigningInAgainAsTheSameAccountKeepsItsUndeliveredResults) {
  auto& model = signedIn();
  // Same user id, with the address differing only in letter case. The engine is still restarted
  // for the new token, but with "keep" instead of "purge", so results waiting for delivery
  // survive.
  redeemAs("OWNER@example.com", "user-1");
  model.handleAuthCallback("tolvane://auth/handoff?code=x&state=" + beginHandoff());
  ASSERT_TRUE(runUntil([&] { return engine_->count("start ") == 2; }));
  EXPECT_FALSE(model.state().pendingAccountSwitch) << "letter case alone is no other account";
  EXPECT_EQ(model.state().session->token, "tok-user-1");
  EXPECT_EQ(engine_->count("disconnect keep 2"), 1u);
  EXPECT_TRUE(purged_.empty());
  EXPECT_TRUE(model.pendingTerminalCleanupAccounts().empty());
}

TEST_F(AppViewModelSignInTest, LocalSignOutShowsItsMessageAndResetsWhatBelongsToTheSession) {
  auto& model = signedIn();
  RoutineConfig idleOnly;
  // A value other than the default, so that kept settings can be told from reset ones. It also
  // turns the work mode from "balanced" to "idle_only".
  idleOnly.idleOnlyMode = true;
  model.saveRoutineConfig(idleOnly);
  model.setShouldPromptEmailVerification(true);
  model.clearLocalSession(std::string(AppViewModel::kSessionExpired), false);
  const auto& state = model.state();
  EXPECT_EQ(state.statusError, std::optional<std::string>(AppViewModel::kSessionExpired));
  EXPECT_EQ(state.availability.reason, AppViewModel::kSessionExpired);
  EXPECT_EQ(state.availability.workMode, "idle_only");
  EXPECT_FALSE(state.shouldPromptEmailVerification);
  EXPECT_EQ(state.routineConfig, idleOnly) << "settings stay";
  EXPECT_FALSE(keychain_.loadSession());
}

TEST_F(AppViewModelSignInTest, SignOutsCleanUpOneAfterTheOther) {
  auto& model = signedIn();
  engine_->calls.clear();
  // An event that is not yet set holds each disconnect right after its "begins" entry.
  engine_->disconnectGate = exec::Event();
  model.signOut();
  model.signOut();
  auto disconnects = [&] {
    std::vector<std::string> out;
    for (const auto& call : engine_->calls) {
      if (call.rfind("disconnect", 0) == 0) out.push_back(call);
    }
    return out;
  };
  runFor(30ms);
  // Both sign-outs have been requested, with revisions 2 and 3. If their cleanups ran side by
  // side, "disconnect begins 3" would be in the log by now.
  EXPECT_EQ(disconnects(), std::vector<std::string>{"disconnect begins 2"});
  // The second disconnect meets the same event, already set, and passes straight through.
  engine_->disconnectGate->set();
  runFor(30ms);
  EXPECT_EQ(disconnects(), (std::vector<std::string>{"disconnect begins 2", "disconnect purge 2",
                                                      "disconnect begins 3", "disconnect purge 3"}));
}

TEST_F(AppViewModelSignInTest, EmailVerification) {
  auto& model = makeModel();
  // A try block instead of EXPECT_THROW, because the status and the message of the error are
  // checked too.
  try {
    run(model.verifyEmail("123456"));
    ADD_FAILURE() << "verified while signed out";
  } catch (const APIError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.message(), "Not signed in");
  }
  model.finishLogin(signInAtCoordinator());
  ASSERT_TRUE(runUntil([&] { return engine_->count("start ") == 1; }));
  run(model.verifyEmail("123456"));
  // The session must hold the token the coordinator now regards as current, or later calls would
  // carry an outdated one.
  EXPECT_EQ(model.state().session->token, routes_.currentToken());
  ASSERT_TRUE(model.state().session->emailVerifiedAt);
  EXPECT_DOUBLE_EQ(model.state().session->emailVerifiedAt->unixSeconds(), 1.7e9);
  EXPECT_EQ(model.activityLog().entries().front().message, "Email verified");
  EXPECT_EQ(engine_->count("updateToken"), 0u) << "the engine keeps its token";
  // There is no result to compare: an exception from the call would fail the test.
  run(model.resendVerification());
}

TEST_F(AppViewModelSignInTest, VerificationAnsweredAfterAnotherAccountSignedInLeavesItAlone) {
  auto& model = signedIn();
  ScriptedResponse slow = jsonReply(200, R"({"token":"verified-token","email_verified_at":1.7e12})");
  // The delay keeps the answer back long enough for another account to sign in between request and
  // reply.
  slow.delay = 300ms;
  server_.respondWith("POST", "/v1/auth/verify-email", slow);
  bool done = false;
  // model and done are passed as parameters, not captured. Parameters live in the coroutine's
  // frame, while captures would vanish with the temporary lambda at the end of this statement.
  boost::asio::co_spawn(
      io_,
      [](AppViewModel& model, bool& done) -> boost::asio::awaitable<void> {
        co_await model.verifyEmail("123456");
        done = true;
      }(model, done),
      boost::asio::detached);
  // The request must have reached the server before the account changes, otherwise it might go out
  // for the second account and the test would prove nothing.
  ASSERT_TRUE(runUntil([&] { return requestsTo("/v1/auth/verify-email") == 1; }));
  LoginResponse other;
  other.token = "tok-other";
  other.userId = "user-2";
  other.email = "second@example.com";
  other.expiresIn = 3600;
  model.finishLogin(other);
  ASSERT_TRUE(runUntil([&] { return done; }));
  // The late reply belongs to user-1, so neither its token nor its verification time may end up in
  // the session of user-2.
  EXPECT_EQ(model.state().session->token, "tok-other");
  EXPECT_FALSE(model.state().session->emailVerifiedAt);
}

TEST_F(AppViewModelSignInTest, DataResetKeepsTheHandoffKeysAndStopsWhenThePurgeFails) {
  auto& model = signedIn();
  beginHandoff();
  defaults_.set("onboardingComplete", defaults::Value(true));
  defaults_.set("notif_last_tv.paused", defaults::Value(1.0));
  defaults_.set("milestone_first_job", defaults::Value(true));

  // The purge hook now throws. The session is gone all the same, but the stored settings must stay
  // as they were.
  failPurge_ = true;
  run(model.resetAppData());
  EXPECT_FALSE(model.state().session);
  EXPECT_TRUE(defaults_.boolValue("onboardingComplete")) << "nothing reset after a failed purge";
  EXPECT_EQ(model.state().statusError, std::optional<std::string>(AppViewModel::kPurgeFailed));

  failPurge_ = false;
  // This run starts signed out and still has to finish the reset that the failed purge cut short.
  run(model.resetAppData());
  EXPECT_FALSE(defaults_.object("onboardingComplete"));
  EXPECT_FALSE(defaults_.object("notif_last_tv.paused"));
  EXPECT_FALSE(defaults_.object("milestone_first_job"));
  EXPECT_TRUE(defaults_.string("mac_handoff_state"));
  EXPECT_FALSE(model.state().routineConfig.launchAtLogin);
  EXPECT_EQ(launchAtLogin_.back(), false);
  EXPECT_EQ(model.activityLog().entries().front().message, "App data reset to defaults");
}

}  // namespace app_view_model_session_test
}  // namespace tolvane::testing
