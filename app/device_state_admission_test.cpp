// Admission: refusal texts and codes, the gate, staging and the chat join.
#include <future>

#include <gtest/gtest.h>

#include "app/Security/phase_telemetry.h"
#include "app/device_state_test_support.h"

namespace tolvane::testing {
namespace device_state_admission_test {

using Status = DeviceState::DeviceStatus;

class DeviceStateAdmissionTest : public DeviceStateFixture {};

// Each row restarts the engine, applies its setup, offers one assignment and expects one "failed"
// message with the exact text and code. The texts are compared whole, so rewording a refusal in
// the engine breaks its row.
TEST_F(DeviceStateAdmissionTest, RefusalsSendTheirExactReasonAndCode) {
  struct Row {
    const char* name;
    // Runs after the restart and before the offer, so the block it sets up is in place when
    // admission decides. The rows capture nothing and reach the engine through the fixture passed
    // in.
    std::function<void(DeviceStateAdmissionTest&)> setup;
    // A factory rather than a value: the assignment is made only once the row's setup has run. The
    // loop looks messages up under "t1", so each factory has to use that id.
    std::function<TaskAssignment()> assignment;
    const char* reason;
    const char* code;
  };
  // The default assignment runs on cpu_bench, as the row that disables that runtime shows by being
  // refused for it.
  const auto plain = [] { return makeAssignment("t1"); };
  const std::vector<Row> rows = {
      {"R1 not offered", [](auto&) {}, [] { return makeAssignment("t1", "nl_sentiment"); },
       "policy_blocked: workload is not authorized for the provider's no-network XPC execution boundary",
       "policy_blocked"},
      {"R2 update required",
       [](auto& t) {
         // The FileVault block is set as well, so this row also fixes the order of the checks: the
         // text must name the update, not the disk.
         ProviderUpdatePolicy policy;
         policy.status = ProviderUpdateStatus::required;
         t.fileVault = FileVaultState::off;  // the update wins over the other blocks
         t.run(t.engine->setUpdatePolicy(policy));
       },
       plain, "policy_blocked: update required", "policy_blocked"},
      {"R3 paused", [](auto& t) { t.run(t.engine->setManualPaused(true)); }, plain, "policy_blocked: device paused",
       "policy_blocked"},
      {"R5 FileVault off", [](auto& t) { t.fileVault = FileVaultState::off; }, plain,
       "policy_blocked: Disk encryption is off — customer data must not be written to an unencrypted disk",
       "policy_blocked"},
      {"R5 FileVault unknown", [](auto& t) { t.fileVault = FileVaultState::unknown; }, plain,
       "policy_blocked: Disk encryption could not be verified — customer data must not be written until disk "
       "encryption is verified",
       "policy_blocked"},
      {"R5 storage", [](auto& t) { t.storageEligible = false; }, plain,
       "policy_blocked: Customer task storage must be on this computer's internal SSD", "policy_blocked"},
      {"R5 runtime disabled",
       [](auto& t) {
         RoutineConfig config;
         config.disabledRuntimes = {"cpu_bench"};
         t.run(t.engine->setPolicy(config));
       },
       plain, "policy_blocked: runtime disabled by user: cpu_bench", "policy_blocked"},
      {"R5 model disabled",
       [](auto& t) {
         // This row needs a chat because the refusal depends on the model: makeChat asks for
         // "chat-model", the id disabled here.
         RoutineConfig config;
         config.disabledModelIDs = {"chat-model"};
         t.run(t.engine->setPolicy(config));
       },
       [] { return makeChat("t1"); }, "policy_blocked: model disabled by user: chat-model", "policy_blocked"},
      {"R5 batch disabled",
       [](auto& t) {
         // This filter shuts out batch work alone, so the assignment has to be lowered to batch
         // priority to be refused.
         RoutineConfig config;
         config.priorityFilter = RoutineConfig::PriorityFilter::standardAndPriority;
         t.run(t.engine->setPolicy(config));
       },
       [] {
         auto a = makeAssignment("t1");
         a.priority = TaskPriority::batch;
         return a;
       },
       "policy_blocked: batch tasks disabled by user", "policy_blocked"},
      {"R5 priority only",
       [](auto& t) {
         // The strictest filter: even the unchanged default assignment is refused, with a text of
         // its own rather than the batch one.
         RoutineConfig config;
         config.priorityFilter = RoutineConfig::PriorityFilter::priorityOnly;
         t.run(t.engine->setPolicy(config));
       },
       plain, "policy_blocked: only priority tasks enabled", "policy_blocked"},
      {"R5 routine",
       [](auto& t) {
         // The verdict's own reason follows the policy_blocked prefix. The next row leaves the
         // reason out and gets the general "routine policy" text instead.
         t.runVerdict = RunConditionVerdict{false, AvailabilityState::onBattery, std::string("On battery power")};
       },
       plain, "policy_blocked: On battery power", "policy_blocked"},
      {"R5 routine without reason",
       [](auto& t) { t.runVerdict = RunConditionVerdict{false, AvailabilityState::outsideHours, std::nullopt}; },
       plain, "policy_blocked: routine policy", "policy_blocked"},
  };
  // Goes up by one for each row, so that each restart hands the engine a new revision.
  std::int64_t revision = 1;
  for (const Row& row : rows) {
    restartHealthy(revision++);
    row.setup(*this);
    const TaskAssignment assignment = row.assignment();
    EXPECT_FALSE(assign(assignment)) << row.name;
    const auto sent = link()->terminalsOf("t1");
    // ASSERT rather than EXPECT, because the lines below index sent[0], which must not be read
    // when nothing was sent.
    ASSERT_EQ(sent.size(), 1u) << row.name;
    EXPECT_EQ(sent[0].type, "failed") << row.name;
    EXPECT_EQ(sent[0].payload["task_id"], "t1") << row.name;
    EXPECT_EQ(sent[0].payload["reason"], row.reason) << row.name;
    EXPECT_EQ(sent[0].payload["failure_code"], row.code) << row.name;
    // A refusal has to leave neither a task nor a reservation behind; a leftover reservation would
    // count against later offers.
    const auto s = status();
    EXPECT_TRUE(s.activeTasks.empty()) << row.name;
    EXPECT_EQ(s.pendingReservations, 0u) << row.name;
  }
}

// Setting the flag is not enough here: time has to pass so that a tick samples it before the
// offer. The text ends in the name of the thermal state.
TEST_F(DeviceStateAdmissionTest, ThermalPressureRefusesWithTheStateName) {
  startConnected();
  hot = true;
  advance(std::chrono::seconds(2));  // the tick takes a hot sample
  EXPECT_FALSE(assign(makeAssignment("t1")));
  // at(0) throws when no message was sent, so a missing refusal fails the test instead of reading
  // past the end.
  EXPECT_EQ(link()->terminalsOf("t1").at(0).payload["reason"], "policy_blocked: thermal pressure: critical");
}

// Both offers return false, but only the first is reported: a withdrawn admission on the current
// link sends a refusal, while an offer from an earlier link generation is dropped in silence.
TEST_F(DeviceStateAdmissionTest, AWithdrawnAdmissionAndAStaleLinkRefuseDifferently) {
  startConnected();
  exec::CancelToken withdrawn;
  // Cancelled before the offer is made, so the admission finds itself withdrawn from the start.
  withdrawn.cancel();
  EXPECT_FALSE(run(link()->offer(makeAssignment("t1"), exec::TaskContext(clock, withdrawn))));
  auto sent = link()->terminalsOf("t1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["reason"], "policy_blocked: assignment withdrawn during admission");
  EXPECT_EQ(sent[0].payload["failure_code"], "policy_blocked");
  EXPECT_TRUE(status().activeTasks.empty());

  // Calls the engine directly, because the generation has to be passed by hand: one less than the
  // current one stands for a link that has been replaced.
  EXPECT_FALSE(run(engine->taskAssigned(makeAssignment("t2"), generation() - 1, exec::TaskContext(clock),
                                       link()->reporterFor(makeAssignment("t2")))));
  EXPECT_TRUE(link()->terminalsOf("t2").empty());
}

// The collector travels in the task context, and the admission reports its phases through it. Only
// the presence of the two names is checked, not their durations.
TEST_F(DeviceStateAdmissionTest, AdmissionRecordsItsPhaseTimings) {
  startConnected();
  PhaseTimingCollector collector;
  exec::TaskContext context = exec::TaskContext(clock).with(collector.sink());
  EXPECT_TRUE(run(link()->offer(makeAssignment("t1"), context)));
  const auto phases = collector.values();
  EXPECT_EQ(phases.count("admission_policy_ms"), 1u);
  EXPECT_EQ(phases.count("admission_availability_ms"), 1u);
  // Admission alone does not change the device status: nothing has been acknowledged, so nothing
  // runs yet.
  EXPECT_EQ(status().status, Status::connected);
}

// Follows three tasks through the two places the engine has for ordinary work: the first runs, the
// second waits staged, and the third is refused.
TEST_F(DeviceStateAdmissionTest, ASecondOrdinaryTaskIsStagedAndStartsWhenTheFirstEnds) {
  startConnected();
  // Keeps the first task running until release(), so the later offers are sure to meet a busy
  // engine.
  runners["cpu_bench"]->hang = true;
  ASSERT_TRUE(assignAndAck(makeAssignment("first")));
  auto s = status();
  EXPECT_FALSE(s.stagedTaskId);
  EXPECT_EQ(s.dispatchCount, 1u);
  EXPECT_EQ(link()->started, std::vector<std::string>{"first"});

  ASSERT_TRUE(assignAndAck(makeAssignment("second", "nl_ner")));
  s = status();
  // The second task is admitted and acknowledged, yet its start waits: it holds the staging slot,
  // and the link's started list still has one entry.
  EXPECT_EQ(s.stagedTaskId, "second");
  EXPECT_TRUE(s.stagedStartWaiting);
  EXPECT_EQ(link()->started.size(), 1u);

  // With one task running and one staged there is no place left. The code is capacity_busy, not
  // policy_blocked: the machine is full, not unwilling.
  EXPECT_FALSE(assign(makeAssignment("third", "audio_classify")));
  EXPECT_EQ(link()->terminalsOf("third").at(0).payload["reason"],
            "engine_busy: sealed compute service already has an active task");
  EXPECT_EQ(link()->terminalsOf("third").at(0).payload["failure_code"], "capacity_busy");

  // One drain carries the whole hand-over: the first task completes, the staged one starts, and it
  // completes too because its runner does not hang.
  runners["cpu_bench"]->release();
  exec::testing::drain(io);
  EXPECT_EQ(link()->terminalsOf("first").at(0).type, "complete");
  EXPECT_EQ(link()->started, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(link()->terminalsOf("second").at(0).type, "complete");
  EXPECT_FALSE(status().stagedTaskId);
}

// Admission is not the last check. The pause comes after the second task was accepted and
// acknowledged, and is met when its turn to start comes.
TEST_F(DeviceStateAdmissionTest, AStagedStartThatMeetsAPauseFails) {
  startConnected();
  runners["cpu_bench"]->hang = true;
  ASSERT_TRUE(assignAndAck(makeAssignment("first")));
  ASSERT_TRUE(assignAndAck(makeAssignment("second", "nl_ner")));
  run(engine->setManualPaused(true));
  runners["cpu_bench"]->release();
  exec::testing::drain(io);
  const auto sent = link()->terminalsOf("second");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["reason"], "staged_unstarted: device paused");
  // The code is capacity_busy although the cause is a pause, unlike the policy_blocked that a
  // pause gives at admission.
  EXPECT_EQ(sent[0].payload["failure_code"], "capacity_busy");
  // The task's runner was never prepared, so the failure came before any work on it.
  EXPECT_EQ(runners["nl_ner"]->prepares, 0);
}

// A sealed assignment does not use the staging slot: where an ordinary second task would wait,
// this one is refused until the running task has ended.
TEST_F(DeviceStateAdmissionTest, ASealedAssignmentNeedsAnIdleMachine) {
  startConnected();
  runners["cpu_bench"]->hang = true;
  ASSERT_TRUE(assignAndAck(makeAssignment("first")));
  TaskAssignment sealed = makeAssignment("sealed", "vision_ocr");
  sealed.executionMode = "sealed_marketplace";
  sealed.sealedExecution = SealedExecutionAssignment{"{}", "https://in", "https://out"};
  EXPECT_FALSE(assign(sealed));
  EXPECT_EQ(link()->terminalsOf("sealed").at(0).payload["failure_code"], "capacity_busy");
  runners["cpu_bench"]->release();
  exec::testing::drain(io);
  // The same assignment is admitted now, which also shows that its earlier refusal left no record
  // in the way.
  EXPECT_TRUE(assign(sealed));
}

// Chats that fit one batch are active side by side instead of taking the staging slot. With 32
// GiB, c1 to c4 join, c5 is staged, and c6 is refused because the slot is taken.
TEST_F(DeviceStateAdmissionTest, ChatAssignmentsOfOneBatchJoinWithinTheMemoryRoom) {
  // Set before build(), so that the engine is built with this figure. The ull suffix matters: 32
  // << 30 does not fit in an int.
  memoryBytes = 32ull << 30;  // room for 4
  build();
  startConnected();
  // None of these is acknowledged, so a chat counts towards the batch from its admission on, not
  // from its start.
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    ASSERT_TRUE(assign(makeChat(id))) << id;
  }
  auto s = status();
  EXPECT_FALSE(s.stagedTaskId);
  EXPECT_EQ(s.activeTasks.size(), 4u);
  // No room: handled as an ordinary assignment, so it is staged.
  ASSERT_TRUE(assign(makeChat("c5")));
  EXPECT_EQ(status().stagedTaskId, "c5");
  // Nothing joins while a task is staged.
  EXPECT_FALSE(assign(makeChat("c6")));
}

// Tests the join decision as a plain function of memory, staging flag and active tasks, without a
// connected engine. An empty result means that the chat is handled as an ordinary assignment.
TEST_F(DeviceStateAdmissionTest, ChatJoinRules) {
  std::map<std::string, TaskAssignment> active;
  active["a"] = makeChat("a");
  const auto join = [&](std::uint64_t memory, bool staged, const std::map<std::string, TaskAssignment>& tasks) {
    return DeviceState::chatJoinFor(makeChat("new"), memory, staged, tasks, {});
  };
  // One GiB under the lowest size that gives room. From there the room grows with memory: 1 at 16
  // GiB, 3 at 24 and 7 at 48.
  EXPECT_FALSE(join(15ull << 30, false, active));
  EXPECT_EQ(join(16ull << 30, false, active)->room, 1);
  EXPECT_EQ(join(24ull << 30, false, active)->room, 3);
  EXPECT_EQ(join(48ull << 30, false, active)->room, 7);
  // The key is made of the model id and "public", parted by a bar.
  EXPECT_EQ(join(48ull << 30, false, active)->key, "chat-model|public");
  // Same memory and tasks as the line above; the staged flag alone rules the join out.
  EXPECT_FALSE(join(48ull << 30, true, active));
  auto mixed = active;
  // One active task that is not a chat is enough to prevent a join, even though a matching chat is
  // active beside it.
  mixed["b"] = makeAssignment("b");
  EXPECT_FALSE(join(48ull << 30, false, mixed));
  // An ordinary assignment gets no join even with 64 GiB and nothing active.
  EXPECT_FALSE(DeviceState::chatJoinFor(makeAssignment("plain"), 64ull << 30, false, {}, {}));
}

// An acknowledgement starts a task only if it belongs to the delivery that was admitted. Here the
// id matches but the attempt does not, so nothing launches and the task goes on waiting for its
// own.
TEST_F(DeviceStateAdmissionTest, AnAcknowledgementOfAnotherDeliveryLaunchesNothing) {
  startConnected();
  TaskAssignment a = makeAssignment("t1");
  ASSERT_TRUE(assign(a));
  TaskAssignment other = a;
  other.attempt = 2;
  link()->acknowledge(other, ProviderHandoffTiming::Accepted{});
  exec::testing::drain(io);
  EXPECT_TRUE(link()->started.empty());
  link()->acknowledge(a, ProviderHandoffTiming::Accepted{});
  // Acknowledged twice on purpose: the started list below must still hold the task once.
  link()->acknowledge(a, ProviderHandoffTiming::Accepted{});
  exec::testing::drain(io);
  EXPECT_EQ(link()->started, std::vector<std::string>{"t1"});
}

TEST_F(DeviceStateAdmissionTest, ALongReasonIsCutButClassifiedWhole) {
  // 2100 characters plus the 14 of " invalid input" make 2114. The cut at 2000 removes the whole
  // phrase, so input_rejected can only come from classifying the reason before it is cut.
  const std::string reason = std::string(2100, 'x') + " invalid input";
  const json::Json payload = DeviceState::failurePayload("t1", reason);
  EXPECT_EQ(payload["reason"].get<std::string>().size(), 2000u);
  EXPECT_EQ(payload["failure_code"], "input_rejected");
}

// ---- Re-deliveries and cancels while a task is handed over ----

// Two deliveries of one task offered before its admission has decided: both
// await one admission, the latest owns the task; the older gets no admission.
class DeviceStateHandoffTest : public DeviceStateFixture {
 protected:
  struct Offers {
    std::future<bool> older;
    std::future<bool> newer;
  };
  // Braced initialisers are evaluated left to right, so the older offer is queued first. Both are
  // queued before the drain runs either of them.
  Offers offerTwice(const TaskAssignment& a) {
    Offers offers{asio::co_spawn(io, link()->offer(a, exec::TaskContext(clock)), asio::use_future),
                  asio::co_spawn(io, link()->offer(a, exec::TaskContext(clock)), asio::use_future)};
    // Has to come before the caller's get(): this thread is the one that runs io, so waiting on an
    // unfinished future would block for good.
    exec::testing::drain(io);
    return offers;
  }
};

TEST_F(DeviceStateHandoffTest, ARedeliveryJoinsTheRunningAdmissionAndOnlyItStartsTheTask) {
  startConnected();
  runners["cpu_bench"]->hang = true;
  TaskAssignment a = makeAssignment("t1");
  // Set explicitly so that the delivery further down, with generation 3, clearly differs from the
  // one running.
  a.deliveryGeneration = 4;
  Offers offers = offerTwice(a);
  EXPECT_FALSE(offers.older.get()) << "the older delivery no longer owns the task";
  EXPECT_TRUE(offers.newer.get());
  EXPECT_EQ(status().pendingReservations, 0u);
  // One acknowledgement for each delivery. Only the newer owns the task, so one start and one
  // dispatch are expected from the two.
  link()->acknowledge(a, ProviderHandoffTiming::Accepted{});
  link()->acknowledge(a, ProviderHandoffTiming::Accepted{});
  exec::testing::drain(io);
  EXPECT_EQ(link()->started, std::vector<std::string>{"t1"}) << "started once";
  EXPECT_EQ(status().dispatchCount, 1u);

  TaskAssignment older = a;
  older.deliveryGeneration = 3;
  EXPECT_FALSE(assign(older)) << "another generation of a running task is ignored";
  EXPECT_TRUE(link()->terminalsOf("t1").empty()) << "and not reported";
}

TEST_F(DeviceStateHandoffTest, ARefusalOfAJoinedAdmissionIsReportedOnce) {
  startConnected();
  // Paused before either offer, so the shared admission ends in a refusal that both deliveries
  // receive as false.
  run(engine->setManualPaused(true));
  Offers offers = offerTwice(makeAssignment("t1"));
  EXPECT_FALSE(offers.older.get());
  EXPECT_FALSE(offers.newer.get());
  ASSERT_EQ(link()->terminalsOf("t1").size(), 1u) << "one admission decided both";
  EXPECT_EQ(link()->terminalsOf("t1").at(0).payload["reason"], "policy_blocked: device paused");

  run(engine->setManualPaused(false));
  EXPECT_TRUE(assign(makeAssignment("t1"))) << "a refused admission leaves nothing behind";
}

// The router's cancel reaches the admission in progress: the task's reporters
// are retired (the link sends nothing more of them), nothing is admitted, and
// the next delivery of the task is admitted afresh.
TEST_F(DeviceStateHandoffTest, ACancelDuringTheAdmissionRetiresTheReportersAndEndsIt) {
  startConnected();
  const TaskAssignment a = makeAssignment("t1");
  auto offer = asio::co_spawn(io, link()->offer(a, exec::TaskContext(clock)), asio::use_future);
  // Queued behind the offer and before the drain, so the cancel arrives while the offer is still
  // being worked on.
  auto cancel = asio::co_spawn(io, link()->callbacks.onTaskCancelled("t1"), asio::use_future);
  exec::testing::drain(io);
  // get() also rethrows anything the cancel threw, so an error there fails the test.
  cancel.get();
  EXPECT_FALSE(offer.get());
  EXPECT_EQ(link()->retired, std::vector<std::string>{"t1"});
  const auto s = status();
  EXPECT_TRUE(s.activeTasks.empty());
  EXPECT_EQ(s.pendingReservations, 0u);
  EXPECT_TRUE(link()->started.empty());

  ASSERT_TRUE(assignAndAck(a));
  EXPECT_EQ(link()->started, std::vector<std::string>{"t1"});
}

// The router cancels a running task and re-delivers it before the runner
// has wound down: the re-delivery is not admitted (an acknowledgement would
// promise reports the cancelled run never sends, and leave a record that
// would be reported failed after the next start); once the run has ended,
// the task may be delivered afresh.
TEST_F(DeviceStateHandoffTest, ARedeliveryWhileACancelledRunWindsDownIsNotAdmitted) {
  startConnected();
  runners["cpu_bench"]->hang = true;
  // Together with hang, this keeps the runner going after the cancel, which holds open the time
  // between cancel and end of run that this test needs.
  runners["cpu_bench"]->honourCancel = false;
  const TaskAssignment a = makeAssignment("t1");
  ASSERT_TRUE(assignAndAck(a));
  ASSERT_EQ(link()->started, std::vector<std::string>{"t1"});
  run(link()->callbacks.onTaskCancelled("t1"));
  exec::testing::drain(io);
  EXPECT_FALSE(assign(a)) << "not joined to the cancelled run";
  EXPECT_EQ(link()->started, std::vector<std::string>{"t1"});
  EXPECT_EQ(link()->retired, std::vector<std::string>{"t1"}) << "only the cancelled delivery's reporter";
}

// The engine restarts with a new revision between a delivery's admission and
// its acknowledgement; the old link's send fails and it withdraws: the task
// leaves the engine (no record of it holds a later task back).
TEST_F(DeviceStateHandoffTest, AWithdrawalFromTheEnginesEarlierLifeRemovesTheTask) {
  startConnected(1);
  const TaskAssignment a = makeAssignment("t1");
  // Calls the callback itself instead of link()->offer, to keep hold of the admission and leave it
  // unacknowledged across the restart.
  std::shared_ptr<TaskAdmission> admitted =
      run(link()->callbacks.offerTask(a, exec::TaskContext(clock), link()->reporterFor(a)));
  ASSERT_TRUE(admitted);
  startConnected(2);
  // True means that this call removed the task, although the admission dates from before the
  // restart.
  EXPECT_TRUE(run(admitted->withdraw()));
  EXPECT_TRUE(status().activeTasks.empty());
  // A leftover record of t1 would make t2 wait as a staged task; its immediate start shows that
  // there is none.
  ASSERT_TRUE(assignAndAck(makeAssignment("t2")));
  EXPECT_EQ(link()->started, std::vector<std::string>{"t2"});
}

// Stopping the link cancels the token its offers carry: the admission the
// deliveries share is withdrawn and nothing is admitted.
TEST_F(DeviceStateHandoffTest, TheLinksStopWithdrawsTheSharedAdmission) {
  startConnected();
  const TaskAssignment a = makeAssignment("t1");
  exec::CancelToken linkLifetime;
  // Each delivery carries its own child token; cancelling the parent reaches both.
  auto older = asio::co_spawn(io, link()->offer(a, exec::TaskContext(clock, linkLifetime.child())), asio::use_future);
  auto newer = asio::co_spawn(io, link()->offer(a, exec::TaskContext(clock, linkLifetime.child())), asio::use_future);
  linkLifetime.cancel();
  exec::testing::drain(io);
  EXPECT_FALSE(older.get());
  EXPECT_FALSE(newer.get());
  const auto s = status();
  EXPECT_TRUE(s.activeTasks.empty());
  EXPECT_EQ(s.pendingReservations, 0u);
  EXPECT_TRUE(link()->started.empty());
}

// A delivery admitted and then superseded by a re-delivery (the link lost
// the connection before its acknowledgement went out) cannot withdraw the
// task the newer delivery now owns; the newer one starts it.
TEST_F(DeviceStateHandoffTest, OnlyTheOwningDeliveryCanWithdrawOrStartTheTask) {
  startConnected();
  const TaskAssignment a = makeAssignment("t1");
  // Each call runs one offer to its decision and returns the handle without acknowledging it, so
  // the test chooses the order of withdrawals and acknowledgements.
  auto offer = [&] {
    return run(link()->callbacks.offerTask(a, exec::TaskContext(clock), link()->reporterFor(a)));
  };
  std::shared_ptr<TaskAdmission> older = offer();
  ASSERT_TRUE(older);
  std::shared_ptr<TaskAdmission> newer = offer();
  ASSERT_TRUE(newer) << "joined the decided admission";
  EXPECT_FALSE(run(older->withdraw()));
  older->acknowledged(ProviderHandoffTiming::Accepted{});
  exec::testing::drain(io);
  // Two deliveries still make one record, and neither the withdrawal nor the acknowledgement of
  // the older one has touched it.
  EXPECT_EQ(status().activeTasks.size(), 1u);
  EXPECT_TRUE(link()->started.empty()) << "the older acknowledgement starts nothing";
  newer->acknowledged(ProviderHandoffTiming::Accepted{});
  exec::testing::drain(io);
  EXPECT_EQ(link()->started, std::vector<std::string>{"t1"});
  // Even the owner can withdraw only until the start; after that the call returns false and the
  // task runs on.
  EXPECT_FALSE(run(newer->withdraw())) << "a running task stays";
}

}  // namespace device_state_admission_test
}  // namespace tolvane::testing
