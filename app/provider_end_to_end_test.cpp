// The provider engine with the real router link against the local test
// coordinator (control plane and router on 127.0.0.1), fake runners in the
// runner registry, injected host probes and the virtual clock.
#include "app/provider_end_to_end_test_support.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// startProvider has already waited for the first heartbeat. What is left to show is that a
// capability frame came too, that heartbeats repeat as virtual time passes, and that the newest
// one reports ready.
TEST_F(ProviderEndToEndTest, EnrolsAnnouncesItsCapabilityAndHeartbeatsReady) {
  startProvider();
  ASSERT_GE(frames("capability"), 1u);
  const std::size_t before = frames("heartbeat");
  ASSERT_TRUE(advanceUntilFrames("heartbeat", before + 1, 10s));
  EXPECT_EQ(router_.framesOfType("heartbeat").back()["availability"]["state"], "ready");
  // rfind with position 0 matches only at the start of the string, so this is a prefix test. A
  // missing header gives an empty string, hence npos, and fails.
  EXPECT_EQ(router_.connections().back().header("Authorization").value_or("").rfind("Bearer ", 0), 0u);
}

TEST_F(ProviderEndToEndTest, ADurableAssignmentRunsToACompletionResentUntilCommitted) {
  startProvider();
  // While the router commits nothing, the outcome stays pending, and that is what makes the link
  // send complete again.
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  runner_->progressScript = {{0.5, std::string("half way")}};
  router_.sendSigned("assign", durable("t1"));
  ASSERT_TRUE(waitFrames("complete", 1));
  EXPECT_EQ(framesFor("assignment_ack", "t1").size(), 1u);
  EXPECT_EQ(framesFor("assignment_started", "t1").size(), 1u);
  EXPECT_GE(framesFor("progress", "t1").size(), 1u);
  const json::Json complete = framesFor("complete", "t1").at(0);
  // The generation comes from durable(), which sets 3; the terminal_ack below repeats it to name
  // the same delivery.
  EXPECT_EQ(complete["payload"]["delivery_generation"], 3);
  EXPECT_EQ(complete["payload"]["execution_evidence"]["schema_version"], "provider-execution-evidence-v1");

  ASSERT_TRUE(advanceUntilFrames("complete", 2, 10s)) << "re-sent until committed";
  router_.sendSigned("terminal_ack", {{"task_id", "t1"}, {"delivery_generation", 3}, {"outcome", "committed"}});
  // This waits in real time, because the link takes in the ack on its own thread, which the
  // virtual clock does not drive. The count is taken after the wait, so a complete already under
  // way is not mistaken for a re-send.
  std::this_thread::sleep_for(200ms);
  const std::size_t sent = frames("complete");
  clock_->advance(10s);
  clock_->advance(10s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames("complete"), sent);
  const auto jobs = run(engine_->drainPendingJobs());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JobRecord::JobStatus::completed);
}

TEST_F(ProviderEndToEndTest, ACancelMidRunIsAcknowledgedAndNeverCompletes) {
  startProvider();
  runner_->hang = true;
  router_.sendSigned("assign", durable("t1"));
  ASSERT_TRUE(waitFrames("assignment_started", 1));
  router_.sendSigned("cancel", {{"task_id", "t1"}});
  ASSERT_TRUE(waitFrames("cancel_ack", 1));
  ASSERT_TRUE(eventually([&] { return status().activeTasks.empty(); }));
  // Absence cannot be waited for, so a late complete gets 100ms of real time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(framesFor("complete", "t1").empty());
}

TEST_F(ProviderEndToEndTest, ATamperedAssignmentIsQuarantinedAndNotAcknowledged) {
  startProvider();
  router_.sendSigned("assign", durable("t1"), Tamper::badSignature);
  // The report to the control plane is the visible sign that the frame was dealt with. Looking for
  // a missing ack any earlier could pass before the link had read the frame.
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : coordinator_.requests()) {
      if (request.target == Quarantine::kReportPath) return true;
    }
    return false;
  }));
  EXPECT_TRUE(framesFor("assignment_ack", "t1").empty());
  EXPECT_TRUE(status().activeTasks.empty());
}

TEST_F(ProviderEndToEndTest, A403OnReconnectIsASignInLossThatKeepsTheOutbox) {
  startProvider();
  router_.setAckPolicy(TestRouter::AckPolicy::never);
  router_.sendSigned("assign", durable("t1"));
  ASSERT_TRUE(waitFrames("complete", 1));  // stored, never committed

  // The refusal is set before the drop; the other way round, the link could reconnect without
  // meeting the 403.
  router_.refuseUpgrades(403);
  router_.drop();
  // The link notices the drop on its own; the back-off then runs on the virtual clock.
  ASSERT_TRUE(eventually([&] {
    // The predicate runs about every 2ms of real time and each run adds a virtual second, so even
    // a long back-off passes quickly.
    clock_->advance(1s);
    return status().authFailed;
  }));
  auto s = status();
  EXPECT_EQ(s.statusError, "Sign in again to reconnect this computer.");
  EXPECT_EQ(s.status, DeviceState::DeviceStatus::disconnected);

  // Signed in again, the next link of the same account and device still has the outcome.
  router_.refuseUpgrades(0);
  const std::size_t before = frames("complete");
  startProvider(2);
  ASSERT_TRUE(waitFrames("complete", before + 1));
  // Only the newest connection is read here, since the totals also hold the frames of the dropped
  // one.
  EXPECT_EQ(router_.connections().back().framesOfType("complete").at(0)["payload"]["task_id"], "t1");
}

TEST_F(ProviderEndToEndTest, ALargeInlineResultIsUploadedAndSentAsItsURI) {
  startProvider();
  runner_->outcomes.push_back([](const TaskAssignment& task) {
    RunnerResult result;
    result.taskId = task.id;
    result.engineUsed = "cpu";
    result.inlineResultJSON = "\"" + std::string(300'000, 'a') + "\"";
    return result;
  });
  json::Json payload = durable("t1");
  // The upload goes to the PUT route from SetUp, whose reply supplies the result_uri expected
  // below.
  payload["result_put_url"] = coordinator_.baseUrl() + "/v1/artifacts/t1";
  router_.sendSigned("assign", payload);
  ASSERT_TRUE(waitFrames("complete", 1));
  const json::Json complete = framesFor("complete", "t1").at(0);
  EXPECT_EQ(complete["payload"]["result_uri"], "tolvane://results/uploaded");
  EXPECT_FALSE(complete["payload"].contains("inline_result_json"));
  // 300,000 letters plus the two quotes that make them a JSON string.
  EXPECT_EQ(uploadedBytes_, 300'002u);
}

TEST_F(ProviderEndToEndTest, APausedProviderRefusesWithThePolicyReason) {
  startProvider();
  run(engine_->setManualPaused(true));
  router_.sendSigned("assign", durable("t1"));
  ASSERT_TRUE(waitFrames("failed", 1));
  const json::Json failed = framesFor("failed", "t1").at(0);
  EXPECT_EQ(failed["payload"]["reason"], "policy_blocked: device paused");
  EXPECT_EQ(failed["payload"]["failure_code"], "policy_blocked");
}

TEST_F(ProviderEndToEndTest, TheWallClockLimitEndsARunnerThatIgnoresCancellation) {
  startProvider();
  runner_->hang = true;
  // The runner hangs and also ignores a cancel, so the task can end only through the engine's own
  // limit.
  runner_->honourCancel = false;
  json::Json payload = durable("t1");
  payload["max_execution_seconds"] = 2;
  router_.sendSigned("assign", payload);
  ASSERT_TRUE(waitFrames("assignment_started", 1));
  // The race's timer starts a moment after the start frame; time moves until it fires.
  ASSERT_TRUE(eventually([&] {
    // Four steps of 500ms make up the 2s limit once the timer is armed. Steps taken before that do
    // not count towards it, so the loop goes on until the failure arrives.
    clock_->advance(500ms);
    return frames("failed") >= 1;
  }));
  EXPECT_EQ(framesFor("failed", "t1").at(0)["payload"]["reason"], "wall-clock cap: lease expired or runner stalled");
  EXPECT_EQ(framesFor("failed", "t1").at(0)["payload"]["failure_code"], "execution_timeout");
}

TEST_F(ProviderEndToEndTest, TheCapabilityIsRepublishedWhenTheServedCatalogueChanges) {
  startProvider();
  const std::size_t before = frames("capability");
  // The probes installed in SetUp read both fields, so they are set before the refresh:
  // catalogChanged_ reports a change and resolvable_ supplies the ids for the new capability.
  resolvable_ = {"chat-model"};
  catalogChanged_ = true;
  run(engine_->refreshServedCatalog());  // the hourly timing is the engine's unit test
  ASSERT_TRUE(waitFrames("capability", before + 1));
  EXPECT_EQ(router_.framesOfType("capability").back()["payload"]["catalog_model_ids"], json::Json::array({"chat-model"}));
}

}  // namespace
}  // namespace tolvane::testing
