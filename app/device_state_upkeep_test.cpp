// Availability, keep-awake, capability republish and the upkeep loops.
#include <gtest/gtest.h>

#include "app/device_state_test_support.h"

namespace tolvane::testing {
namespace device_state_upkeep_test {

using namespace std::chrono_literals;

class DeviceStateAvailabilityTest : public DeviceStateFixture {};

// Each row restarts the engine, applies its condition and compares the resulting state and reason
// text with the table, so one loop covers both the mapping to text and the precedence between
// conditions.
TEST_F(DeviceStateAvailabilityTest, TheFirstMatchingRuleDecidesStateAndReason) {
  struct Row {
    const char* name;
    std::function<void(DeviceStateAvailabilityTest&)> setup;
    AvailabilityState state;
    const char* reason;
  };
  // The policy's message is expected back unchanged as the availability reason, so the text here
  // must match the one in the "update wins" row.
  const auto required = [](DeviceStateAvailabilityTest& t) {
    ProviderUpdatePolicy policy;
    policy.status = ProviderUpdateStatus::required;
    policy.message = "Update Tolvane to keep earning";
    t.run(t.engine->setUpdatePolicy(policy));
  };
  // Two rows test rank by setting several conditions at once. "update wins" has encryption off, a
  // manual pause and a required update together, and "pause wins over a dropped link" has two. The
  // other rows set at most one condition and check its state and wording.
  const std::vector<Row> rows = {
      {"update wins",
       [&](auto& t) {
         t.fileVault = FileVaultState::off;
         t.run(t.engine->setManualPaused(true));
         required(t);
       },
       AvailabilityState::updateRequired, "Update Tolvane to keep earning"},
      {"FileVault off", [](auto& t) { t.fileVault = FileVaultState::off; }, AvailabilityState::diskUnencrypted,
       "Disk encryption is off — put Tolvane's data on an encrypted (LUKS) disk to receive work"},
      {"FileVault unknown", [](auto& t) { t.fileVault = FileVaultState::unknown; },
       AvailabilityState::diskUnencrypted,
       "Couldn't verify disk encryption — resolve the disk-encryption check before receiving work"},
      {"storage", [](auto& t) { t.storageEligible = false; }, AvailabilityState::sensitiveStorageUnprotected,
       "Customer task storage must be on this computer's internal SSD"},
      {"pause wins over a dropped link",
       [](auto& t) {
         t.run(t.engine->setManualPaused(true));
         t.run(t.engine->heartbeatConnectionChanged(false, std::string("gone"), t.generation()));
       },
       AvailabilityState::pausedByUser, "Paused by you"},
      {"reconnecting with text",
       [](auto& t) { t.run(t.engine->heartbeatConnectionChanged(false, std::string("gone"), t.generation())); },
       AvailabilityState::sleepingOrUnreachable, "gone"},
      {"reconnecting without text",
       [](auto& t) { t.run(t.engine->heartbeatConnectionChanged(false, std::nullopt, t.generation())); },
       AvailabilityState::sleepingOrUnreachable, "Router connection is not ready"},
      {"on battery",
       [](auto& t) {
         t.runVerdict = RunConditionVerdict{false, AvailabilityState::onBattery, std::string("On battery power")};
       },
       AvailabilityState::onBattery, "On battery power"},
      {"refused without reason",
       [](auto& t) { t.runVerdict = RunConditionVerdict{false, AvailabilityState::outsideHours, std::nullopt}; },
       AvailabilityState::outsideHours, "Paused by routine settings"},
      {"running", [](auto& t) { ASSERT_TRUE(t.assign(makeAssignment("t1"))); }, AvailabilityState::running,
       "Running work"},
      {"ready", [](auto&) {}, AvailabilityState::ready, "Ready for work"},
  };
  std::int64_t revision = 1;
  for (const Row& row : rows) {
    // A new start per row keeps one row's pause, update policy or dropped link from deciding the
    // next. The revision rises with each start, from 1 for the first row to 11 for the last.
    restartHealthy(revision++);
    row.setup(*this);
    // Several setups only change a fixture field such as fileVault or runVerdict, which the engine
    // learns of when it evaluates again. Without this refresh those rows would still show the
    // state from the restart.
    run(engine->refreshAvailability());
    const auto s = status();
    EXPECT_EQ(s.availability.state, row.state) << row.name;
    EXPECT_EQ(s.availability.reason, row.reason) << row.name;
    // The reason sent over the link must equal the one in the local status.
    EXPECT_EQ(link()->availability->reason, row.reason) << row.name;
  }
  // These checks read the engine left by the last row, "ready", which changes nothing after its
  // restart. A row added behind it that alters the policy or the disk state would change what they
  // see.
  EXPECT_EQ(status().availability.workMode, "balanced");
  RoutineConfig idleOnly;
  idleOnly.idleOnlyMode = true;
  run(engine->setPolicy(idleOnly));
  EXPECT_EQ(status().availability.workMode, "idle_only");
  EXPECT_EQ(status().availability.fileVault, "on");
}

// keepAwake logs one entry per acquire or release, so its size counts transitions. The log goes
// from one entry after the start to two on battery, and stays at two to the end.
TEST_F(DeviceStateAvailabilityTest, KeepAwakeFollowsTheSnapshotWithOneReference) {
  startConnected();
  EXPECT_EQ(keepAwake, std::vector<std::string>{"acquire:Tolvane is available to earn"});
  run(engine->refreshAvailability());
  // The hanging runner keeps t1 in progress, so the size check below sees the running state and
  // not a task that has already finished.
  runners["cpu_bench"]->hang = true;
  ASSERT_TRUE(assign(makeAssignment("t1")));  // ready -> running: no change
  EXPECT_EQ(keepAwake.size(), 1u);
  onBattery = true;
  run(engine->refreshAvailability());
  EXPECT_EQ(keepAwake.back(), "release");
  // Still on battery, a second refresh must not release again. A third entry here would mean an
  // unbalanced release of the single reference.
  run(engine->refreshAvailability());
  EXPECT_EQ(keepAwake.size(), 2u);
  // Power returns, but no refresh runs before the new policy is set, since that could acquire
  // again and add an entry. The policy then has to keep the reference from being taken although
  // the device could earn.
  onBattery = false;
  RoutineConfig noKeepAwake;
  noKeepAwake.keepAwakeWhileEarning = false;
  run(engine->setPolicy(noKeepAwake));
  EXPECT_EQ(keepAwake.size(), 2u);
  EXPECT_FALSE(status().keepAwakeHeld);
}

class DeviceStateCapabilityTest : public DeviceStateFixture {};

TEST_F(DeviceStateCapabilityTest, OnlyRoutingFieldsRepublish) {
  startConnected();
  const std::size_t sent = link()->capabilities.size();
  // One shifted by 30 is 1 GiB, which shows up as freeDiskGB 1 once a capability is sent. Alone,
  // the change sends nothing.
  freeDiskBytes = 1ull << 30;
  run(engine->republishCapability());
  EXPECT_EQ(link()->capabilities.size(), sent);
  EXPECT_EQ(status().capability->freeDiskGB, 100);  // the stored profile keeps the old value

  // A changed set of resolvable models does affect routing, so this call sends a frame. That frame
  // also carries the free disk value held back above.
  resolvable = {"chat-model"};
  run(engine->republishCapability());
  ASSERT_EQ(link()->capabilities.size(), sent + 1);
  EXPECT_EQ(link()->capabilities.back().catalogModelIds, std::vector<std::string>{"chat-model"});
  EXPECT_EQ(link()->capabilities.back().freeDiskGB, 1);

  // loadedModels holds the cached ids that are also resolvable, so the second id is dropped.
  cached = {"chat-model", "not-resolvable"};
  run(engine->republishCapability());
  EXPECT_EQ(link()->capabilities.back().loadedModels, std::vector<std::string>{"chat-model"});
}

// Reads of the cached models are counted as the sign of a republish, which also works while the
// link is down after the disconnect.
TEST_F(DeviceStateCapabilityTest, DisabledModelsRepublishOnceADeviceIdIsKnown) {
  RoutineConfig config;
  config.disabledModelIDs = {"chat-model"};
  run(engine->setPolicy(config));
  EXPECT_EQ(cachedModelReads, 0) << "not before the first enrolment";
  startConnected();
  run(engine->disconnect(true, 2));  // the device id stays
  // Taken after the start and the disconnect, so reads made by those do not count.
  int before = cachedModelReads;
  config.disabledRuntimes = {"cpu_bench"};  // only runtimes: no republish
  run(engine->setPolicy(config));
  EXPECT_EQ(cachedModelReads, before);
  // The disabled runtime stays in the config, so the added model id is the only difference from
  // the policy set before it.
  config.disabledModelIDs.insert("other-model");
  run(engine->setPolicy(config));
  EXPECT_EQ(cachedModelReads, before + 1);
}

TEST_F(DeviceStateCapabilityTest, AFailureAfterALaneChangeRepublishesOnce) {
  startConnected();
  // The value changes while the task is executing, so the engine finds a different lane generation
  // when the failure arrives than it had before.
  runners["cpu_bench"]->duringExecute = [this](const exec::TaskContext&) { laneGeneration = 1; };
  runners["cpu_bench"]->outcomes.push_back(
      [](const TaskAssignment&) -> RunnerResult { throw RunnerError::executionFailed("lane disabled"); });
  int before = cachedModelReads;
  ASSERT_TRUE(assignAndAck(makeAssignment("t1")));
  EXPECT_EQ(cachedModelReads, before + 1);
  runners["cpu_bench"]->outcomes.push_back(
      [](const TaskAssignment&) -> RunnerResult { throw RunnerError::executionFailed("again"); });
  // The second task fails in the same way, but laneGeneration is already 1. A failure without a
  // new change must not republish.
  before = cachedModelReads;
  ASSERT_TRUE(assignAndAck(makeAssignment("t2")));
  EXPECT_EQ(cachedModelReads, before);
}

// Notices arrive at 0, 100, up to 900 ms, and the loop ends at 1000 ms. Advancing 4899 ms gives
// 5899, which is 4999 ms after the last notice, and one more completes the 5 seconds. A delay
// counted from the first notice would already have fired at 5000.
TEST_F(DeviceStateCapabilityTest, ABurstOfModelCacheChangesRepublishesOnceAfterTheLast) {
  startConnected();
  const int before = cachedModelReads;
  for (int i = 0; i < 10; ++i) {
    run(engine->modelCacheDidChange());
    advance(100ms);
  }
  advance(4899ms);
  EXPECT_EQ(cachedModelReads, before);
  advance(1ms);
  EXPECT_EQ(cachedModelReads, before + 1);
  // The extra time would expose timers left over from the nine earlier notices.
  advance(10s);
  EXPECT_EQ(cachedModelReads, before + 1);
}

// The engine hears the process's model-cache notice from its first start on.
TEST_F(DeviceStateCapabilityTest, AModelCacheNoticeRepublishesTheCachedModelsAfterTheDebounce) {
  ASSERT_FALSE(modelCacheObserver) << "nothing is observed before a start";
  startConnected();
  ASSERT_TRUE(modelCacheObserver);
  resolvable = {"chat-model"};
  cached = {"chat-model", "not-resolvable"};
  const std::size_t published = link()->capabilities.size();
  // The registered observer is called directly, not modelCacheDidChange, so the test covers the
  // path from registration through the delay to the sent frame.
  modelCacheObserver();
  advance(5s);
  ASSERT_EQ(link()->capabilities.size(), published + 1);
  EXPECT_EQ(link()->capabilities.back().loadedModels, std::vector<std::string>{"chat-model"});
}

TEST_F(DeviceStateCapabilityTest, TheServedCatalogueIsRefreshedHourlyAndAChangeRepublishes) {
  startConnected();
  EXPECT_EQ(catalogRefreshes, 1);
  // Set after the start, whose own refresh is the first one counted, so the hourly refresh is the
  // first to see the change. The five rejected rows must not hold back the republish.
  catalogResult.changed = true;
  catalogResult.rejectedRows = {"a", "b", "c", "d", "e"};
  resolvable = {"chat-model"};
  const std::size_t sent = link()->capabilities.size();
  // 3599 s plus 1 s makes the full hour of 3600 s, which pins the interval to the second.
  advance(3599s);
  EXPECT_EQ(catalogRefreshes, 1);
  advance(1s);
  EXPECT_EQ(catalogRefreshes, 2);
  EXPECT_EQ(link()->capabilities.size(), sent + 1);
}

TEST_F(DeviceStateCapabilityTest, TheExecutorKeyProofDecidesTheSealedWorkloads) {
  struct Row {
    const char* name;
    const char* state;
    bool available;
    std::vector<std::string> workloads;
    std::set<std::string> enabled;
  };
  // Workloads are enabled when the state is exactly "active", in lower case, and execution is
  // available. Duplicates collapse into one entry, while a single name outside the known set
  // empties the whole list, including the valid vision_ocr.
  const std::vector<Row> rows = {
      {"accepted", "active", true, {"vision_ocr", "vision_ocr"}, {"vision_ocr"}},
      {"available without workloads", "active", true, {}, {}},
      {"none, consistently", "active", false, {}, {}},
      {"not active", "Active", true, {"vision_ocr"}, {}},
      {"outside the marketplace set", "active", true, {"vision_ocr", "made_up"}, {}},
  };
  keyAvailable = true;
  std::int64_t revision = 1;
  for (const Row& row : rows) {
    // The answer must be in place before startConnected, because the proof is exchanged during the
    // start.
    proofAnswer = SealedExecutorKeyProofResponse{};
    proofAnswer.enrollmentState = row.state;
    proofAnswer.sealedExecutionAvailable = row.available;
    proofAnswer.sealedWorkloads = row.workloads;
    build();
    // Cleared for each row so that the size check below counts this row's proofs alone.
    links.clear();
    proofs.clear();
    startConnected(revision++);
    EXPECT_EQ(status().sealedEnabledWorkloads, row.enabled) << row.name;
    ASSERT_EQ(proofs.size(), 1u) << row.name;
    // None of the characters that set standard padded base64 apart from the unpadded URL form may
    // appear.
    EXPECT_EQ(proofs[0].find_first_of("=+/"), std::string::npos) << row.name;
  }
  // The proof is renewed every 12 hours.
  const int before = keyRegistrations;
  // 43,199 s plus 1 s is 12 hours. The engine is the one from the last row, whose answer enabled
  // nothing, so renewal does not depend on an accepted workload.
  advance(43'199s);
  EXPECT_EQ(keyRegistrations, before);
  advance(1s);
  EXPECT_EQ(keyRegistrations, before + 1);
}

}  // namespace device_state_upkeep_test
}  // namespace tolvane::testing
