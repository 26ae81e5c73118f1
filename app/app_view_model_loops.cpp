// The account-level loops beside the poll loop: session refresh, reliability,
// update policy with back-off, the debounced earnings reload, and the
// one-shot refreshes the windows start.
#include <algorithm>

#include "app/api_client.h"
#include "app/api_error.h"
#include "app/app_view_model.h"
#include "app/notification_manager.h"
#include "app/update_manager.h"
#include "platform/exec/sleep.h"

namespace tolvane {

// Keeps account data current through independent tasks that share a shape: lock the view model, do
// one pass, let go of it, then sleep on the shared clock. Starting a loop goes through
// replaceTask, so a new connect takes the place of the loops of the one before. An interrupted
// sleep or a view model that is gone ends the task. Replies are applied only while the session
// that asked for them still holds, since a sign-out can happen during a request.
exec::Duration AppViewModel::sessionRefreshDelay() const {
  exec::Duration delay = kSessionRefreshPeriod;
  if (state_.session) {
    // Renew before the token runs out, but never busy-loop on a token that is
    // already inside the margin.
    const std::chrono::duration<double> untilDue = state_.session->expiresAt.since(now()) - kSessionExpiryMargin;
    // With 1200 s left and a margin of 300 s the renewal is due in 900 s. A token inside the
    // margin gives a negative value, which becomes zero here and the floor in the next step.
    auto due = std::chrono::duration_cast<exec::Duration>(std::max(untilDue, std::chrono::duration<double>::zero()));
    delay = std::clamp<exec::Duration>(due, kSessionRefreshFloor, kSessionRefreshPeriod);
  }
  return delay;
}

// The delay is worked out anew on each pass, so a renewed token, or one from another session, sets
// the next wake-up by its own expiry.
void AppViewModel::startSessionRefreshLoop() {
  auto clock = clock_;
  replaceTask(sessionRefreshTask_, spawnTask([clock](std::weak_ptr<AppViewModel> weak,
                                                     exec::CancelToken cancel) -> asio::awaitable<bool> {
                while (!cancel.isCancelled()) {
                  exec::Duration delay;
                  {
                    // This reference must end before the sleep; held across it, the loop would
                    // keep the view model alive for hours.
                    auto self = weak.lock();
                    if (!self) co_return false;
                    delay = self->sessionRefreshDelay();
                  }
                  if (co_await exec::sleep(*clock, delay, cancel) == exec::SleepResult::interrupted) co_return false;
                  auto self = weak.lock();
                  if (!self) co_return false;
                  co_await self->refreshSession(cancel);
                }
                co_return false;
              }));
}

asio::awaitable<void> AppViewModel::refreshSession(exec::CancelToken cancel) {
  co_await refreshSessionNow(cancel, /*signOutOn401=*/true);
}

// Returns true only when a renewed session was stored. With signOutOn401 false, a 401 is reported
// as a plain false and the session stays, leaving the decision to the caller.
asio::awaitable<bool> AppViewModel::refreshSessionNow(const exec::CancelToken& cancel, bool signOutOn401) {
  if (cancel.isCancelled() || !state_.session) co_return false;
  // Copies, because state_.session may be replaced or emptied while the request is under way, and
  // the old token is needed afterwards to notice that.
  const std::string token = state_.session->token;
  const std::optional<std::string> refreshToken = state_.session->refreshToken;
  std::optional<LoginResponse> reply;
  bool expired = false;
  try {
    reply = co_await env_.api->refresh(token, refreshToken);
  } catch (const APIError& e) {
    expired = e.kind() == APIError::Kind::httpError && e.status() == 401;
  } catch (const std::exception&) {
    // Kept: the next attempt comes with the next period.
  }
  // A session replaced or ended meanwhile drops the answer, whatever it was.
  if (cancel.isCancelled() || !sessionStill(token)) co_return false;
  if (!reply) {
    if (expired && signOutOn401) {
      // The account is the same and only has to sign in again, so its queued results are kept.
      Task signedOut = clearLocalSession(std::string(kSessionExpired), /*purgeTerminals=*/false);
      co_await signedOut.value();
    }
    co_return false;
  }
  UserSession renewed = makeSession(*reply, refreshToken);
  storeSession(renewed);
  // Stored first, then passed on: the engine works with its own token and would otherwise go on
  // using the old one.
  if (env_.engine) co_await env_.engine->updateToken(renewed.token);
  co_return true;
}

// Paces itself by whether a snapshot is held: the short retry until the first one arrives, the
// long period from then on.
void AppViewModel::startReliabilityLoop() {
  auto clock = clock_;
  replaceTask(reliabilityTask_, spawnTask([clock](std::weak_ptr<AppViewModel> weak,
                                                  exec::CancelToken cancel) -> asio::awaitable<bool> {
                while (!cancel.isCancelled()) {
                  bool held = false;
                  {
                    auto self = weak.lock();
                    if (!self) co_return false;
                    held = co_await self->refreshReliability();
                  }
                  exec::Duration wait = held ? kReliabilityPeriod : kReliabilityRetry;
                  if (co_await exec::sleep(*clock, wait, cancel) == exec::SleepResult::interrupted) co_return false;
                }
                co_return false;
              }));
}

// The result says whether a snapshot is held, not whether this read succeeded. A failed read after
// an earlier success therefore still returns true and does not bring back the short retry.
asio::awaitable<bool> AppViewModel::refreshReliability() {
  if (state_.session && env_.engine) {
    const std::string token = state_.session->token;
    std::optional<std::string> deviceId = co_await env_.engine->deviceId();
    // The session is checked after each of the two waits, so one account's device is not asked
    // for, or shown, under another account's session.
    if (deviceId && sessionStill(token)) {
      try {
        auto snapshot = co_await env_.api->deviceReliability(token, *deviceId);
        if (snapshot && sessionStill(token)) {
          state_.deviceReliability = std::move(snapshot);
          publish();
        }
      } catch (const std::exception& e) {
        activityLog_.log(ActivityLog::Kind::info, std::string("Could not refresh reliability: ") + e.what());
        publish();
      }
    }
  }
  co_return state_.deviceReliability.has_value();
}

// Reads the policy and then the provider agreement on each pass, but only the policy's result sets
// the wait. Being signed out counts as a failure here, because refreshUpdatePolicyOnce then
// returns false.
void AppViewModel::startUpdatePolicyLoop() {
  auto clock = clock_;
  replaceTask(updatePolicyTask_, spawnTask([clock](std::weak_ptr<AppViewModel> weak,
                                                   exec::CancelToken cancel) -> asio::awaitable<bool> {
                std::size_t failures = 0;
                while (!cancel.isCancelled()) {
                  exec::Duration wait;
                  {
                    auto self = weak.lock();
                    if (!self) co_return false;
                    bool ok = co_await self->refreshUpdatePolicyOnce(std::nullopt);
                    if (self->state_.session) co_await self->refreshProviderAgreement();
                    if (ok) {
                      wait = kUpdatePolicyPeriod;
                      failures = 0;
                    } else {
                      wait = kUpdatePolicyBackoff[failures];
                      // The index goes 0, 1, 2, 3 and stays at 3, which gives waits of 60, 120,
                      // 300 and then 900 s for as long as the failures last. The table needs four
                      // entries for this cap.
                      failures = std::min<std::size_t>(failures + 1, 3);
                    }
                  }
                  if (co_await exec::sleep(*clock, wait, cancel) == exec::SleepResult::interrupted) co_return false;
                }
                co_return false;
              }));
}

// A debounce: each call replaces the task that is still sleeping, so the delay counts from the
// last call. Calls at 2, 4 and 6 s with a delay of 5 s lead to one load, at 11 s.
void AppViewModel::scheduleEarningsRefresh() {
  auto clock = clock_;
  replaceTask(earningsRefreshTask_, spawnTask([clock](std::weak_ptr<AppViewModel> weak,
                                                      exec::CancelToken cancel) -> asio::awaitable<bool> {
                // The cancel flag is read as well, since a replacement can arrive after the sleep
                // has run out but before this task resumes.
                if (co_await exec::sleep(*clock, kEarningsDebounce, cancel) == exec::SleepResult::interrupted ||
                    cancel.isCancelled()) {
                  co_return false;
                }
                auto self = weak.lock();
                if (!self) co_return false;
                co_await self->loadEarnings();
                co_return true;
              }));
}

// Spreads a policy to the state, the engine and the updater, in that order.
asio::awaitable<void> AppViewModel::acceptUpdatePolicy(ProviderUpdatePolicy policy) {
  const bool required = policy.status == ProviderUpdateStatus::required;
  // Taken before the new policy is stored, so that it compares with the previous one. The main
  // window comes up only on the change to required, whereas the alert is posted for each required
  // policy accepted.
  const bool newlyRequired = required && !isUpdateRequired();
  state_.updatePolicy = policy;
  publish();
  if (env_.engine) co_await env_.engine->setUpdatePolicy(policy);
  if (env_.updates) env_.updates->apply(policy);
  if (newlyRequired) showMainWindow();
  if (required && env_.notifications) {
    env_.notifications->post(NotificationManager::Alert::updateRequired, "Tolvane needs an update",
                             policy.message + " Earnings will resume after the update installs.");
  }
}

// Both reads are one-shot and their task is not kept in a member, so they neither replace nor
// delay the periodic loop.
void AppViewModel::applicationDidBecomeActive() {
  spawnTask([](std::weak_ptr<AppViewModel> weak, exec::CancelToken) -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    co_await self->refreshUpdatePolicyOnce(std::nullopt);
    co_await self->refreshProviderAgreement();
    co_return true;
  });
}

// Does nothing when signed out or when the environment supplies no callback, so callers need not
// check first.
asio::awaitable<void> AppViewModel::refreshProviderAgreement() {
  if (!state_.session || !env_.refreshProviderAgreement) co_return;
  co_await env_.refreshProviderAgreement(state_.session->token);
}

void AppViewModel::acceptProviderAgreement() {
  spawnTask([](std::weak_ptr<AppViewModel> weak, exec::CancelToken) -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self || !self->env_.acceptProviderAgreement) co_return false;
    // Without a session the agreement centre itself tells the owner to sign in again.
    std::optional<std::string> token;
    if (self->state_.session) token = self->state_.session->token;
    co_await self->env_.acceptProviderAgreement(token);
    co_return true;
  });
}

// The policy is read before the check starts, so a newer one has already reached the updater
// through acceptUpdatePolicy. The check runs even when that read fails.
void AppViewModel::retryRequiredUpdate() {
  spawnTask([](std::weak_ptr<AppViewModel> weak, exec::CancelToken) -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    co_await self->refreshUpdatePolicyOnce(std::nullopt);
    // Clears the last error and marks checking unavailable while it runs.
    if (self->env_.updates) self->env_.updates->checkForUpdates();
    co_return true;
  });
}

}  // namespace tolvane
