// Dispatch, its limits and failures, the outcome and its evidence.
#include <cmath>

#include <gtest/gtest.h>

#include "app/Models/model_stage_telemetry.h"
#include "app/Security/phase_telemetry.h"
#include "app/device_state_test_support.h"
#include "app/token_stream.h"

namespace tolvane::testing {
namespace device_state_dispatch_test {

using namespace std::chrono_literals;

// Drives whole dispatches through the device state and checks them from outside: what the link
// received, what the job history recorded and what was given back. A test scripts a runner in
// `runners`, hands in an assignment and its acknowledgement, then reads the single terminal frame
// for that id. Time moves only when a test calls `advance`, and work queued on the strand finishes
// when `io` is drained, so limits can be checked to the millisecond. The fixture connects before
// each test, because a dispatch needs a live link to report to.
class DeviceStateDispatchTest : public DeviceStateFixture {
 protected:
  void SetUp() override {
    DeviceStateFixture::SetUp();
    startConnected();
  }
  // Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value. With
  // nothing sent it returns a default Terminal, so the caller's checks fail with a message instead
  // of reading element 0 of an empty vector.
  RecordingLink::Terminal onlyTerminal(const std::string& id) {
    auto sent = link()->terminalsOf(id);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? RecordingLink::Terminal{} : sent[0];
  }
  // Returned by value, so indexing it with an engine that has no entry inserts 0 in the temporary.
  // A check for 0 therefore passes both for a released slot and for an engine the registry does
  // not list.
  std::map<std::string, std::int64_t> inFlight() { return run(registry->inFlight()); }
};

TEST_F(DeviceStateDispatchTest, ACompletedTaskSendsItsResultWithEvidenceAndTimings) {
  TaskAssignment a = makeAssignment("t1");
  // Set explicitly because the job record falls back to false when the assignment leaves it empty;
  // only a true value shows that it was carried over.
  a.unpaid = true;
  ASSERT_TRUE(assignAndAck(a));
  EXPECT_EQ(link()->started, std::vector<std::string>{"t1"});
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.type, "complete");
  const json::Json& p = sent.payload;
  EXPECT_EQ(p["task_id"], "t1");
  EXPECT_EQ(p["inline_result_json"], "{\"ok\":true}");
  const json::Json& evidence = p["execution_evidence"];
  EXPECT_EQ(evidence["schema_version"], "provider-execution-evidence-v1");
  EXPECT_EQ(evidence["provider_reported_boundary"], "xpc_no_network");
  EXPECT_EQ(evidence["worker_network_access"], "denied");
  EXPECT_EQ(evidence["host_egress_policy"], "tolvane_plus_pinned_model_download");
  EXPECT_EQ(evidence["scratch_cleanup"], "absent");
  EXPECT_EQ(evidence["engine_class"], "cpu");
  EXPECT_EQ(evidence["thermal_start"], "nominal");
  // A scoped phase records its time only when its scope ends without an exception, so each of
  // those keys also shows that its phase finished. "output_upload_ms" appears although nothing is
  // uploaded here, since its scope surrounds the size check as well.
  for (const char* key : {"dispatch_wait_ms", "dispatch_setup_ms", "dispatch_authorization_ms", "runner_prepare_ms",
                          "runner_teardown_ms", "output_upload_ms", "scratch_cleanup_ms", "completion_telemetry_ms",
                          "completion_availability_ms", "dispatch_total_ms"}) {
    EXPECT_TRUE(p["phase_timings"].contains(key)) << key;
  }
  const auto jobs = run(engine->drainPendingJobs());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JobRecord::JobStatus::completed);
  EXPECT_EQ(jobs[0].type, "cpu_bench");
  EXPECT_EQ(jobs[0].unpaid, true);
  // Draining hands the records over and empties the list, so a job is delivered to the history
  // once.
  EXPECT_TRUE(run(engine->drainPendingJobs()).empty());

  const auto s = status();
  EXPECT_TRUE(s.activeTasks.empty());
  EXPECT_EQ(s.dispatchCount, 0u);
  // The slots are given back by a coroutine that `releaseDispatch` spawns on the strand, not
  // before the terminal frame goes out. Zero here means that spawned work has run too.
  EXPECT_EQ(inFlight()["cpu"], 0);
  EXPECT_EQ(std::count(keepAwake.begin(), keepAwake.end(), "acquire:Tolvane is running a task"), 1);
  EXPECT_EQ(std::count(keepAwake.begin(), keepAwake.end(), "release"), 1);
  EXPECT_EQ(forcedFileVaultReads, 1);  // the admission's re-read, consumed by the gate
}

// Reports through all four sinks bound into the context that `runDispatch` passes to the runner:
// token text, stage pulse, phase timing and stage evidence.
TEST_F(DeviceStateDispatchTest, TheRunnerReportsIntoTheJobsSinksWhileItExecutes) {
  runners["cpu_bench"]->duringExecute = [](const exec::TaskContext& context) {
    TokenStream::emit(context, "Hel");
    ModelStageProgressTelemetry::pulse(context, ModelStageProgressPulse{"MLXLLM", "repo", "rev", "tree"});
    PhaseTelemetry::record(context, "worker_ms", 42);
    // Ten stages against a limit of eight: `reportDispatch` cuts the list from the end, so repo-0
    // to repo-7 stay and repo-8 and repo-9 are dropped.
    for (int i = 0; i < 10; ++i) {
      ModelStageEvidence stage;
      stage.repository = "repo-" + std::to_string(i);
      stage.source = "verified_cache";
      ModelStageTelemetry::record(context, stage);
    }
  };
  TaskAssignment a = makeAssignment("t1");
  ASSERT_TRUE(assignAndAck(a));
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.payload["phase_timings"]["worker_ms"], 42);
  const json::Json& stages = sent.payload["execution_evidence"]["model_stages"];
  ASSERT_EQ(stages.size(), 8u);
  EXPECT_EQ(stages[0]["repository"], "repo-0");
  EXPECT_EQ(stages[7]["repository"], "repo-7");
  // Only the token text and the stage pulse make progress frames. The phase timing and the stage
  // evidence wait for the terminal payload.
  ASSERT_EQ(link()->progress.size(), 2u);
  EXPECT_EQ(link()->progress[0].partialText, "Hel");
  EXPECT_EQ(link()->progress[1].message, "Preparing verified public model files…");
}

TEST_F(DeviceStateDispatchTest, ALargeInlineResultIsUploadedAtTheExactBoundary) {
  struct Row {
    std::size_t bytes;
    bool withURL;
    bool uploaded;
  };
  int n = 0;
  // The limit is inclusive: 262,144 bytes stay inline and 262,145 are uploaded. The 300,000-byte
  // row has no upload URL, so it stays inline and still fits under the 1,048,576-byte limit for a
  // terminal frame.
  for (const Row& row : {Row{262'144, true, false}, Row{262'145, true, true}, Row{300'000, false, false}}) {
    const std::string id = "t" + std::to_string(++n);
    TaskAssignment a = makeAssignment(id);
    if (row.withURL) a.resultPutURL = "https://api.tolvane.net/v1/artifacts/" + id;
    runners["cpu_bench"]->outcomes.push_back([bytes = row.bytes](const TaskAssignment& task) {
      RunnerResult result;
      result.taskId = task.id;
      result.engineUsed = "cpu";
      // The two quotes count towards the size, so 262,145 is made of 262,143 letters plus 2
      // quotes, and the string is valid JSON.
      result.inlineResultJSON = "\"" + std::string(bytes - 2, 'a') + "\"";
      return result;
    });
    // Cleared for each row, so the count below belongs to this row alone.
    uploads.clear();
    ASSERT_TRUE(assignAndAck(a));
    const auto sent = onlyTerminal(id);
    EXPECT_EQ(sent.type, "complete") << row.bytes;
    EXPECT_EQ(uploads.size(), row.uploaded ? 1u : 0u) << row.bytes;
    EXPECT_EQ(sent.payload.contains("inline_result_json"), !row.uploaded) << row.bytes;
    if (row.uploaded) {
      EXPECT_EQ(uploads[0].contentType, "application/json");
      EXPECT_EQ(uploads[0].bytes, row.bytes);
      // The address sent is the one the upload returned, not the URL named in the assignment.
      EXPECT_EQ(sent.payload["result_uri"], "https://bridge.example/result/1");
    }
  }
}

// A job reads the model caches under a use lease of the shared gate: a
// removal (the models page, retirement, the reset) is refused while it runs,
// and a job that arrives while a removal runs is turned away.
TEST_F(DeviceStateDispatchTest, AJobAndAModelRemovalExcludeEachOther) {
  bool removalRefused = false;
  runners["cpu_bench"]->duringExecute = [&](const exec::TaskContext&) {
    try {
      // The running job holds its lease from `acquireDispatch` until `releaseDispatch`, so this
      // call must throw in the middle of the run.
      cacheGate->beginRemoval();
    } catch (const ModelCacheAccess::AccessError&) {
      removalRefused = true;
    }
  };
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));
  EXPECT_TRUE(removalRefused);
  EXPECT_EQ(onlyTerminal("t1").type, "complete");
  EXPECT_EQ(cacheGate->openUses(), 0u) << "the lease ends with the job";

  // With the removal open, taking the lease throws, and `acquireDispatch` fails the task before it
  // looks up a runner or takes a slot.
  const auto removal = cacheGate->beginRemoval();
  ASSERT_TRUE(assignAndAck(makeAssignment("t2")));
  const auto sent = onlyTerminal("t2");
  EXPECT_EQ(sent.type, "failed");
  EXPECT_EQ(sent.payload["reason"], "engine_busy: model cache cleanup");
  EXPECT_EQ(runners["cpu_bench"]->executes, 1) << "the second job never ran";
}

// The evidence names the engine that ran: a GPU-class run whose result says
// it ran on the CPU is evidence of the CPU; so is a sealed run (no result the
// app can read) whose service reported the CPU.
TEST_F(DeviceStateDispatchTest, TheEvidenceNamesTheBackendAGpuClassRunRanOn) {
  struct Case {
    const char* result;
    const char* engine;
    std::optional<std::string> reported = std::nullopt;
  };
  int n = 0;
  // A GPU slot is reported as "cpu" only on positive evidence: either the service reported "cpu",
  // or the readable result has "cpu" under execution.backend. A result without that key, or no
  // result and no report, keeps the slot's own class, "gpu".
  for (const Case& c : {Case{R"({"execution":{"backend":"cpu"}})", "cpu"},
                        Case{R"({"execution":{"backend":"metal"}})", "gpu"}, Case{R"({"text":"hi"})", "gpu"},
                        Case{nullptr, "cpu", "cpu"}, Case{nullptr, "gpu", "metal"}, Case{nullptr, "gpu"}}) {
    const std::string id = "gpu-" + std::to_string(++n);
    runners["vision_ocr"]->outcomes.push_back([c](const TaskAssignment& task) {
      RunnerResult result;
      result.taskId = task.id;
      if (c.result != nullptr) result.inlineResultJSON = std::string(c.result);
      result.reportedBackend = c.reported;
      return result;
    });
    ASSERT_TRUE(assignAndAck(makeAssignment(id, "vision_ocr")));
    const auto sent = onlyTerminal(id);
    ASSERT_EQ(sent.type, "complete") << id;
    EXPECT_EQ(sent.payload["execution_evidence"]["engine_class"], c.engine) << id;
    // The reported backend only helps to choose the engine class; it must not reach the payload as
    // a field of its own.
    EXPECT_FALSE(sent.payload.contains("reported_backend")) << id;
  }
}

// An upload error leaves `uploadIfInlineTooLarge` uncaught and ends in the catch of `runDispatch`,
// so a run whose runner succeeded is still reported as failed, with the error's text as the
// reason.
TEST_F(DeviceStateDispatchTest, AFailedUploadIsReportedAsFailedWithItsReason) {
  uploadFails = true;
  TaskAssignment a = makeAssignment("t1");
  a.resultPutURL = "https://api.tolvane.net/v1/artifacts/t1";
  runners["cpu_bench"]->outcomes.push_back([](const TaskAssignment& task) {
    RunnerResult result;
    result.taskId = task.id;
    // 300,000 spaces and "{}" make 300,002 bytes, above the inline limit, and the assignment has
    // an upload URL, so the upload is attempted.
    result.inlineResultJSON = std::string(300'000, ' ') + "{}";
    return result;
  });
  ASSERT_TRUE(assignAndAck(a));
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.type, "failed");
  EXPECT_EQ(sent.payload["reason"], "The upload failed with HTTP 500.");
  EXPECT_EQ(sent.payload["failure_code"], "runner_error");
  const auto jobs = run(engine->drainPendingJobs());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JobRecord::JobStatus::failed);
}

TEST_F(DeviceStateDispatchTest, AResultThatCannotBeEncodedIsRejectedAndRecordedAsFailed) {
  runners["cpu_bench"]->outcomes.push_back([](const TaskAssignment& task) {
    RunnerResult result;
    result.taskId = task.id;
    // JSON has no NaN, so encoding the result fails after the run itself has succeeded.
    // `reportDispatch` must then drop the completed record it had prepared and store a failed one.
    result.metering = std::map<std::string, double>{{"tokens", std::nan("")}};
    return result;
  });
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.type, "failed");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the rest of the text is the encoder's own message.
  EXPECT_EQ(sent.payload["reason"].get<std::string>().rfind("result_rejected: ", 0), 0u);
  EXPECT_EQ(sent.payload["failure_code"], "runner_error");
  const auto jobs = run(engine->drainPendingJobs());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JobRecord::JobStatus::failed);
  // The history gets the wording from `presentFailure`, while the link above got the raw reason.
  EXPECT_EQ(jobs[0].failureReason.value_or("").rfind("friendly: result_rejected: ", 0), 0u);
}

TEST_F(DeviceStateDispatchTest, TheWallClockLimitEndsARunnerThatIgnoresCancellation) {
  runners["cpu_bench"]->hang = true;
  // The runner neither finishes nor reacts to its token, so only the race against the clock can
  // end the dispatch.
  runners["cpu_bench"]->honourCancel = false;
  TaskAssignment a = makeAssignment("t1");
  a.maxExecutionSeconds = 5;
  ASSERT_TRUE(assignAndAck(a));
  // The budget is 5 s: at 4,999 ms nothing may have been sent, and the next millisecond must end
  // the run.
  advance(4999ms);
  EXPECT_TRUE(link()->terminalsOf("t1").empty());
  advance(1ms);
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.payload["reason"], "wall-clock cap: lease expired or runner stalled");
  EXPECT_EQ(sent.payload["failure_code"], "execution_timeout");
  // The slot comes back although the runner was never released and still hangs.
  EXPECT_EQ(inFlight()["cpu"], 0);
  EXPECT_TRUE(status().activeTasks.empty());
}

TEST_F(DeviceStateDispatchTest, ATimeOutWhileWarmingIsReportedAsWarming) {
  runners["cpu_bench"]->hang = true;
  // A message starting with "warming:" puts the progress object in its warming state, which
  // `failureReason` reads when the time runs out. The frame sent on carries the text without that
  // prefix.
  runners["cpu_bench"]->progressScript = {{0.2, std::string("warming: downloading")}};
  TaskAssignment a = makeAssignment("t1");
  a.maxExecutionSeconds = 0.2;  // raced as 1 s
  ASSERT_TRUE(assignAndAck(a));
  advance(1s);
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.payload["reason"], "warming: model download did not finish inside this computer's 1s budget for cpu_bench");
  // The same timeout without warming gives "execution_timeout", as in the test above.
  EXPECT_EQ(sent.payload["failure_code"], "capacity_busy");
  ASSERT_FALSE(link()->progress.empty());
  EXPECT_EQ(link()->progress[0].message, "downloading");
}

TEST_F(DeviceStateDispatchTest, ACancelMidRunStopsTheRunnerAndSendsNoCompletion) {
  runners["cpu_bench"]->hang = true;
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));
  run(link()->callbacks.onTaskCancelled("t1"));
  exec::testing::drain(io);
  // The dispatch registered the runner's cancel under the task id, and the link's cancellation
  // must reach it exactly once.
  EXPECT_EQ(runners["cpu_bench"]->cancels, 1);
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.type, "failed");
  EXPECT_EQ(sent.payload["reason"], "wall-clock cap: lease expired mid-run");
  EXPECT_TRUE(status().activeTasks.empty());
}

TEST_F(DeviceStateDispatchTest, TheScratchFolderOfACompletedTaskIsRemoved) {
  TaskAssignment a = makeAssignment("t1");
  // Assigning without acknowledging admits the task but does not start its dispatch, which leaves
  // time to see the folder before the run removes it.
  ASSERT_TRUE(assign(a));
  const auto folder = TaskScratch::dir("t1", scratch.path());
  ASSERT_TRUE(std::filesystem::exists(folder));
  link()->acknowledge(a, ProviderHandoffTiming::Accepted{});
  exec::testing::drain(io);
  EXPECT_EQ(onlyTerminal("t1").payload["execution_evidence"]["scratch_cleanup"], "removed");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(DeviceStateDispatchTest, CancellingAnAdmittedTaskBeforeDispatchRemovesIt) {
  TaskAssignment a = makeAssignment("t1");
  a.deliveryGeneration = 3;
  ASSERT_TRUE(assign(a));
  const auto folder = TaskScratch::dir("t1", scratch.path());
  // The generation must match as well as the id: the task was delivered as 3, so a withdrawal of 2
  // leaves both the task and its folder.
  run(link()->withdraw("t1", 2));  // another delivery: ignored
  EXPECT_EQ(status().activeTasks.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder));
  run(link()->withdraw("t1", 3));
  EXPECT_TRUE(status().activeTasks.empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(link()->terminals.empty());
}

TEST_F(DeviceStateDispatchTest, AGateRefusalReleasesTheSlotsAndTheAssertion) {
  ASSERT_TRUE(assign(makeAssignment("t1")));
  // Changed after admission and before the acknowledgement, so admission passes and the refusal
  // comes from `authorizeDispatch`, when the slots and the assertion are already held.
  storageEligible = false;  // the storage gate of the dispatch now refuses
  // Drops what was logged up to admission, so the first entry below is the one made by the
  // dispatch.
  keepAwake.clear();
  link()->acknowledge(makeAssignment("t1"), ProviderHandoffTiming::Accepted{});
  exec::testing::drain(io);
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.payload["reason"], "policy_blocked: Customer task storage must be on this computer's internal SSD");
  EXPECT_EQ(sent.payload["failure_code"], "policy_blocked");
  EXPECT_EQ(inFlight()["cpu"], 0);
  EXPECT_EQ(runners["cpu_bench"]->prepares, 0);
  EXPECT_EQ(runners["cpu_bench"]->teardowns, 0);  // no teardown task after a gate refusal
  ASSERT_GE(keepAwake.size(), 2u);
  EXPECT_EQ(keepAwake[0], "acquire:Tolvane is running a task");
  EXPECT_EQ(std::count(keepAwake.begin(), keepAwake.end(), "release"), 2);  // the task's and the availability's
}

TEST_F(DeviceStateDispatchTest, RunnerErrorsAreReportedWithTheirDescription) {
  runners["cpu_bench"]->outcomes.push_back(
      [](const TaskAssignment&) -> RunnerResult { throw RunnerError::executionFailed("invalid input: empty prompt"); });
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.payload["failure_code"], "input_rejected");
  // The exception skips the teardown inside `runDispatch`; this one is the teardown that
  // `failDispatch` spawns. A runner must not be torn down twice.
  EXPECT_EQ(runners["cpu_bench"]->teardowns, 1);
}

TEST_F(DeviceStateDispatchTest, AResultNamingAnotherTaskSendsNothingAndLeavesThatTask) {
  // Keeps "other" active, so "t1" is staged and starts only when the release of "other" calls
  // `startStagedIfReady`.
  runners["nl_ner"]->hang = true;
  ASSERT_TRUE(assignAndAck(makeAssignment("other", "nl_ner")));
  runners["cpu_bench"]->outcomes.push_back([](const TaskAssignment&) {
    RunnerResult result;
    result.taskId = "other";
    return result;
  });
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));  // staged behind "other"
  runners["nl_ner"]->outcomes.push_back([](const TaskAssignment& task) {
    RunnerResult result;
    result.taskId = task.id;
    return result;
  });
  runners["nl_ner"]->release();
  exec::testing::drain(io);
  EXPECT_EQ(onlyTerminal("other").type, "complete");
  // `reportDispatch` settles "t1" by the dispatch's own id but sends a frame only if the result
  // names the same task. So "t1" ends without a frame, and "other" keeps the single one it earned.
  EXPECT_TRUE(link()->terminalsOf("t1").empty());
  EXPECT_TRUE(status().activeTasks.empty());
}

TEST_F(DeviceStateDispatchTest, AWorkloadWithoutARunnerFails) {
  // No runner is registered for this type, so the dispatch fails before it waits for any slot.
  ASSERT_TRUE(assignAndAck(makeAssignment("t1", "nl_langdetect")));
  const auto sent = onlyTerminal("t1");
  EXPECT_EQ(sent.payload["reason"], "No runner for type: nl_langdetect");
  EXPECT_EQ(sent.payload["failure_code"], "unsupported_runtime");
}

TEST_F(DeviceStateDispatchTest, OnBatteryNoAssertionIsTakenForTheTask) {
  onBattery = true;
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));
  // Counts only the label used for tasks, because the device's availability takes and releases an
  // assertion of its own.
  EXPECT_EQ(std::count(keepAwake.begin(), keepAwake.end(), "acquire:Tolvane is running a task"), 0);
  EXPECT_EQ(onlyTerminal("t1").type, "complete");
}

TEST_F(DeviceStateDispatchTest, AFailureReportForATaskNoLongerActiveDoesNothing) {
  runners["cpu_bench"]->hang = true;
  // Lets the runner outlive the disconnect, so that its end comes after the task's record is gone.
  runners["cpu_bench"]->honourCancel = false;
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));
  run(engine->disconnect(true, 3));  // removes the task while its runner still runs
  runners["cpu_bench"]->release();
  exec::testing::drain(io);
  EXPECT_TRUE(link()->terminalsOf("t1").empty());
  // `reportDispatch` stores a completed record even when the delivery is gone, so an empty list
  // also shows that the run did not end as a completion.
  EXPECT_TRUE(run(engine->drainPendingJobs()).empty());
}

}  // namespace device_state_dispatch_test
}  // namespace tolvane::testing
