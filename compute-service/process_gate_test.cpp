#include "compute-service/process_gate.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(ProcessGateStateTest, StartWindowGrantsOneClaimAtATime) {
  ProcessGateState gate(100.0);
  auto first = gate.claim(100.5);
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.claim(100.6)) << "a second exclusive claim while one is active";
  EXPECT_TRUE(gate.mayWait());
  EXPECT_FALSE(gate.release(*first, 101.0, true, false, 0).retire);
  auto second = gate.claim(101.1);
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
  const Case cases[] = {
      {"inside the window", 5.0, 6.0, true, false},
      {"released after the window", 5.0, 12.0, true, true},
      {"claim at 12 s", 12.0, 12.5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessGateState gate(0.0);
    auto token = gate.claim(c.claimAt);
    ASSERT_EQ(token.has_value(), c.granted);
    if (!token) continue;
    GateDecision decision = gate.release(*token, c.releaseAt, true, false, 0);
    EXPECT_EQ(decision.retire, c.retires);
    EXPECT_EQ(decision.status, 0);
  }
}

TEST(ProcessGateStateTest, ThirtySecondClaimRetiresInsideTheWindow) {
  ProcessGateState gate(0.0);
  for (int i = 1; i <= 32; ++i) {
    auto token = gate.claim(0.1);
    ASSERT_TRUE(token) << i;
    GateDecision decision = gate.release(*token, 0.1, true, false, 0);
    EXPECT_EQ(decision.retire, i == 32) << i;
  }
  EXPECT_FALSE(gate.claim(0.1));
}

TEST(ProcessGateStateTest, StartDeadlineEndsAnIdleProcessOnly) {
  ProcessGateState idle(0.0);
  GateDecision decision = idle.startDeadlineFired();
  EXPECT_TRUE(decision.retire);
  EXPECT_EQ(decision.status, 0);

  ProcessGateState busy(0.0);
  auto token = busy.claim(1.0);
  EXPECT_FALSE(busy.startDeadlineFired().retire);
  EXPECT_FALSE(busy.mayWait()) << "a waiter is refused at once after the deadline";
  EXPECT_TRUE(busy.release(*token, 12.5, true, false, 0).retire);
}

TEST(ProcessGateStateTest, FailuresRetireWithStatusOne) {
  struct Case {
    const char* name;
    bool cleanupSucceeded;
    std::uint64_t tokenOffset;
  };
  const Case cases[] = {{"failed cleanup", false, 0}, {"unknown token", true, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessGateState gate(0.0);
    auto token = gate.claim(1.0);
    GateDecision decision = gate.release(ClaimToken{token->value + c.tokenOffset}, 2.0, c.cleanupSucceeded, false, 0);
    EXPECT_TRUE(decision.retire);
    EXPECT_EQ(decision.status, 1);
    EXPECT_FALSE(gate.claim(2.0));
  }
}

TEST(ProcessGateStateTest, ResidencyGrantsUntilExpiryAndOnlyTheLatestIdleCheckCounts) {
  ProcessGateState gate(0.0);
  auto token = gate.claim(1.0);
  GateDecision kept = gate.release(*token, 2.0, true, true, 60.0);
  ASSERT_FALSE(kept.retire);
  ASSERT_TRUE(kept.residentGeneration);
  auto later = gate.claim(30.0);
  ASSERT_TRUE(later) << "resident processes take claims after the start window";
  GateDecision renewed = gate.release(*later, 31.0, true, true, 60.0);
  EXPECT_FALSE(gate.residentIdleCheck(*kept.residentGeneration, 63.0).retire) << "an older check does nothing";
  EXPECT_FALSE(gate.residentIdleCheck(*renewed.residentGeneration, 90.0).retire) << "not yet expired";
  EXPECT_FALSE(gate.claim(91.0)) << "expired residency";
  GateDecision expired = gate.residentIdleCheck(*renewed.residentGeneration, 92.0);
  EXPECT_TRUE(expired.retire);
  EXPECT_EQ(expired.status, 0);
  EXPECT_TRUE(expired.evictResidentModel);
}

TEST(ProcessGateStateTest, MemoryPressureDisablesResidencyForGood) {
  ProcessGateState gate(0.0);
  auto token = gate.claim(1.0);
  GateDecision pressure = gate.memoryPressure();
  EXPECT_FALSE(pressure.retire);
  EXPECT_TRUE(pressure.evictResidentModel);
  GateDecision released = gate.release(*token, 2.0, true, true, 60.0);
  EXPECT_FALSE(released.retire) << "still inside the start window";
  EXPECT_FALSE(released.residentGeneration);
  EXPECT_TRUE(released.evictResidentModel);

  ProcessGateState resident(0.0);
  auto kept = resident.claim(1.0);
  resident.release(*kept, 2.0, true, true, 60.0);
  GateDecision idlePressure = resident.memoryPressure();
  EXPECT_TRUE(idlePressure.retire);
  EXPECT_EQ(idlePressure.status, 0);
}

}  // namespace
}  // namespace tolvane
