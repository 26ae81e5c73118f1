// Start, stop, the link's reports and the owner's settings.
#include "app/device_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/api_error.h"
#include "app/device_state_test_support.h"

namespace tolvane::testing {
namespace device_state_test {

using namespace std::chrono_literals;
using Status = DeviceState::DeviceStatus;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DeviceStateTest : public DeviceStateFixture {};

TEST_F(DeviceStateTest, StartEnrolsCreatesTheLinkAndBecomesConnectedWhenTheLinkSaysSo) {
  run(engine->start("token-1", "account-1", 1, controlPlane()));
  ASSERT_EQ(links.size(), 1u);
  auto s = status();
  // Enrolment is done and the link exists, but a created link is not yet a connected one: the
  // status waits for the link's own report.
  EXPECT_EQ(s.status, Status::enrolling);
  EXPECT_EQ(s.deviceId, "device-1");
  ASSERT_TRUE(s.capability);
  // The fixture's 32 GiB reach the prober as a MemTotal of 33554432 kB and come back as 32.
  EXPECT_EQ(s.capability->memoryGB, 32);
  EXPECT_EQ(s.capability->chip, "Test CPU");
  EXPECT_EQ(enrolTokens, std::vector<std::string>{"token-1"});
  EXPECT_EQ(link()->parameters.deviceId, "device-1");
  EXPECT_EQ(link()->parameters.accountId, "account-1");
  // The link starts with the token that enrolled; later ones arrive through updateToken().
  EXPECT_EQ(link()->parameters.token, "token-1");
  EXPECT_EQ(std::string(link()->parameters.routerURL.buffer()), kRouterURL);
  EXPECT_TRUE(link()->connected);
  // The link is told the availability before it has reported a connection.
  ASSERT_TRUE(link()->availability);
  EXPECT_EQ(catalogRefreshes, 1);

  link()->callbacks.onConnectionChanged(true, std::nullopt);
  exec::testing::drain(io);
  s = status();
  EXPECT_EQ(s.status, Status::connected);
  EXPECT_EQ(s.availability.state, AvailabilityState::ready);
  EXPECT_EQ(s.availability.reason, "Ready for work");
  EXPECT_EQ(link()->availability->state, AvailabilityState::ready);
  EXPECT_TRUE(s.keepAwakeHeld);
  // The whole list is compared, so a second acquire or a stray release would fail here.
  EXPECT_EQ(keepAwake, std::vector<std::string>{"acquire:Tolvane is available to earn"});
}

// One engine goes through the rows in turn, so each start also has to replace what the row before
// left. The third row expects authFailed to be false right after two rows that set it.
TEST_F(DeviceStateTest, EnrolmentFailuresSetTheStatusTheOwnerSees) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    const char* statusError;
    bool authFailed;
  };
  const Row rows[] = {
      {"401", std::make_exception_ptr(APIError::httpError(401, "nope")), DeviceState::kStatusSessionExpired, true},
      {"removed", std::make_exception_ptr(APIError::deviceRemoved()), DeviceState::kStatusDeviceRemoved, true},
      {"500", std::make_exception_ptr(std::runtime_error("The server failed.")), "The server failed.", false},
  };
  // Rises with each start, so that no start is dropped as older than the one before.
  std::int64_t revision = 1;
  for (const Row& row : rows) {
    enrolError = row.error;
    run(engine->start("token-1", "account-1", revision++, controlPlane()));
    const auto s = status();
    EXPECT_EQ(s.status, Status::disconnected) << row.name;
    EXPECT_EQ(s.statusError, row.statusError) << row.name;
    EXPECT_EQ(s.authFailed, row.authFailed) << row.name;
    EXPECT_TRUE(s.capability) << row.name;  // the profile built before enrolment stays
    EXPECT_EQ(s.availability.state, AvailabilityState::sleepingOrUnreachable) << row.name;
    EXPECT_TRUE(links.empty()) << row.name;
  }
}

// Tries fall at 0 s, 1 s and 3 s of virtual time: the first fails within start(), the second comes
// after a wait of 1 s, the third after a further 2 s. Each wait is checked one millisecond before
// its end and again at its end.
TEST_F(DeviceStateTest, AnUnreachableCoordinatorIsTriedAgainWithTheLinksBackOffFromTheFirstStart) {
  enrolError = std::make_exception_ptr(std::runtime_error("Could not connect to the server."));
  run(engine->start("token-1", "account-1", 1, controlPlane()));
  EXPECT_EQ(enrolTokens.size(), 1u);
  EXPECT_EQ(status().status, Status::disconnected);
  EXPECT_EQ(status().statusError, "Could not connect to the server.");
  // 1 s, then 2 s, 4 s ... between tries; the reason stays on show meanwhile.
  advance(999ms);
  EXPECT_EQ(enrolTokens.size(), 1u);
  advance(1ms);
  EXPECT_EQ(enrolTokens.size(), 2u);
  EXPECT_EQ(status().status, Status::disconnected) << "a retry does not flicker through enrolling";
  EXPECT_EQ(status().statusError, "Could not connect to the server.");
  // A token refreshed while the coordinator is away is the one the next try uses.
  run(engine->updateToken("token-2"));
  // One millisecond short of the second wait, which began with the failed try at 1 s.
  advance(1999ms);
  EXPECT_EQ(enrolTokens.size(), 2u);
  // Cleared just before the wait ends, so the third try is the first to succeed.
  enrolError = nullptr;
  advance(1ms);
  ASSERT_EQ(enrolTokens.size(), 3u);
  EXPECT_EQ(enrolTokens.back(), "token-2");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(link()->parameters.token, "token-2");
  link()->callbacks.onConnectionChanged(true, std::nullopt);
  exec::testing::drain(io);
  EXPECT_EQ(status().status, Status::connected);
  EXPECT_FALSE(status().statusError);
  // Connected: no further tries.
  advance(60s);
  EXPECT_EQ(enrolTokens.size(), 3u);
}

// Waits exactly the first back-off after each start, so a retried failure shows two tokens and a
// final one shows one. The rows also prove that a new start ends the tries of the one before. The
// first row fails at 0 s and 1 s and would try again at 3 s, which is where the third row's
// advance ends; that row would then count three tokens instead of two.
TEST_F(DeviceStateTest, OnlyFailuresTheCoordinatorMayRecoverFromAreTriedAgain) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    bool retried;
  };
  const Row rows[] = {
      {"no answer", std::make_exception_ptr(std::runtime_error("The request timed out.")), true},
      {"503", std::make_exception_ptr(APIError::httpError(503, "busy")), true},
      {"429", std::make_exception_ptr(APIError::httpError(429, "slow down")), true},
      {"401", std::make_exception_ptr(APIError::httpError(401, "nope")), false},
      {"400", std::make_exception_ptr(APIError::httpError(400, "bad profile")), false},
      {"removed", std::make_exception_ptr(APIError::deviceRemoved()), false},
  };
  std::int64_t revision = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    enrolTokens.clear();
    enrolError = row.error;
    run(engine->start("token-1", "account-1", revision++, controlPlane()));
    advance(1s);
    EXPECT_EQ(enrolTokens.size(), row.retried ? 2u : 1u);
  }
  // A stop ends the tries.
  enrolTokens.clear();
  enrolError = std::make_exception_ptr(std::runtime_error("The request timed out."));
  run(engine->start("token-1", "account-1", revision++, controlPlane()));
  run(engine->disconnect(false, revision++));
  // The next try would have been due after 1 s, well inside this wait, so the single token shows
  // that the stop cancelled it.
  advance(120s);
  EXPECT_EQ(enrolTokens.size(), 1u);
}

// Both failures come after a successful enrolment, one when the router's address is checked and
// one when the link is made. This is why the device id is known although no link came of it.
TEST_F(DeviceStateTest, AnInvalidRouterURLOrAFailedLinkLeaveTheEngineDisconnected) {
  routerURL = "wss://elsewhere.example/ws";
  run(engine->start("token-1", "account-1", 1, controlPlane()));
  auto s = status();
  EXPECT_EQ(s.status, Status::disconnected);
  EXPECT_EQ(s.statusError, "Invalid WS URL");
  EXPECT_EQ(s.deviceId, "device-1");
  // The address is refused before makeLink is called, since the fixture would have recorded a
  // link.
  EXPECT_TRUE(links.empty());

  routerURL = kRouterURL;
  linkCreationFails = true;
  run(engine->start("token-1", "account-1", 2, controlPlane()));
  s = status();
  EXPECT_EQ(s.status, Status::disconnected);
  // The text of the exception makeLink threw, passed on unchanged.
  EXPECT_EQ(s.statusError, "outbox could not be opened");
  EXPECT_FALSE(s.authFailed);
}

// A stop that arrives before any start still sets the mark that later calls are measured against.
// With the mark at 5, a start of revision 4 is dropped before it enrols, while one of revision 5
// goes through.
TEST_F(DeviceStateTest, RevisionsOrderStartsAndStops) {
  run(engine->disconnect(true, 5));
  run(engine->start("token-1", "account-1", 4, controlPlane()));
  EXPECT_TRUE(enrolTokens.empty());
  EXPECT_EQ(status().status, Status::disconnected);

  run(engine->start("token-1", "account-1", 5, controlPlane()));  // equal revisions are accepted
  EXPECT_EQ(enrolTokens.size(), 1u);
}

TEST_F(DeviceStateTest, ASecondStartStopsTheFirstLinkKeepingItsOutbox) {
  startConnected(1);
  // Held here because link() returns the newest link once the second start has made its own.
  auto first = link();
  run(engine->start("token-2", "account-1", 1, controlPlane()));
  ASSERT_EQ(links.size(), 2u);
  // One stop with clearPending false: reports still waiting in the outbox survive the change of
  // link.
  EXPECT_EQ(first->stops, std::vector<bool>{false});

  // Reports of the superseded link change nothing.
  first->callbacks.onConnectionChanged(false, "old link dropped");
  exec::testing::drain(io);
  EXPECT_NE(status().statusError, "old link dropped");
  // The old callbacks can still be called, but an offer made through them gets no admission.
  EXPECT_FALSE(run(first->offer(makeAssignment("old"), exec::TaskContext(clock))));
  EXPECT_TRUE(first->terminals.empty());
}

// The stop overtakes an enrolment that is still waiting for its answer. When the answer does come,
// start() has to notice that it was superseded and drop it, device id included.
TEST_F(DeviceStateTest, ADisconnectDuringEnrolmentLeavesNothingBehind) {
  exec::Event answer;
  ProviderControlPlane plane;
  // Copies of an Event share one state, so the set() further down wakes the copy this coroutine
  // waits on.
  plane.enroll = [this, answer](std::string, CapabilityProfile) -> asio::awaitable<EnrollResponse> {
    exec::Event wait = answer;
    co_await wait.wait();
    co_return enrollAnswer();
  };
  bool started = false;
  // Spawned instead of passed to run(), which would wait for an end that cannot come until the
  // answer is set.
  asio::co_spawn(io, engine->start("token-1", "account-1", 1, plane), [&](std::exception_ptr) { started = true; });
  exec::testing::drain(io);
  run(engine->disconnect(true, 2));
  answer.set();
  exec::testing::drain(io);
  // The superseded start still runs to its end; it is not left hanging.
  EXPECT_TRUE(started);
  const auto s = status();
  EXPECT_FALSE(s.deviceId);
  EXPECT_TRUE(links.empty());
  EXPECT_EQ(s.status, Status::disconnected);
}

// A wanted stop clears the outbox, unlike the replacement of one link by another. The capability
// goes, while the device id stays, since the computer is still enrolled.
TEST_F(DeviceStateTest, DisconnectStopsTheLinkWithItsFlagAndKeepsTheDeviceId) {
  startConnected();
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));
  run(engine->disconnect(true, 2));
  EXPECT_EQ(link()->stops, std::vector<bool>{true});
  const auto s = status();
  EXPECT_EQ(s.status, Status::disconnected);
  EXPECT_FALSE(s.capability);
  EXPECT_EQ(s.deviceId, "device-1");
  EXPECT_TRUE(s.activeTasks.empty());
  EXPECT_FALSE(s.keepAwakeHeld);
  // The last entry is compared, as the task and the connection have added entries of their own
  // before it.
  EXPECT_EQ(keepAwake.back(), "releaseAll");
  EXPECT_TRUE(run(engine->drainPendingJobs()).empty());
}

TEST_F(DeviceStateTest, ConnectionReportsMoveTheStatus) {
  startConnected();
  run(engine->setManualPaused(true));
  EXPECT_EQ(status().status, Status::paused);
  link()->callbacks.onConnectionChanged(true, std::nullopt);  // connected while paused stays paused
  exec::testing::drain(io);
  EXPECT_EQ(status().status, Status::paused);

  link()->callbacks.onConnectionChanged(false, "socket closed");
  exec::testing::drain(io);
  auto s = status();
  // A lost connection shows even though the owner has paused.
  EXPECT_EQ(s.status, Status::reconnecting);
  EXPECT_EQ(s.statusError, "socket closed");
  link()->callbacks.onConnectionChanged(false, "timed out");
  exec::testing::drain(io);
  EXPECT_EQ(status().statusError, "timed out");
  link()->callbacks.onConnectionChanged(false, std::nullopt);
  exec::testing::drain(io);
  // A drop without a reason clears the previous one, so no stale text stays on show.
  EXPECT_FALSE(status().statusError);
  // While it waits to try again the status says why it dropped and when the
  // next try is; connected again, neither.
  const exec::WallTime nextTry = clock->wallNow() + std::chrono::seconds(4);
  link()->callbacks.onReconnectScheduled("timed out", nextTry);
  exec::testing::drain(io);
  s = status();
  EXPECT_EQ(s.offlineCause, "timed out");
  // The virtual wall clock stands still unless a test advances it, so the times can be compared
  // exactly.
  EXPECT_EQ(s.nextAttemptAt, nextTry);
  link()->callbacks.onConnectionChanged(true, std::nullopt);
  exec::testing::drain(io);
  s = status();
  EXPECT_EQ(s.status, Status::connected);
  EXPECT_FALSE(s.offlineCause);
  EXPECT_FALSE(s.nextAttemptAt);
}

// Two jobs of the same engine class are accepted: the first hangs in its runner, so the second
// stays staged behind it. Losing the sign-in has to cancel the first and drop the second before it
// is ever prepared.
TEST_F(DeviceStateTest, SignInLossCancelsRunningWorkClearsTheOutboxAndMarksTheSession) {
  startConnected();
  // operator[] would insert a null pointer for an id whose runner has not been made, so the runner
  // must exist by now.
  runners["cpu_bench"]->hang = true;
  ASSERT_TRUE(assignAndAck(makeAssignment("running")));
  ASSERT_TRUE(assignAndAck(makeAssignment("staged", "nl_ner")));
  auto s = status();
  EXPECT_EQ(s.stagedTaskId, "staged");
  EXPECT_TRUE(s.stagedStartWaiting);

  auto theLink = link();
  theLink->callbacks.onAuthenticationRequired("Sign in again to reconnect this computer.");
  exec::testing::drain(io);
  s = status();
  // At least one: a repeated cancel of the same job is allowed.
  EXPECT_GE(runners["cpu_bench"]->cancels, 1);
  EXPECT_EQ(runners["nl_ner"]->prepares, 0);
  // True, so reports still pending for the lost session are cleared and not kept for the next
  // link.
  EXPECT_EQ(theLink->stops, std::vector<bool>{true});
  EXPECT_TRUE(s.authFailed);
  EXPECT_EQ(s.statusError, "Sign in again to reconnect this computer.");
  EXPECT_EQ(s.status, Status::disconnected);
  EXPECT_FALSE(s.stagedTaskId);

  // While signed out the link's reports are ignored.
  theLink->callbacks.onConnectionChanged(true, std::nullopt);
  exec::testing::drain(io);
  EXPECT_EQ(status().status, Status::disconnected);
}

TEST_F(DeviceStateTest, TokenRenewalReachesTheLinkWithoutReconnecting) {
  startConnected();
  run(engine->updateToken("token-2"));
  EXPECT_EQ(link()->token, "token-2");
  // No stop was recorded, so the new token went to the link already in use.
  EXPECT_TRUE(link()->stops.empty());
}

TEST_F(DeviceStateTest, PauseAndRequiredUpdateStopNewWorkButNotRunningWork) {
  startConnected();
  run(engine->setManualPaused(true));
  // The pause is a flag and not a count: after two calls with true, one call with false lifts it.
  run(engine->setManualPaused(true));
  auto s = status();
  EXPECT_EQ(s.status, Status::paused);
  EXPECT_EQ(s.availability.state, AvailabilityState::pausedByUser);
  EXPECT_EQ(s.availability.reason, "Paused by you");
  EXPECT_FALSE(s.keepAwakeHeld);
  run(engine->setManualPaused(false));
  EXPECT_EQ(status().status, Status::connected);

  ProviderUpdatePolicy recommended;
  recommended.status = ProviderUpdateStatus::recommended;
  run(engine->setUpdatePolicy(recommended));
  // A recommended update is no reason to refuse work; a required one is.
  EXPECT_EQ(status().availability.state, AvailabilityState::ready);

  ProviderUpdatePolicy required;
  required.status = ProviderUpdateStatus::required;
  required.message = "";
  run(engine->setUpdatePolicy(required));
  s = status();
  EXPECT_EQ(s.availability.state, AvailabilityState::updateRequired);
  EXPECT_EQ(s.availability.reason, "");
}

TEST_F(DeviceStateTest, RouterNotificationsReachTheOwner) {
  startConnected();
  link()->callbacks.onNotificationReceived("Payout sent", "Your weekly payout is on its way.");
  exec::testing::drain(io);
  // The fixture joins title and body with a bar, so one string checks both and their order.
  EXPECT_EQ(notifications, std::vector<std::string>{"Payout sent|Your weekly payout is on its way."});
}

// The engine takes its clock and its hardware probes from its owner: it is
// not made without either.
TEST(DeviceStateCreateTest, WithoutAClockOrAProberTheEngineIsNotMade) {
  asio::io_context io;
  DeviceStateEnvironment env;
  env.prober = CapabilityProber(CapabilityProber::HostProbes{});
  // The environment is passed as an lvalue and stays usable, so the second half needs to change
  // just the two members under test.
  EXPECT_THROW(DeviceState::create(io.get_executor(), env), std::invalid_argument);
  env.clock = std::make_shared<exec::VirtualClock>();
  env.prober.reset();
  EXPECT_THROW(DeviceState::create(io.get_executor(), env), std::invalid_argument);
}

}  // namespace device_state_test
}  // namespace tolvane::testing
