/*
 * Checks the text form of batch groups, then the gate's bookkeeping as a plain value, with no
 * process or lock involved. The gate tests open a batch under one fixed model key and group, pass
 * tokens through admitProvisional, join and leave, and compare the public fields and whole Leave
 * values.
 */
#include "compute-service/chat_batch_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "app/chat_batch_policy.h"

namespace tolvane {
namespace chat_batch_gate_test {

using Leave = ComputeServiceBatchGate::Leave;

TEST(ChatBatchPolicyTest, IsValidGroupMatchesTheWholeText) {
  struct Case {
    std::string group;
    bool valid;
  };
  // Lengths 15, 16, 64 and 65 after the prefix pin both bounds. The bad-character cases have at
  // least 16 bytes there, so length alone would not refuse them.
  const Case cases[] = {
      {"public", true},
      {"c_" + std::string(15, 'a'), false},
      {"c_" + std::string(16, 'a'), true},
      {"c_" + std::string(64, 'Z'), true},
      {"c_" + std::string(65, 'a'), false},
      {"c_AZaz09_-AZaz09_-", true},
      {"c_" + std::string(15, 'a') + ".", false},
      {"c_" + std::string(15, 'a') + " ", false},
      {"c_" + std::string(15, 'a') + "\xC3\xA9", false},  // a non-ASCII letter
      {"c_" + std::string(16, 'a') + "\n", false},
      {"C_" + std::string(16, 'a'), false},
      {"x_" + std::string(16, 'a'), false},
      {" public", false},
      {"public ", false},
      {"Public", false},
      {"", false},
      {"c_", false},
      {std::string("c_") + std::string(15, 'a') + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(ChatBatchPolicy::isValidGroup(c.group), c.valid);
  }
}

class ComputeServiceBatchGateTest : public ::testing::Test {
 protected:
  // A join must repeat this model key and group exactly to succeed.
  void openWith(std::uint64_t row, int maxRows) { gate.open(row, "mlx_llm|m|d", "public", maxRows); }
  ComputeServiceBatchGate gate;
};

TEST_F(ComputeServiceBatchGateTest, OpenClampsTheRowLimit) {
  struct Case {
    int requested, limit;
  };
  // Each pass opens over the previous batch, so rowsMax must start again at 1.
  for (const Case c : {Case{-3, 1}, Case{0, 1}, Case{1, 1}, Case{5, 5}, Case{8, 8}, Case{9, 8}, Case{1000, 8}}) {
    SCOPED_TRACE(c.requested);
    openWith(1, c.requested);
    EXPECT_EQ(gate.batch->maxRows, c.limit);
    EXPECT_EQ(gate.batch->rows, std::set<std::uint64_t>{1});
    EXPECT_EQ(gate.batch->rowsMax, 1);
    EXPECT_FALSE(gate.batch->tainted);
  }
}

TEST_F(ComputeServiceBatchGateTest, AdmitProvisionalNeedsAnOpenBatchWithRoom) {
  EXPECT_FALSE(gate.admitProvisional(5)) << "no batch";
  openWith(1, 2);
  EXPECT_FALSE(gate.admitProvisional(1)) << "already a row";
  EXPECT_TRUE(gate.admitProvisional(2));
  EXPECT_TRUE(gate.isProvisional(2));
  EXPECT_FALSE(gate.admitProvisional(2)) << "already provisional";
  EXPECT_FALSE(gate.admitProvisional(3)) << "one row and one provisional fill a batch of 2";
  EXPECT_FALSE(gate.isProvisional(3));
}

TEST_F(ComputeServiceBatchGateTest, JoinTurnsAProvisionalTokenIntoAMatchingRow) {
  openWith(1, 3);
  ASSERT_TRUE(gate.admitProvisional(2));
  // These refusals come before the good join to show that a failed check leaves token 2 in place
  // for a later try.
  EXPECT_FALSE(gate.join(2, "mlx_llm|other|d", "public")) << "other model";
  EXPECT_FALSE(gate.join(2, "mlx_llm|m|d", "c_0123456789abcdef")) << "other group";
  EXPECT_FALSE(gate.join(7, "mlx_llm|m|d", "public")) << "not provisional";
  EXPECT_TRUE(gate.isProvisional(2)) << "a refused join stays provisional";
  EXPECT_TRUE(gate.join(2, "mlx_llm|m|d", "public"));
  EXPECT_FALSE(gate.isProvisional(2));
  EXPECT_EQ(gate.batch->rows, (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(gate.batch->rowsMax, 2);
}

TEST_F(ComputeServiceBatchGateTest, AFailedRowTaintsEveryLaterLeave) {
  openWith(1, 4);
  // Only open makes a row directly; tokens 2 and 3 must be provisional before they can join.
  for (std::uint64_t token : {2, 3}) {
    ASSERT_TRUE(gate.admitProvisional(token));
    ASSERT_TRUE(gate.join(token, "mlx_llm|m|d", "public"));
  }
  // Leave lists removed, batchClosed, tainted. Token 1 fails while two rows remain, so the batch
  // stays open, and its stored flag then shows in the leaves of 2 and 3, which did not fail.
  EXPECT_EQ(gate.leave(1, true), (Leave{true, false, true}));
  EXPECT_EQ(gate.leave(2, false), (Leave{true, false, true}));
  EXPECT_EQ(gate.leave(3, false), (Leave{true, true, true}));
  EXPECT_FALSE(gate.batch);
  // The taint went with the batch; closed here means only that none is open.
  EXPECT_EQ(gate.leave(3, false), (Leave{false, true, false})) << "no batch open";
}

TEST_F(ComputeServiceBatchGateTest, LastRowLeavingWhileATokenWaitsKeepsTheBatchOpen) {
  struct Case {
    const char* name;
    bool joins;  // the waiting token becomes a row and leaves, or is dropped
  };
  for (const Case c : {Case{"dropped", false}, Case{"joins and leaves", true}}) {
    SCOPED_TRACE(c.name);
    openWith(1, 2);
    ASSERT_TRUE(gate.admitProvisional(2));
    // No rows remain, yet the batch is not closed, because token 2 still holds its place.
    EXPECT_EQ(gate.leave(1, false), (Leave{true, false, false}));
    ASSERT_TRUE(gate.batch);
    if (c.joins) {
      ASSERT_TRUE(gate.join(2, "mlx_llm|m|d", "public"));
      EXPECT_EQ(gate.leave(2, false), (Leave{true, true, false}));
    } else {
      gate.dropProvisional(2);
    }
    // Both cases share one gate, so the second relies on the first ending with no batch and no
    // provisional token.
    EXPECT_FALSE(gate.batch);
    EXPECT_TRUE(gate.provisional.empty());
  }
}

TEST_F(ComputeServiceBatchGateTest, LeavingWithATokenThatIsNotARowChangesNothing) {
  openWith(1, 3);
  ASSERT_TRUE(gate.admitProvisional(2));
  // The defaulted comparison covers both sets, the taint flag and rowsMax, so a failed leave by a
  // token that is not a row must alter none of them.
  const ComputeServiceBatchGate before = gate;
  EXPECT_EQ(gate.leave(2, true), (Leave{false, false, false})) << "provisional, not a row";
  EXPECT_EQ(gate.leave(9, true), (Leave{false, false, false})) << "unknown";
  EXPECT_EQ(gate, before);
}

}  // namespace chat_batch_gate_test
}  // namespace tolvane
