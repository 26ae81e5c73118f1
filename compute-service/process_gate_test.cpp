/*
 * Drives ProcessGateState through claims, batches and exits with invented times, so nothing sleeps
 * and no thread is needed. The tests make the calls an owner would make, in order, and check
 * mainly the returned decisions: retire, status, eviction and residency generation. Table tests
 * build a fresh gate for each case, because retirement and completed claims cannot be undone. The
 * batch fixture supplies a gate and the token of its first row.
 */
#include "compute-service/process_gate.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace process_gate_test {

// The gate's times and idle times, in seconds from an arbitrary origin.
exec::MonotonicTime at(double seconds) {
  // The cast brings fractional seconds such as 100.5 to the clock's own duration type.
  return exec::MonotonicTime{} + std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(seconds));
}
exec::Duration idleFor(double seconds) {
  return std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(seconds));
}

TEST(ProcessGateStateTest, StartWindowGrantsOneClaimAtATime) {
  // Starting at 100 s shows that the window is measured from process start: the claim at 101.1 s
  // is only 1.1 s into it.
  ProcessGateState gate(at(100.0));
  auto first = gate.claim(at(100.5));
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.claim(at(100.6))) << "a second exclusive claim while one is active";
  EXPECT_TRUE(gate.mayWait());
  EXPECT_FALSE(gate.release(*first, at(101.0), true, false, idleFor(0)).retire);
  auto second = gate.claim(at(101.1));
  ASSERT_TRUE(second);
  EXPECT_NE(second->value, first->value) << "tokens are never reused";
}

TEST(ProcessGateStateTest, ClaimAndReleaseAtTheWindowEdges) {
  struct Case {
    const char* name;
    double claimAt;
    double releaseAt;
    bool granted;
    bool retires;
  };
  // The window is half open. A claim made at 5 s is honoured, but its release at 12 s finds 12 - 0
  // >= 12 and retires with status 0; a claim at 12 s is refused outright.
  const Case cases[] = {
      {"inside the window", 5.0, 6.0, true, false},
      {"released after the window", 5.0, 12.0, true, true},
      {"claim at 12 s", 12.0, 12.5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessGateState gate(at(0.0));
    auto token = gate.claim(at(c.claimAt));
    ASSERT_EQ(token.has_value(), c.granted);
    if (!token) continue;
    GateDecision decision = gate.release(*token, at(c.releaseAt), true, false, idleFor(0));
    EXPECT_EQ(decision.retire, c.retires);
    EXPECT_EQ(decision.status, 0);
  }
}

TEST(ProcessGateStateTest, ThirtySecondClaimRetiresInsideTheWindow) {
  ProcessGateState gate(at(0.0));
  // Time stands still at 0.1 s, so only the count of completed claims can end the window.
  for (int i = 1; i <= 32; ++i) {
    auto token = gate.claim(at(0.1));
    ASSERT_TRUE(token) << i;
    GateDecision decision = gate.release(*token, at(0.1), true, false, idleFor(0));
    EXPECT_EQ(decision.retire, i == 32) << i;
  }
  EXPECT_FALSE(gate.claim(at(0.1)));
}

TEST(ProcessGateStateTest, StartDeadlineEndsAnIdleProcessOnly) {
  ProcessGateState idle(at(0.0));
  GateDecision decision = idle.startDeadlineFired();
  EXPECT_TRUE(decision.retire);
  EXPECT_EQ(decision.status, 0);

  // With a claim active the deadline is only recorded. No residency or batch could admit a waiter
  // afterwards, so mayWait() turns false although the claim still runs.
  ProcessGateState busy(at(0.0));
  auto token = busy.claim(at(1.0));
  EXPECT_FALSE(busy.startDeadlineFired().retire);
  EXPECT_FALSE(busy.mayWait()) << "a waiter is refused at once after the deadline";
  EXPECT_TRUE(busy.release(*token, at(12.5), true, false, idleFor(0)).retire);
}

TEST(ProcessGateStateTest, FailuresRetireWithStatusOne) {
  struct Case {
    const char* name;
    bool cleanupSucceeded;
    std::uint64_t tokenOffset;
  };
  // The first token is 1, so an offset of 7 names token 8, which was not granted. That row reports
  // a successful cleanup, which leaves the token as the only reason for status 1.
  const Case cases[] = {{"failed cleanup", false, 0}, {"unknown token", true, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessGateState gate(at(0.0));
    auto token = gate.claim(at(1.0));
    GateDecision decision =
        gate.release(ClaimToken{token->value + c.tokenOffset}, at(2.0), c.cleanupSucceeded, false, idleFor(0));
    EXPECT_TRUE(decision.retire);
    EXPECT_EQ(decision.status, 1);
    EXPECT_FALSE(gate.claim(at(2.0)));
  }
}

TEST(ProcessGateStateTest, ResidencyGrantsUntilExpiryAndOnlyTheLatestIdleCheckCounts) {
  ProcessGateState gate(at(0.0));
  auto token = gate.claim(at(1.0));
  // Released at 2 s with 60 s idle, the model stays until 62 s. The second release at 31 s moves
  // that to 91 s under a new generation, so the old check at 63 s does nothing, the new one at 90
  // s is too early, and at 91 s claims are already refused.
  GateDecision kept = gate.release(*token, at(2.0), true, true, idleFor(60.0));
  ASSERT_FALSE(kept.retire);
  ASSERT_TRUE(kept.residentGeneration);
  auto later = gate.claim(at(30.0));
  ASSERT_TRUE(later) << "resident processes take claims after the start window";
  GateDecision renewed = gate.release(*later, at(31.0), true, true, idleFor(60.0));
  EXPECT_FALSE(gate.residentIdleCheck(*kept.residentGeneration, at(63.0)).retire) << "an older check does nothing";
  EXPECT_FALSE(gate.residentIdleCheck(*renewed.residentGeneration, at(90.0)).retire) << "not yet expired";
  EXPECT_FALSE(gate.claim(at(91.0))) << "expired residency";
  GateDecision expired = gate.residentIdleCheck(*renewed.residentGeneration, at(92.0));
  EXPECT_TRUE(expired.retire);
  EXPECT_EQ(expired.status, 0);
  EXPECT_TRUE(expired.evictResidentModel);
}

TEST(ProcessGateStateTest, MemoryPressureDisablesResidencyForGood) {
  ProcessGateState gate(at(0.0));
  auto token = gate.claim(at(1.0));
  GateDecision pressure = gate.memoryPressure();
  EXPECT_FALSE(pressure.retire);
  EXPECT_TRUE(pressure.evictResidentModel);
  // The caller asks to keep the model, but residency is off. The release therefore follows the
  // start window rules, stays alive at 2 s, and asks for eviction instead.
  GateDecision released = gate.release(*token, at(2.0), true, true, idleFor(60.0));
  EXPECT_FALSE(released.retire) << "still inside the start window";
  EXPECT_FALSE(released.residentGeneration);
  EXPECT_TRUE(released.evictResidentModel);

  ProcessGateState resident(at(0.0));
  auto kept = resident.claim(at(1.0));
  resident.release(*kept, at(2.0), true, true, idleFor(60.0));
  // Here nothing is active and a model is resident, so pressure ends the process at once, even
  // though only a few seconds of the start window have passed.
  GateDecision idlePressure = resident.memoryPressure();
  EXPECT_TRUE(idlePressure.retire);
  EXPECT_EQ(idlePressure.status, 0);
}


using Bind = ComputeServiceBatchGate::Bind;

// A process whose first exclusive claim has opened a chat batch.
class ProcessGateStateBatchTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "mlx_llm|m|d";
  // Needs a fresh gate and a time inside the start window, since the claim is dereferenced
  // unchecked. A failing ASSERT here leaves only this helper, not the calling test.
  void openBatch(int maxRows, double now = 1.0) {
    row = *gate.claim(at(now));
    ASSERT_EQ(gate.bindChatRow(row, kKey, "public", maxRows), Bind::created);
  }
  ProcessGateState gate{at(0.0)};
  ClaimToken row;
};

TEST_F(ProcessGateStateBatchTest, RowLimitIsClamped) {
  struct Case {
    int requested, limit;
  };
  // Requests are brought into the range 1 to 8: -1 and 0 become 1, 9 becomes 8, and values between
  // pass unchanged.
  for (const Case c : {Case{-1, 1}, Case{0, 1}, Case{3, 3}, Case{8, 8}, Case{9, 8}}) {
    SCOPED_TRACE(c.requested);
    ProcessGateState fresh(at(0.0));
    auto token = fresh.claim(at(1.0));
    ASSERT_EQ(fresh.bindChatRow(*token, kKey, "public", c.requested), Bind::created);
    EXPECT_EQ(fresh.batchGate().batch->maxRows, c.limit);
  }
}

TEST_F(ProcessGateStateBatchTest, OpenBatchAdmitsProvisionalClaimsUpToItsLimit) {
  openBatch(3);
  auto second = gate.claim(at(2.0));
  auto third = gate.claim(at(2.0));
  ASSERT_TRUE(second && third);
  EXPECT_TRUE(gate.isProvisional(*second));
  EXPECT_TRUE(gate.isProvisional(*third));
  EXPECT_FALSE(gate.isProvisional(row));
  EXPECT_FALSE(gate.claim(at(2.0))) << "one row and two provisional claims fill 3";
  EXPECT_TRUE(gate.mayWait()) << "a row leaving makes room";
  // Joining turns a held place into a row. rowsMax then reads 2, not 3, because the third claim is
  // still provisional.
  EXPECT_EQ(gate.bindChatRow(*second, kKey, "public", 3), Bind::joined);
  EXPECT_EQ(gate.batchGate().batch->rowsMax, 2);
}

TEST_F(ProcessGateStateBatchTest, ARowThatDoesNotFitIsRefusedAndStaysProvisional) {
  struct Case {
    const char* name;
    int maxRows;
    std::string key;
    std::string group;
  };
  // The last two cases are turned away by bindChatRow() itself, before the open batch is asked;
  // the first two reach join() and fail to match the batch.
  const Case cases[] = {
      {"other model key", 3, "mlx_llm|other|d", "public"},
      {"other group", 3, kKey, "c_0123456789abcdef"},
      {"invalid group", 3, kKey, "c_short"},
      {"empty key", 3, "", "public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessGateState fresh(at(0.0));
    auto first = fresh.claim(at(1.0));
    ASSERT_EQ(fresh.bindChatRow(*first, kKey, "public", c.maxRows), Bind::created);
    auto waiting = fresh.claim(at(1.0));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(fresh.bindChatRow(*waiting, c.key, c.group, c.maxRows), Bind::refused);
    EXPECT_TRUE(fresh.isProvisional(*waiting));
    // This is what ends the refused claim: until then its token stays active and keeps a place in
    // the batch.
    EXPECT_TRUE(fresh.refuseProvisional(*waiting));
    EXPECT_FALSE(fresh.isProvisional(*waiting));
    EXPECT_TRUE(fresh.batchGate().batch) << "the first row still runs";
    EXPECT_EQ(fresh.completedClaims(), 0) << "a refused provisional claim is not counted";
  }
}

TEST_F(ProcessGateStateBatchTest, ABatchIsFullAtItsLimit) {
  openBatch(2);
  auto second = gate.claim(at(2.0));
  ASSERT_TRUE(second);
  ASSERT_EQ(gate.bindChatRow(*second, kKey, "public", 2), Bind::joined);
  EXPECT_FALSE(gate.claim(at(2.0))) << "two rows fill 2";
}

TEST_F(ProcessGateStateBatchTest, BindIsRefusedForInactiveTokensAndProvisionalOnesWithoutBatch) {
  openBatch(2);
  // The first call fails on the token, which was not granted. The second passes that test, as the
  // row is active, and is refused by join().
  EXPECT_EQ(gate.bindChatRow(ClaimToken{row.value + 50}, kKey, "public", 2), Bind::refused) << "not active";
  EXPECT_EQ(gate.bindChatRow(row, kKey, "public", 2), Bind::refused) << "already a row";
  EXPECT_FALSE(gate.refuseProvisional(row)) << "a row is not provisional";
}

TEST_F(ProcessGateStateBatchTest, ReleasingATokenWhileABatchIsOpenRetiresWithStatusOne) {
  openBatch(2);
  // A row has to leave through leaveChatRow(). release() is for exclusive claims and treats an
  // open batch as an error, even with the right token and a clean cleanup.
  GateDecision decision = gate.release(row, at(2.0), true, false, idleFor(0));
  EXPECT_TRUE(decision.retire);
  EXPECT_EQ(decision.status, 1);
}

TEST_F(ProcessGateStateBatchTest, LastRowOutKeepsTheModelResident) {
  openBatch(2);
  // Comparing with false checks two things: the optional holds a value, so the row left properly,
  // and that value says the batch is untainted.
  EXPECT_EQ(gate.leaveChatRow(row, true, false), false);
  EXPECT_EQ(gate.completedClaims(), 1);
  EXPECT_FALSE(gate.batchGate().batch);
  auto keep = gate.beginBatchIdleFinish(true, false, idleFor(60.0));
  ASSERT_EQ(keep, true);
  EXPECT_FALSE(gate.claim(at(3.0))) << "claims wait while the batch is cleaned";
  EXPECT_TRUE(gate.mayWait());
  // Idle time runs from the end of cleanup, not from the row's leave: 20 + 60 = 80 s. The start
  // window closed at 12 s, so only residency can grant the claim at 30 s.
  GateDecision decision = gate.completeBatchIdleFinish(at(20.0), *keep, true, true, idleFor(60.0));
  EXPECT_FALSE(decision.retire);
  EXPECT_FALSE(decision.evictResidentModel);
  ASSERT_TRUE(decision.residentGeneration);
  EXPECT_EQ(gate.residentUntil(), at(80.0));
  EXPECT_TRUE(gate.claim(at(30.0))) << "resident after the start window";
}

TEST_F(ProcessGateStateBatchTest, BatchEndWithoutResidencyFollowsTheReleaseRules) {
  struct Case {
    const char* name;
    bool rowFailed;
    bool keepModel;
    double idleSeconds;
    bool storeHoldsModel;
    bool cleanupSucceeded;
    double finishedAt;
    bool retire;
    int status;
  };
  // In none of these rows does the model stay, so eviction is expected throughout. Whether the
  // process retires depends on the finish time against the 12 s window, except that a failed
  // cleanup retires with status 1 even at 5 s. With a lost model, begin still answers true and
  // complete overrules it.
  const Case cases[] = {
      {"tainted, inside the window", true, true, 60, true, true, 5.0, false, 0},
      {"tainted, after the window", true, true, 60, true, true, 20.0, true, 0},
      {"not kept, after the window", false, false, 60, true, true, 20.0, true, 0},
      {"zero idle time", false, true, 0, true, true, 20.0, true, 0},
      {"store lost the model", false, true, 60, false, true, 20.0, true, 0},
      {"cleanup failed", false, true, 60, true, false, 5.0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessGateState fresh(at(0.0));
    auto token = fresh.claim(at(1.0));
    ASSERT_EQ(fresh.bindChatRow(*token, kKey, "public", 2), Bind::created);
    auto tainted = fresh.leaveChatRow(*token, true, c.rowFailed);
    ASSERT_EQ(tainted, c.rowFailed);
    auto keep = fresh.beginBatchIdleFinish(c.keepModel, *tainted, idleFor(c.idleSeconds));
    ASSERT_TRUE(keep);
    GateDecision decision =
        fresh.completeBatchIdleFinish(at(c.finishedAt), *keep, c.cleanupSucceeded, c.storeHoldsModel,
                                      idleFor(c.idleSeconds));
    EXPECT_EQ(decision.retire, c.retire);
    if (c.retire) {
      EXPECT_EQ(decision.status, c.status);
    }
    EXPECT_TRUE(decision.evictResidentModel);
    EXPECT_FALSE(decision.residentGeneration);
  }
}

TEST_F(ProcessGateStateBatchTest, FinishWaitsForTheLastActiveClaim) {
  openBatch(3);
  auto second = gate.claim(at(2.0));
  ASSERT_EQ(gate.bindChatRow(*second, kKey, "public", 3), Bind::joined);
  auto third = gate.claim(at(2.0));
  // ASSERT_TRUE on the optional only checks that the row left properly. The value itself is true
  // here, because this row failed and tainted the batch.
  ASSERT_TRUE(gate.leaveChatRow(row, true, true));
  EXPECT_FALSE(gate.beginBatchIdleFinish(true, true, idleFor(60))) << "a row still runs";
  // This row succeeded, yet the answer is true: taint belongs to the batch, not to the row.
  EXPECT_EQ(gate.leaveChatRow(*second, true, false), true) << "an earlier failure taints later leaves";
  EXPECT_TRUE(gate.batchGate().batch) << "a provisional claim still waits";
  EXPECT_FALSE(gate.beginBatchIdleFinish(true, true, idleFor(60)));
  // With both rows gone, the provisional claim was all that held the batch open, so refusing it
  // closes the batch and lets the finish begin.
  ASSERT_TRUE(gate.refuseProvisional(*third));
  EXPECT_FALSE(gate.batchGate().batch);
  EXPECT_TRUE(gate.beginBatchIdleFinish(true, false, ProcessGateState::kRefusedBatchIdle));
  // The two rows count as completed; the refused claim does not.
  EXPECT_EQ(gate.completedClaims(), 2);
}

TEST_F(ProcessGateStateBatchTest, IrregularLeavesAndRefusalsRetire) {
  struct Case {
    const char* name;
    bool cleanupSucceeded;
    bool leaveProvisional;
  };
  for (const Case c : {Case{"failed cleanup", false, false}, Case{"not a row", true, true}}) {
    SCOPED_TRACE(c.name);
    ProcessGateState fresh(at(0.0));
    auto first = fresh.claim(at(1.0));
    ASSERT_EQ(fresh.bindChatRow(*first, kKey, "public", 2), Bind::created);
    auto provisional = fresh.claim(at(1.0));
    // EXPECT_FALSE passes only for an empty optional, since one holding false still converts to
    // true. The provisional token is active and gets past the first test, but leaves no row behind
    // to remove, so the gate retires.
    EXPECT_FALSE(fresh.leaveChatRow(c.leaveProvisional ? *provisional : *first, c.cleanupSucceeded, false));
    EXPECT_TRUE(fresh.retiring());
    EXPECT_FALSE(fresh.claim(at(1.0)));
  }
  ProcessGateState exclusive(at(0.0));
  auto token = exclusive.claim(at(1.0));
  // The refusal returns false without changing the gate, so the same token can be used for the
  // next check.
  EXPECT_FALSE(exclusive.refuseProvisional(*token)) << "an exclusive claim is not provisional";
  EXPECT_FALSE(exclusive.leaveChatRow(*token, true, false)) << "no batch";
}

TEST_F(ProcessGateStateBatchTest, MemoryPressureStopsAdmissionIntoTheBatch) {
  openBatch(4);
  gate.memoryPressure();
  // One row in a batch of 4 leaves room, so the refusal comes from disabled residency alone.
  EXPECT_FALSE(gate.claim(at(2.0)));
  ASSERT_EQ(gate.leaveChatRow(row, true, false), false);
  // The finish does begin; false is its answer that the model may not be kept.
  EXPECT_EQ(gate.beginBatchIdleFinish(true, false, idleFor(60)), false) << "residency is disabled";
}

}  // namespace process_gate_test
}  // namespace tolvane
