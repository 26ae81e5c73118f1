// The connect sequence: wait for the last sign-out's clean-up, purge the
// outboxes of accounts that left, refresh a session close to expiry, read the
// update policy, start the engine, then poll.
#include "app/api_client.h"
#include "app/api_error.h"
#include "app/app_view_model.h"
#include "app/update_manager.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane {

// Runs the connect as one replaceable task whose success path checks, after its suspensions, that
// it is not cancelled and that its session still holds. connect() fixes the session, the previous
// stop task and a new revision before spawning, so later changes to those members do not reach the
// running attempt. connectTask hands back a token only when the engine step is behind it; nullopt
// ends the task before pollLoop. The three side loops start at once and do not wait for the
// outcome.
void AppViewModel::connect() {
  if (!state_.session) return;
  std::int64_t revision = ++connectionRevision_;
  std::optional<Task> cleanup = sessionStopTask_;
  UserSession held = *state_.session;
  auto clock = clock_;
  replaceTask(pollingTask_,
              spawnTask([held, cleanup, revision, clock](std::weak_ptr<AppViewModel> weak,
                                                         exec::CancelToken cancel) -> asio::awaitable<bool> {
                std::optional<std::string> token;
                {
                  // The strong reference ends with this block. pollLoop gets only the weak one, so
                  // polling does not keep the view model alive.
                  auto self = weak.lock();
                  if (!self) co_return false;
                  token = co_await self->connectTask(held, cleanup, revision, cancel);
                }
                if (!token) co_return false;
                co_await pollLoop(weak, clock, *token, cancel);
                co_return true;
              }));
  startSessionRefreshLoop();
  startReliabilityLoop();
  startUpdatePolicyLoop();
}

asio::awaitable<std::optional<std::string>> AppViewModel::connectTask(UserSession held, std::optional<Task> cleanup,
                                                                      std::int64_t revision,
                                                                      exec::CancelToken cancel) {
  if (cleanup) {
    try {
      co_await cleanup->value();
    } catch (...) {
      // Only its end matters.
    }
  }
  // The wait above can be long enough for another sign-in, so the token is compared as well as the
  // cancel flag.
  if (cancel.isCancelled() || !sessionStill(held.token)) co_return std::nullopt;
  if (!purgePendingTerminalAccounts()) co_return std::nullopt;

  std::optional<UserSession> current;
  std::optional<APIError> refusal;
  std::optional<std::string> failure;
  try {
    // After a renewal the stored token differs from held.token, which is why the later checks use
    // current->token.
    current = co_await refreshSessionIfNeeded(held, cancel);
  } catch (const APIError& e) {
    refusal = e;
  } catch (const exec::CancellationError& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!current) {
    if (cancel.isCancelled()) co_return std::nullopt;
    // Only a 401 ends the session. A 500, for example, goes on to the status error below and keeps
    // the session for a later connect.
    if (refusal && refusal->kind() == APIError::Kind::httpError && refusal->status() == 401) {
      // The same account only has to sign in again: its results stay queued.
      Task signedOut = clearLocalSession(std::string(kSessionExpired), /*purgeTerminals=*/false);
      co_await signedOut.value();
      co_return std::nullopt;
    }
    state_.statusError = present(refusal ? std::string(refusal->what()) : failure.value_or(""));
    state_.connectionStatus = ConnectionStatus::disconnected;
    publish();
    co_return std::nullopt;
  }

  if (cancel.isCancelled() || !sessionStill(current->token)) co_return std::nullopt;
  // The result is ignored on purpose: a failed policy read does not hold back the engine.
  co_await refreshUpdatePolicyOnce(current->token);
  if (cancel.isCancelled() || !sessionStill(current->token)) co_return std::nullopt;
  if (env_.engine) co_await env_.engine->start(current->token, current->userId, revision);
  if (cancel.isCancelled() || !sessionStill(current->token)) co_return std::nullopt;
  co_return current->token;
}

// Returns the session untouched while its expiry lies beyond the margin. The comparison is strict,
// so an expiry exactly one margin away is renewed. API errors pass through to connectTask, which
// sorts them.
asio::awaitable<UserSession> AppViewModel::refreshSessionIfNeeded(UserSession session, exec::CancelToken cancel) {
  if (now().advancedBy(kSessionExpiryMargin) < session.expiresAt) co_return session;
  LoginResponse reply = co_await env_.api->refresh(session.token, session.refreshToken);
  // Checked before storing, because a late reply would otherwise overwrite the session that
  // replaced this one.
  if (cancel.isCancelled() || !sessionStill(session.token)) throw exec::CancellationError();
  UserSession renewed = makeSession(reply, session.refreshToken);
  storeSession(renewed);
  if (env_.engine) co_await env_.engine->updateToken(renewed.token);
  co_return renewed;
}

// Returns true only when a policy was read and accepted. Without a token it falls back to the
// current session's; signed out, it returns false without a request.
asio::awaitable<bool> AppViewModel::refreshUpdatePolicyOnce(std::optional<std::string> token) {
  if (!token && state_.session) token = state_.session->token;
  if (!token) co_return false;
  std::optional<ProviderUpdatePolicy> policy;
  std::optional<std::string> failure;
  try {
    policy = co_await env_.api->providerUpdatePolicy(*token);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!policy) {
    // The required-update screen shows why its check failed, in plain words.
    if (isUpdateRequired() && env_.updates && env_.updates->requiredPolicy()) {
      env_.updates->setRequiredCheckError(failure);
    }
    co_return false;
  }
  co_await acceptUpdatePolicy(*policy);
  co_return true;
}

}  // namespace tolvane
