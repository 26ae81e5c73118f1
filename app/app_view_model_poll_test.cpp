/*
 * Exercises the poll loop through the model's public calls, with a fake engine, scripted server
 * replies and a clock that the test moves by hand. A test signs in through polling(), sets what
 * the engine or the run-condition gate reports next, and lets the loop run with tick(). It then
 * reads the published state, the calls the engine recorded, the activity log and the posted
 * notifications. Status, pause reason and offline clock carry over from one tick to the next, so
 * the order of ticks within a test matters. Engine calls are cleared after the sign-in but request
 * counts are not, so some tests compare with a count taken earlier.
 */
#include "app/app_view_model.h"

#include "app/app_view_model_test_support.h"
#include "app/workload_labels.h"
#include "platform/exec/run_until_complete.h"

namespace tolvane::testing {
namespace app_view_model_poll_test {

using Seconds = std::chrono::duration<double>;

using namespace std::chrono_literals;

class AppViewModelPollTest : public AppViewModelFixture {
 protected:
  // Signed in and polling; the engine's first tick has run.
  AppViewModel& polling() {
    auto& model = makeModel();
    model.finishLogin(signInAtCoordinator());
    // EXPECT and not ASSERT: GoogleTest's fatal assertions return without a value, which a helper
    // returning a reference cannot do.
    EXPECT_TRUE(runUntil([&] { return engine_->stateReads >= 1; }));
    // The connect's and the update-policy loop's first reads of the policy,
    // answered and taken (the connect then starts the engine, the loop
    // refreshes the agreement): a reply taken after the engine's policies
    // below would count as a change of its own.
    EXPECT_TRUE(runUntil([&] { return requestsTo("/v1/providers/update-policy") >= 2; }));
    EXPECT_TRUE(runUntil([&] { return engine_->count("start") >= 1 && !agreementRefreshes_.empty(); }));
    // The conditions above hold as soon as the calls are recorded; this gives whatever follows
    // them time to finish before the call list is emptied.
    runFor(30ms);
    engine_->calls.clear();
    return model;
  }
  // The step equals the poll interval, so one advance ends the loop's sleep and lets one
  // pollTick() run. It has to follow if kPollInterval changes.
  void tick() { advance(2s); }
  // Copies the messages out in the log's own order. The tests count on the newest entry coming
  // first, so front() is the last thing logged.
  std::vector<std::string> activity(const AppViewModel& model) const {
    std::vector<std::string> out;
    for (const auto& entry : const_cast<AppViewModel&>(model).activityLog().entries()) out.push_back(entry.message);
    return out;
  }
  // Counts lines equal to the whole text; a line that merely contains it does not count.
  static std::size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }
};

// Runs the rows in order on one model, so a row starts from the state the row before left. The
// gate is asked only when the engine reports connected or paused. A refusal changes what is shown
// but sends the engine nothing, hence the empty call lists; an allowed run sends "paused off" on
// that tick.
TEST_F(AppViewModelPollTest, ConnectionStatusTable) {
  auto& model = polling();
  struct Case {
    ConnectionStatus engine;
    std::optional<std::string> gateRefusal;
    ConnectionStatus shown;
    std::optional<std::string> reason;
    std::vector<std::string> engineCalls;
  } cases[] = {
      {ConnectionStatus::connected, std::nullopt, ConnectionStatus::connected, std::nullopt, {"paused off"}},
      {ConnectionStatus::connected, "On battery power", ConnectionStatus::paused, "On battery power", {}},
      {ConnectionStatus::paused, std::nullopt, ConnectionStatus::connected, std::nullopt, {"paused off"}},
      {ConnectionStatus::paused, "Outside your scheduled hours", ConnectionStatus::paused,
       "Outside your scheduled hours", {}},
      // The last three keep the reason of the row before.
      {ConnectionStatus::reconnecting, std::nullopt, ConnectionStatus::reconnecting, "Outside your scheduled hours", {}},
      {ConnectionStatus::enrolling, std::nullopt, ConnectionStatus::enrolling, "Outside your scheduled hours", {}},
      {ConnectionStatus::disconnected, std::nullopt, ConnectionStatus::disconnected, "Outside your scheduled hours",
       {}},
  };
  for (const auto& c : cases) {
    engine_->next.status = c.engine;
    // Both refusals carry the same availability value because pollTick() reads only allowed and
    // reason from the verdict. A default verdict allows the run.
    gate_ = c.gateRefusal ? RunConditionVerdict{false, AvailabilityState::onBattery, c.gateRefusal}
                          : RunConditionVerdict{};
    engine_->calls.clear();
    tick();
    EXPECT_EQ(model.state().connectionStatus, c.shown) << toWire(c.engine);
    EXPECT_EQ(model.state().pauseReason, c.reason) << toWire(c.engine);
    std::vector<std::string> pauseCalls;
    // Keeps only the calls that begin with "paused", so that other engine calls made during the
    // tick do not upset the comparison.
    for (const auto& call : engine_->calls) {
      if (call.rfind("paused", 0) == 0) pauseCalls.push_back(call);
    }
    EXPECT_EQ(pauseCalls, c.engineCalls) << toWire(c.engine);
  }
}

// pollTick() checks the manual pause before it looks at the engine's status or asks the gate.
// Reconnecting, disconnected and connected therefore all show as paused, with the owner's reason.
TEST_F(AppViewModelPollTest, ManualPauseWinsOverEveryEngineState) {
  auto& model = polling();
  engine_->next.status = ConnectionStatus::reconnecting;
  tick();
  model.togglePause();
  EXPECT_EQ(model.state().pauseReason, std::optional<std::string>("Paused by you"));
  // Lets the engine call set off by the toggle arrive now, so that the clear in the loop removes
  // it and the first pass counts only its tick's own call.
  settle();
  for (auto status : {ConnectionStatus::reconnecting, ConnectionStatus::disconnected, ConnectionStatus::connected}) {
    engine_->next.status = status;
    engine_->calls.clear();
    tick();
    EXPECT_EQ(model.state().connectionStatus, ConnectionStatus::paused);
    EXPECT_EQ(model.state().pauseReason, std::optional<std::string>("Paused by you"));
    // The whole call list is compared. The shown status stays paused throughout, so
    // noteStatusTransitions() sees no change to connected and starts no policy refresh, even when
    // the engine itself reports connected.
    EXPECT_EQ(engine_->calls, std::vector<std::string>{"paused on"}) << "re-asserted on every tick";
  }
  EXPECT_TRUE(model.isEarning() == false);
}

// Toggling while the gate holds the pause counts as a resume: the reason goes at once and the
// engine is told "paused off". The gate is asked again on the next tick, still refuses, and its
// reason returns.
TEST_F(AppViewModelPollTest, ResumingFromAGatePauseTellsTheEngineButTheGateStillShows) {
  auto& model = polling();
  engine_->next.status = ConnectionStatus::connected;
  gate_ = {false, AvailabilityState::outsideHours, "Outside your scheduled hours"};
  tick();
  ASSERT_EQ(model.state().connectionStatus, ConnectionStatus::paused);
  engine_->calls.clear();
  model.togglePause();
  settle();
  EXPECT_FALSE(model.state().pauseReason);
  EXPECT_EQ(engine_->calls, std::vector<std::string>{"paused off"});
  tick();
  EXPECT_EQ(model.state().connectionStatus, ConnectionStatus::paused);
  EXPECT_EQ(model.state().pauseReason, std::optional<std::string>("Outside your scheduled hours"));
}

// The refresh is refused with 401, so recoverFromAuthFailure() gives up the sign-in. An empty
// engine message is treated like a missing one: both show kSessionExpired, while a real text is
// shown as it stands.
TEST_F(AppViewModelPollTest, AuthFailureSignsOutWithTheEnginesMessageOrTheDefault) {
  server_.respondWith("POST", "/v1/auth/refresh", jsonReply(401, R"({"error":"Session expired"})"));
  struct Case {
    std::optional<std::string> engineError;
    std::string shown;
  } cases[] = {{std::nullopt, AppViewModel::kSessionExpired},
               {"", AppViewModel::kSessionExpired},
               {"Your session ended elsewhere.", "Your session ended elsewhere."}};
  for (const auto& c : cases) {
    // Every case needs a new model and a new engine. With the old engine stateReads would already
    // be above zero, and polling() would not wait for the new model's first tick.
    model_.reset();
    engine_ = std::make_shared<FakeProviderEngine>();
    auto& model = polling();
    engine_->next.authFailed = true;
    engine_->next.statusError = c.engineError;
    tick();
    ASSERT_TRUE(runUntil([&] { return !model.state().session; }));
    // The session is emptied before the clean-up task ends, and the window is shown only after
    // that task was awaited. Without this the window check could run too early.
    settle();
    EXPECT_EQ(model.state().statusError, std::optional<std::string>(c.shown));
    // At least one, not exactly one, because the counter keeps growing over the three cases.
    EXPECT_GE(windowShown_, 1);
    int reads = engine_->stateReads;
    // Five poll intervals: a loop that was still alive would have read the engine's state again.
    advance(10s);
    EXPECT_EQ(engine_->stateReads, reads) << "no tick after the sign-out";
  }
  EXPECT_TRUE(purged_.empty()) << "an expired sign-in keeps the account's results";
}

// The jobs are taken from the engine before authFailed is looked at. pollTick() puts them into the
// history before it starts the recovery, and clearLocalSession() leaves the history alone, so the
// job is still there after the sign-out.
TEST_F(AppViewModelPollTest, JobsDrainedInTheTickOfAnAuthFailureReachTheHistory) {
  server_.respondWith("POST", "/v1/auth/refresh", jsonReply(401, R"({"error":"Session expired"})"));
  auto& model = polling();
  Instant now = Instant::fromWallTime(clock_->wallNow());
  engine_->pending = {JobRecord::completed("llm.chat", "cpu", now.advancedBy(Seconds(-5)), now, 5, false)};
  engine_->next.authFailed = true;
  tick();
  ASSERT_TRUE(runUntil([&] { return !model.state().session; }));
  ASSERT_EQ(model.state().jobHistory.size(), 1u);
  EXPECT_EQ(model.state().jobHistory.front().type, "llm.chat");
}

// deviceRemoved skips the refresh and passes purgeTerminals as true. That puts the user's id on
// the list of accounts to purge, which an expired sign-in does not do.
TEST_F(AppViewModelPollTest, DeviceRemovalSignsOutAndPurgesTheAccountsResults) {
  auto& model = polling();
  engine_->next.authFailed = true;
  engine_->next.deviceRemoved = true;
  engine_->next.statusError = "This computer was removed from your account. Sign in again to reconnect it.";
  tick();
  // Waits for the purge and not for the session to go: the session is reset at once, while the
  // purge runs only after the engine's disconnect.
  ASSERT_TRUE(runUntil([&] { return !purged_.empty(); }));
  EXPECT_EQ(purged_, std::vector<std::string>{"user-1"});
  EXPECT_EQ(requestsTo("/v1/auth/refresh"), 0u) << "a removed device is not refreshed";
  EXPECT_EQ(model.state().statusError, engine_->next.statusError);
}

TEST_F(AppViewModelPollTest, AuthFailureIsFirstAnsweredWithOneTokenRefresh) {
  auto& model = polling();
  std::string first = model.state().session->token;
  engine_->next.authFailed = true;
  tick();
  // polling() has cleared the connect's own start, so this one comes from the recovery.
  ASSERT_TRUE(runUntil([&] { return engine_->count("start ") == 1; }));
  std::string renewed = routes_.currentToken();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(model.state().session->token, renewed);
  // The last number is the connection revision: it stood at 1 after the sign-in, and the recovery
  // raises it before restarting the engine, which gives 2.
  EXPECT_EQ(engine_->count("start " + renewed + " user-1 2"), 1u);
  int reads = engine_->stateReads;
  tick();
  EXPECT_EQ(engine_->stateReads, reads + 1) << "polling goes on with the new token";

  // A second failure of the refreshed token signs out.
  engine_->next.authFailed = true;
  // recoveredToken_ now equals the token in use, so mayRefresh is false and the sign-out follows
  // without a second request.
  tick();
  ASSERT_TRUE(runUntil([&] { return !model.state().session; }));
  EXPECT_EQ(requestsTo("/v1/auth/refresh"), 1u);
}

// Holds a tick inside its first wait, signs out, then releases it. The stale check after
// engine->state() must end the tick before it publishes anything, takes jobs or calls the engine.
TEST_F(AppViewModelPollTest, ATickUnderWayWhenTheOwnerSignsOutPublishesNothingStale) {
  auto& model = polling();
  Instant now = Instant::fromWallTime(clock_->wallNow());
  engine_->next.status = ConnectionStatus::connected;
  engine_->next.capability = CapabilityProfile{};
  engine_->next.activeTasks = {TaskAssignment{}};
  engine_->next.statusError = "stale";
  engine_->pending = {JobRecord::completed("llm.chat", "cpu", now.advancedBy(Seconds(-5)), now, 5, false)};
  engine_->stateGate = exec::Event();
  advance(2s);
  // The first read belongs to polling(). The second has begun and now hangs on the gate.
  ASSERT_EQ(engine_->stateReads, 2);
  model.signOut();
  engine_->calls.clear();
  engine_->stateGate->set();
  // Gives the released tick time to reach its stale check; without it the checks below would pass
  // without testing anything.
  runFor(50ms);
  const auto& state = model.state();
  EXPECT_FALSE(state.capability);
  EXPECT_TRUE(state.activeTasks.empty());
  EXPECT_FALSE(state.statusError);
  EXPECT_EQ(state.connectionStatus, ConnectionStatus::disconnected);
  EXPECT_EQ(state.availability.reason, "Not connected");
  EXPECT_EQ(engine_->count("paused"), 0u) << "no engine call on behalf of the old session";
  EXPECT_TRUE(state.jobHistory.empty()) << "the engine's jobs were not taken by the stale tick";
}

// Going from connected to paused logs and posts. A new reason while already paused takes the other
// branch of noteStatusTransitions(), which logs but does not post.
TEST_F(AppViewModelPollTest, PauseTransitionsLogAndNotifyOnlyWhenAllowed) {
  auto& model = polling();
  engine_->next.status = ConnectionStatus::connected;
  tick();
  gate_ = {false, AvailabilityState::onBattery, "On battery power"};
  tick();
  EXPECT_EQ(center_->posted, std::vector<std::string>{"tv.paused|Paused|On battery power"});
  gate_.reason = "Outside your scheduled hours";
  // Two ticks on purpose: the first logs the new reason and remembers it, the second finds it
  // unchanged and stays silent.
  tick();
  tick();
  auto lines = activity(model);
  EXPECT_EQ(countOf(lines, "Paused: On battery power"), 1u);
  EXPECT_EQ(countOf(lines, "Paused: Outside your scheduled hours"), 1u) << "a changed reason logs once";
  EXPECT_EQ(center_->posted.size(), 1u) << "a changed reason posts nothing";

  RoutineConfig quiet = model.state().routineConfig;
  quiet.enableNotifications = false;
  model.saveRoutineConfig(quiet);
  // Back to connected first, so that the next refusal is a real transition, the kind that would
  // post if notifications were on.
  gate_ = {};
  tick();
  gate_ = {false, AvailabilityState::highUserLoad, "You're using this computer"};
  clock_->advance(1h);  // past the notification's own throttle
  tick();
  EXPECT_EQ(countOf(activity(model), "Paused: You're using this computer"), 1u) << "logged either way";
  // The throttle has run out by now, so the unchanged count is due to the setting that was
  // switched off.
  EXPECT_EQ(center_->posted.size(), 1u);
}

// The limit is exclusive. With the clock started at 0 s, the advance and the tick after it reach
// 300 s, which is not more than 300; one tick later it is 302 s and the reminder goes out.
TEST_F(AppViewModelPollTest, OfflineReminderAfterMoreThanThreeHundredSeconds) {
  auto& model = polling();
  engine_->next.status = ConnectionStatus::connected;
  tick();
  engine_->next.status = ConnectionStatus::disconnected;
  engine_->next.statusError = "Network unreachable";
  tick();  // the offline clock starts here
  EXPECT_EQ(activity(model).front(), "Disconnected \u2014 Network unreachable");
  advance(298s);
  tick();
  EXPECT_TRUE(center_->posted.empty()) << "exactly 300 s posts nothing";
  tick();
  ASSERT_EQ(center_->posted.size(), 1u);
  EXPECT_EQ(center_->posted.front(),
            "tv.offline|Tolvane is offline|Your computer is not available for work right now. Open the app to see why.");

  // Back online: the clock is cleared and one update-policy refresh starts.
  // The connect's, the loop's and the first connection's reads are all in.
  ASSERT_TRUE(runUntil([&] { return requestsTo("/v1/providers/update-policy") >= 3; }));
  runFor(30ms);
  std::size_t policyReads = requestsTo("/v1/providers/update-policy");
  engine_->next.status = ConnectionStatus::connected;
  tick();
  // The change to connected clears the offline time and starts one policy read. Waiting for
  // exactly one more than the count before would fail on a second read.
  ASSERT_TRUE(runUntil([&] { return requestsTo("/v1/providers/update-policy") == policyReads + 1; }));
  EXPECT_EQ(activity(model).front(), "Connected to the network");
}

// The status is set before polling() so that even the first tick sees disconnected. That equals
// the model's starting status, so there is no transition; the branch for an unchanged status has
// to start the offline clock and write the log line.
TEST_F(AppViewModelPollTest, OfflineReminderAlsoForAnAppThatNeverCameOnline) {
  engine_->next.status = ConnectionStatus::disconnected;
  engine_->next.statusError = "Could not connect to the server.";
  auto& model = polling();  // disconnected from the first tick on
  EXPECT_EQ(countOf(activity(model), "Disconnected \u2014 Could not connect to the server."), 1u)
      << "the reason is in the activity log once, not at every tick";
  // At 301 s the reminder is due. Posting it restarts the offline clock, so the tick 2 s later
  // adds no second one.
  advance(301s);
  tick();
  ASSERT_EQ(center_->posted.size(), 1u);
  EXPECT_EQ(center_->posted.front(),
            "tv.offline|Tolvane is offline|Your computer is not available for work right now. Open the app to see why.");
  EXPECT_EQ(countOf(activity(model), "Disconnected \u2014 Could not connect to the server."), 1u);
}

// pollTick() compares the engine's policy with the published one and calls acceptUpdatePolicy()
// only when they differ in some field.
TEST_F(AppViewModelPollTest, EngineUpdatePolicyIsAcceptedOnlyWhenItChanged) {
  auto& model = polling();
  ProviderUpdatePolicy recommended{ProviderUpdateStatus::recommended, "0.2.0", "0.3.0", "Update soon.", "u"};
  engine_->next.updatePolicy = recommended;
  tick();
  tick();
  EXPECT_EQ(engine_->count("setUpdatePolicy"), 1u) << "an equal policy is not accepted again";
  EXPECT_EQ(windowShown_, 0);
  EXPECT_FALSE(model.isUpdateRequired());

  ProviderUpdatePolicy required = recommended;
  required.status = ProviderUpdateStatus::required;
  required.message = "This version stopped working.";
  engine_->next.updatePolicy = required;
  tick();
  EXPECT_TRUE(model.isUpdateRequired());
  EXPECT_EQ(windowShown_, 1) << "newly required brings the window forward";
  EXPECT_EQ(center_->posted.back(),
            "tv.update-required|Tolvane needs an update|This version stopped working. Earnings will resume after the "
            "update installs.");

  required.message = "Still required.";
  engine_->next.updatePolicy = required;
  tick();
  // Three accepted policies: the recommended one, the required one and the one with the new
  // message. The repeated tick on the recommended one added nothing.
  EXPECT_EQ(engine_->count("setUpdatePolicy"), 3u) << "a changed message is a new policy";
  EXPECT_EQ(windowShown_, 1) << "required again does not show the window again";

  engine_->next.updatePolicy.reset();
  tick();
  EXPECT_EQ(model.state().updatePolicy->message, "Still required.") << "an engine without a policy clears nothing";
}

// Uses a real UpdateManager to follow the recorded error through its stages: the updater's own
// message, then the failed policy read, then the updater's message again after a retry.
TEST_F(AppViewModelPollTest, RequiredUpdateRecordsWhyItsCheckFailedAndRetries) {
  // Set before polling() makes the model, so that the model is built with this manager.
  updates_ = std::make_shared<UpdateManager>(io_.get_executor(), clock_, defaults_,
                                             std::make_unique<PackageManagerUpdater>(io_.get_executor()),
                                             [](bool) {});
  // The policy store is down from the start: a policy read of the sign-in
  // still in flight when the engine reports the required update cannot land
  // afterwards with a policy that lifts the requirement.
  server_.respondWith("GET", "/v1/providers/update-policy", jsonReply(500, R"({"error":"policy store down"})"));
  // The failing server does not hold up polling(), which counts policy requests and not successful
  // answers.
  auto& model = polling();
  engine_->busy = true;
  EXPECT_TRUE(exec::runUntilComplete(io_, updates_->isDeviceBusy())) << "the busy probe asks the engine";

  ProviderUpdatePolicy required{ProviderUpdateStatus::required, "0.2.0", "0.3.0", "Update now.", "u"};
  engine_->next.updatePolicy = required;
  tick();
  ASSERT_TRUE(updates_->requiredPolicy());
  // Its end would otherwise overwrite the policy error awaited below.
  ASSERT_TRUE(runUntil([&] {
    return updates_->requiredCheckError() == std::optional<std::string>(PackageManagerUpdater::kMessage);
  })) << "the required update started the updater's own check";

  // The baseline for the two reads below: becoming active makes one, the retry another.
  std::size_t reads = requestsTo("/v1/providers/update-policy");
  model.applicationDidBecomeActive();
  ASSERT_TRUE(runUntil([&] { return requestsTo("/v1/providers/update-policy") == reads + 1; }));
  ASSERT_TRUE(runUntil([&] {
    const auto& error = updates_->requiredCheckError();
    return error && error->find("policy store down") != std::string::npos;
  })) << updates_->requiredCheckError().value_or("(no error)") << ", requests " << requestsTo("/v1/providers/update-policy") - reads;
  // rfind with position 0 asks whether the text begins with the prefix. The prefix marks text that
  // went through the fixture's presenter, which this error must not.
  EXPECT_EQ(updates_->requiredCheckError()->rfind("friendly: ", 0), std::string::npos)
      << "the screen shows the error's own description";

  model.retryRequiredUpdate();
  ASSERT_TRUE(runUntil([&] { return requestsTo("/v1/providers/update-policy") == reads + 2; }));
  ASSERT_TRUE(runUntil([&] {
    return updates_->requiredCheckError() == std::optional<std::string>(PackageManagerUpdater::kMessage);
  })) << "the retry started the updater's own check; " << updates_->requiredCheckError().value_or("(no error)") << ", requests " << requestsTo("/v1/providers/update-policy") - reads;
}

// All 201 jobs arrive in one tick. appendJob() puts each at the front and cuts the list to 200, so
// the last insert pushes job0 off the end: job200 is first and job1 last.
TEST_F(AppViewModelPollTest, HistoryKeepsTwoHundredAndLogsFailuresWithTheVerb) {
  auto& model = polling();
  Instant now = Instant::fromWallTime(clock_->wallNow());
  for (int i = 0; i < 201; ++i) {
    engine_->pending.push_back(JobRecord::completed("job" + std::to_string(i), "cpu", now, now, 1, false));
  }
  tick();
  ASSERT_EQ(model.state().jobHistory.size(), 200u);
  EXPECT_EQ(model.state().jobHistory.front().type, "job200");
  EXPECT_EQ(model.state().jobHistory.back().type, "job1") << "the oldest row went";

  // An empty failure reason is replaced by "Unknown error" before it is presented, just like a
  // missing one.
  JobRecord failed = JobRecord::failed("llm.chat", now, now, "");
  engine_->pending = {failed};
  tick();
  EXPECT_EQ(activity(model).front(), WorkloadLabels::verb("llm.chat") + " \u2014 failed: friendly: Unknown error");
  EXPECT_EQ(model.failedToday(), 1u);
}

}  // namespace app_view_model_poll_test
}  // namespace tolvane::testing
