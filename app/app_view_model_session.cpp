// Sign-in, the browser handoff, account switch, e-mail verification,
// earnings, local sign-out with its outbox purge, and the data reset.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/api_client.h"
#include "app/api_error.h"
#include "app/app_view_model.h"
#include "app/keychain_store.h"
#include "app/Security/mac_handoff_state.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/cancellation_error.h"
#include "platform/posix/uuid.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

namespace {

// Strips ASCII white space at both ends and keeps what lies between: two spaces, "a b" and a
// newline give first = 2 and last = 4, so three characters remain. Text that is all white space
// gives an empty string, which the callers treat as no value.
std::string trimmedHandoffValue(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

UserSession AppViewModel::makeSession(const LoginResponse& reply,
                                      std::optional<std::string> fallbackRefreshToken) const {
  return UserSession::fromLogin(reply, std::move(fallbackRefreshToken), now());
}

// Replaces the session in the keychain and in the published state. It does not start the engine;
// finishLogin() calls connect() for that afterwards.
void AppViewModel::storeSession(const UserSession& session) {
  // A failed write leaves the owner signed in for this run; the store reports it.
  env_.keychain.saveSession(session, activityLog_);
  state_.session = session;
  publish();
}

// A failed login throws to the caller before finishLogin() is reached, so a session already in
// place stays as it was.
asio::awaitable<void> AppViewModel::signIn(std::string email, std::string password) {
  const LoginResponse reply = co_await env_.api->login(std::move(email), std::move(password));
  finishLogin(reply);
}

// Builds the sign-up address for the browser. The state issued here is the one
// handleAuthCallback() asks for when the browser comes back; both go through env_.defaults, so
// without that store no link is handed out.
std::optional<std::string> AppViewModel::beginBrowserSignUp(std::string_view email) {
  if (!env_.defaults) return std::nullopt;
  std::string state;
  try {
    state = MacHandoffState(*env_.defaults, clock_).begin();
  } catch (const std::exception&) {
    // No fresh random state: nothing may be issued.
    return std::nullopt;
  }
  boost::urls::url address;
  address.set_scheme("https");
  address.set_host(kSignUpHost);
  address.set_path("/signup");
  // A view that edits the address in place and percent-encodes what a query cannot hold, so
  // neither the return link nor a typed e-mail can break the query apart.
  auto params = address.params();
  using Item = boost::urls::param_view;
  params.append(Item("role", "provider"));
  params.append(Item("source", "mac-app"));
  params.append(Item("return_to", "tolvane://auth/handoff"));
  params.append(Item("state", state));
  const std::string trimmed = trimmedHandoffValue(email);
  if (!trimmed.empty()) params.append(Item("email", trimmed));
  return std::string(address.buffer());
}

// The common end of the sign-in paths. The old session must be cleared before the new one is
// stored: clearLocalSession() resets state_.session and removes the keychain entry, so the other
// way round it would wipe the sign-in just made.
void AppViewModel::finishLogin(const LoginResponse& response) {
  if (state_.session) {
    cancelTask(pollingTask_);
    // Signing in again as the same account keeps its undelivered results.
    bool otherAccount = state_.session->userId != response.userId;
    // The clean-up task is not awaited here. For the same user the flag is false, so the account
    // is not put on the purge list.
    clearLocalSession(std::nullopt, otherAccount);
  }
  storeSession(makeSession(response, std::nullopt));
  connect();
}

// Takes the link that ends the browser sign-up. A link of another form is ignored without a word;
// one of the right form with a refused state or no code shows an error. Only a link that passes
// both checks is redeemed, in a task of its own.
void AppViewModel::handleAuthCallback(const std::string& url) {
  // A handoff link is short; anything longer did not come from our sign-up page.
  if (url.size() > kMaxHandoffURLBytes) return;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return;
  const auto& link = *parsed;
  if (link.scheme() != "tolvane" || link.encoded_host() != "auth" || link.encoded_path() != "/handoff") return;

  std::optional<std::string> code;
  std::optional<std::string> state;
  // Only the first code and the first state count, even when they have no value: "code&code=x"
  // sets sawCode on the first one, skips the second and leaves code empty.
  bool sawCode = false;
  bool sawState = false;
  for (auto param : link.params()) {
    if (param.key == "code" && !sawCode) {
      sawCode = true;
      if (param.has_value) code = trimmedHandoffValue(param.value);
    } else if (param.key == "state" && !sawState) {
      sawState = true;
      if (param.has_value) state = trimmedHandoffValue(param.value);
    }
  }

  bool accepted = false;
  if (env_.defaults) {
    MacHandoffState handoff(*env_.defaults, clock_);
    // The state is checked before the code, so a foreign link is reported as foreign even if its
    // code is missing as well. Without a defaults store nothing can be accepted.
    accepted = handoff.consume(state ? std::optional<std::string_view>(*state) : std::nullopt);
  }
  if (!accepted) {
    state_.statusError = kForeignHandoff;
    publish();
    return;
  }
  if (!code || code->empty()) {
    state_.statusError = kHandoffMissingCode;
    publish();
    return;
  }
  // The model is held weakly until the task runs and strongly while it redeems the code. Both
  // values are passed as parameters, which the coroutine keeps in its own frame across its waits.
  std::weak_ptr<AppViewModel> weak = weak_from_this();
  asio::co_spawn(
      strand(),
      [](std::weak_ptr<AppViewModel> weak, std::string code) -> asio::awaitable<void> {
        auto self = weak.lock();
        if (self) co_await self->redeemHandoff(std::move(code));
      }(weak, *code),
      asio::detached);
}

// A failed request shows its error and leaves the current session alone. A reply for another
// e-mail address does not sign anybody out either: it waits for confirmAccountSwitch().
asio::awaitable<void> AppViewModel::redeemHandoff(std::string code) {
  LoginResponse reply;
  try {
    reply = co_await env_.api->redeemMacAppHandoff(std::move(code));
  } catch (const std::exception& e) {
    state_.statusError = present(e.what());
    publish();
    co_return;
  }
  // Compared without regard to case, so the same address in other capitals counts as the same
  // account and signs in directly.
  if (state_.session && unicode::toLower(state_.session->email) != unicode::toLower(reply.email)) {
    // The whole reply is kept, so that confirming can sign in with it without redeeming the code
    // again.
    state_.pendingAccountSwitch = PendingAccountSwitch{Uuid::random().lowercase(), state_.session->email,
                                                       reply.email, reply};
    state_.statusError.reset();
    publish();
    showMainWindow();
    co_return;
  }
  finishLogin(reply);
  // With no session before, finishLogin() does not run clearLocalSession(), and an error left by
  // an earlier link would still be showing.
  state_.statusError.reset();
  publish();
  showMainWindow();
}

void AppViewModel::confirmAccountSwitch() {
  if (!state_.pendingAccountSwitch) return;
  // Moved out first, because the reset on the next line destroys the stored copy.
  LoginResponse response = std::move(state_.pendingAccountSwitch->response);
  state_.pendingAccountSwitch.reset();
  finishLogin(response);
}

asio::awaitable<void> AppViewModel::verifyEmail(std::string code) {
  if (!state_.session) throw APIError::httpError(401, "Not signed in");
  // A copy, since the session may be replaced or gone by the time the reply arrives.
  const std::string email = state_.session->email;
  VerifyEmailResponse reply = co_await env_.api->verifyEmail(email, std::move(code));
  // The verified token belongs to that address: never hand it to an account
  // that signed in meanwhile.
  if (state_.session && state_.session->email == email) {
    // The engine keeps its token: the verified one only replaces the stored session's.
    storeSession(state_.session->verified(reply.token, reply.emailVerifiedAt));
  }
  activityLog_.log(ActivityLog::Kind::info, "Email verified");
  publish();
}

asio::awaitable<void> AppViewModel::resendVerification() {
  if (!state_.session) throw APIError::httpError(401, "Not signed in");
  co_await env_.api->resendVerification(state_.session->token);
}

// Asks for a new session because the refreshed one tells whether the address has been verified. A
// session already marked verified returns at once, so no second log line is written for it.
asio::awaitable<void> AppViewModel::checkEmailVerified() {
  if (!state_.session || state_.session->emailVerifiedAt) co_return;
  // Not signed out on a refused refresh: the session loop decides that. A
  // named token: GCC 12 mishandles temporaries held across a suspension.
  const exec::CancelToken never;
  const bool renewed = co_await refreshSessionNow(never, /*signOutOn401=*/false);
  // The session is looked at again because a sign-out may have happened during the wait.
  if (renewed && state_.session && state_.session->emailVerifiedAt) {
    activityLog_.log(ActivityLog::Kind::info, "Email verified");
  }
  publish();
}

// Works on a copy of the token, so that sessionStill() can compare it with the session present
// after the waits. A failed request is only logged; the earnings published before stay.
asio::awaitable<void> AppViewModel::loadEarnings() {
  if (!state_.session) co_return;
  std::string token = state_.session->token;
  std::optional<std::string> deviceId;
  if (env_.engine) deviceId = co_await env_.engine->deviceId();
  try {
    EarningsSummary summary = co_await env_.api->earnings(token, deviceId);
    // An answer for a session that has since ended is dropped.
    if (!sessionStill(token)) co_return;
    state_.earnings = std::move(summary);
    publish();
  } catch (const std::exception& e) {
    activityLog_.log(ActivityLog::Kind::info, std::string("Could not load earnings: ") + e.what());
    publish();
  }
}

// Ends the session in two parts. The state and the keychain entry are cleared before this returns;
// the engine's disconnect and the purge run in the returned task. That task yields true when no
// account is left to purge. Some callers wait for it, signOut() and finishLogin() do not. The job
// history is not touched.
exec::SharedTask<bool> AppViewModel::clearLocalSession(std::optional<std::string> message, bool purgeTerminals) {
  std::int64_t revision = ++connectionRevision_;
  // Must come before the session is reset below, while the user's id is still known.
  if (state_.session && purgeTerminals) pendingCleanupAccounts_.insert(state_.session->userId);

  // Clean-ups run one after another: with revisions 4 and 5 in quick succession, the second
  // disconnect waits until the first clean-up has ended, even if that one failed.
  std::optional<Task> previous = sessionStopTask_;
  Task cleanup = spawnTask([previous, revision, purgeTerminals](std::weak_ptr<AppViewModel> weak,
                                                                exec::CancelToken) -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    if (previous) {
      try {
        co_await previous->value();
      } catch (...) {
        // Only the order matters here, not how the earlier clean-up ended.
      }
    }
    if (self->env_.engine) co_await self->env_.engine->disconnect(purgeTerminals, revision);
    // Goes through the whole set and not just this session's account, so one whose purge failed
    // earlier is tried again, even when this call asked for no purge.
    co_return self->purgePendingTerminalAccounts();
  });
  sessionStopTask_ = cleanup;

  cancelTask(sessionRefreshTask_);
  env_.keychain.remove(std::string(UserSession::kKeychainAccount));

  state_.session.reset();
  state_.capability.reset();
  state_.telemetry.reset();
  state_.activeTasks.clear();
  state_.connectionStatus = ConnectionStatus::disconnected;
  state_.statusError = message;
  state_.pauseReason.reset();
  // A manual pause ends with the session; otherwise the next sign-in's ticks would keep telling
  // the engine to pause.
  manuallyPaused_ = false;
  state_.deviceReliability.reset();
  state_.shouldPromptEmailVerification = false;
  state_.availability = offlineAvailability(message, /*honourIdleOnly=*/true);
  publish();
  return cleanup;
}

// Purges the listed accounts and takes each off the list once it succeeded. A failure keeps the
// account listed for the next clean-up, shows kPurgeFailed and makes the result false, but the
// remaining accounts are still tried. An empty list gives true.
bool AppViewModel::purgePendingTerminalAccounts() {
  bool complete = true;
  // A copy to walk over, because erasing from the set inside the loop would invalidate the
  // iterator in use.
  std::set<std::string> snapshot = pendingCleanupAccounts_;
  for (const auto& accountId : snapshot) {
    try {
      if (env_.purgeTerminalOutbox) env_.purgeTerminalOutbox(accountId);
      pendingCleanupAccounts_.erase(accountId);
    } catch (const std::exception&) {
      state_.statusError = kPurgeFailed;
      complete = false;
    }
  }
  if (!complete) publish();
  return complete;
}

// Polling is cancelled first, so a tick that is still waiting finds itself stale when it resumes.
void AppViewModel::signOut() {
  cancelTask(pollingTask_);
  cancelTask(reliabilityTask_);
  clearLocalSession(std::nullopt, /*purgeTerminals=*/true);
}

// Signs out, waits for the clean-up and only then deletes local data. If the purge failed it stops
// there, with settings and history still in place and the purge error showing.
asio::awaitable<void> AppViewModel::resetAppData() {
  signOut();
  bool purged = false;
  if (sessionStopTask_) {
    // A copy of the handle, because a later clean-up may replace the member during the wait.
    Task cleanup = *sessionStopTask_;
    purged = co_await cleanup.value();
  }
  if (!purged) co_return;

  // A saved place that could not be forgotten is a reset that did not finish.
  std::optional<std::string> authorizationsKept;
  // Keeps the error instead of passing it on, so the rest of the reset still runs; the message is
  // shown at the end.
  const auto resetAuthorizations = [&] {
    if (!env_.resetToolAuthorizations) return;
    try {
      env_.resetToolAuthorizations();
    } catch (const std::exception& e) {
      authorizationsKept = e.what();
    }
  };
  if (env_.defaults) {
    auto& store = *env_.defaults;
    for (const char* key : {"keychain_acl_v2_migrated", "jobHistory", "jobHistorySchemaVersion", "routineConfig",
                            "suppressQuitStopsEarningAlert", "diagnosticsEnabled", "onboardingComplete",
                            "hasSeenWelcomeMoment", "speechPermissionPromptShown", "languageDownloadPromptShown"}) {
      // One try per key, so a key that cannot be removed does not keep the others.
      try {
        store.remove(key);
      } catch (const std::exception&) {
      }
    }
    resetAuthorizations();
    try {
      store.removeKeysWithPrefix("notif_last_");
      store.removeKeysWithPrefix("milestone_");
    } catch (const std::exception&) {
    }
  } else {
    resetAuthorizations();
  }
  state_.jobHistory.clear();
  saveRoutineConfig(RoutineConfig{});
  if (env_.resetEnergy) env_.resetEnergy();
  if (env_.setLaunchAtLogin) env_.setLaunchAtLogin(false);
  // Saved a second time so that the stored setting agrees with the login item just switched off,
  // whatever the default says.
  RoutineConfig withoutLogin = state_.routineConfig;
  withoutLogin.launchAtLogin = false;
  saveRoutineConfig(withoutLogin);

  // Success is logged only if the saved places were reset and the models evicted. A failure here
  // does not undo the steps above.
  try {
    if (env_.evictAllModels) co_await env_.evictAllModels();
    if (authorizationsKept) {
      state_.statusError = std::string(kAuthorizationsRemain) + *authorizationsKept;
      activityLog_.log(ActivityLog::Kind::failed, "The tool guest's saved places could not be reset");
    } else {
      activityLog_.log(ActivityLog::Kind::info, "App data reset to defaults");
    }
  } catch (const std::exception& e) {
    state_.statusError = std::string(kModelsRemain) + e.what();
    activityLog_.log(ActivityLog::Kind::failed, "Model cache cleanup did not complete; retry from Models when idle");
  }
  publish();
}

}  // namespace tolvane
