/*
 * Checks how embedding and rerank requests split token counts into padded passes, and which counts
 * they refuse. Each table row pairs counts with the expected half-open index ranges, so one
 * range's end is the next one's begin. The numbers place both budgets at 8192 or just above: 32 x
 * 256 = 8192 fits, while 41 x 200 = 8200 does not.
 */
#include "app/Execution/embedding_contract.h"
#include "app/Execution/rerank_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace forward_pass_planner_test {

using contracts::testing::raisedCode;
using Counts = std::vector<std::int64_t>;
using Passes = std::vector<IndexRange>;

Counts repeat(std::size_t n, std::int64_t v) { return Counts(n, v); }
Counts join(Counts a, const Counts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PlanForwardPassesTest, EmbeddingWorkedExamples) {
  struct Case {
    Counts counts;
    Passes passes;
  };
  // With 256 rows of 40, 204 cost 8160 and 205 would cost 8200, hence the split at 204. Empty
  // input gives no pass, and a lone row of 9000 still gets one.
  const Case cases[] = {
      {repeat(40, 256), {{0, 32}, {32, 40}}},
      {repeat(256, 5), {{0, 256}}},
      {repeat(256, 40), {{0, 204}, {204, 256}}},
      {join(repeat(41, 200), {8}), {{0, 40}, {40, 42}}},
      {{}, {}},
      {{9000}, {{0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(XPCMLXEmbedRequest::forwardPasses(c.counts), c.passes);
}

TEST(PlanForwardPassesTest, RerankWorkedExamples) {
  struct Case {
    Counts counts;
    Passes passes;
  };
  // In the last case the 300 at index 27 would make 28 x 300 = 8400, so it opens a new pass, which
  // again holds 27 rows (8100).
  const Case cases[] = {
      {repeat(20, 1'024), {{0, 8}, {8, 16}, {16, 20}}},
      {repeat(100, 10), {{0, 100}}},
      {repeat(100, 100), {{0, 81}, {81, 100}}},
      {join({300}, repeat(99, 10)), {{0, 27}, {27, 100}}},
      {join(join(repeat(27, 10), {300}), repeat(72, 10)), {{0, 27}, {27, 54}, {54, 100}}},
  };
  for (const Case& c : cases) EXPECT_EQ(XPCMLXRerankRequest::forwardPasses(c.counts), c.passes);
}

// The whole request must fit one budget here: 100 x 81 = 8100 passes, 100 x 82 = 8200 raises code
// 3.
TEST(ValidateTokenCountsTest, EmbeddingAndRerankLimits) {
  auto embed = [](const Counts& c) { return raisedCode([&] { XPCMLXEmbedRequest::validateTokenCounts(c); }); };
  auto rerank = [](const Counts& c) { return raisedCode([&] { XPCMLXRerankRequest::validateTokenCounts(c); }); };
  EXPECT_EQ(embed(repeat(256, 32)), std::nullopt);
  EXPECT_EQ(embed(repeat(256, 33)), 3);
  EXPECT_EQ(embed(repeat(100, 5)), std::nullopt);
  EXPECT_EQ(embed({}), 3);
  EXPECT_EQ(embed(repeat(257, 1)), 3);
  EXPECT_EQ(embed({1, 0}), 3);
  EXPECT_EQ(embed({257}), 3);
  EXPECT_EQ(rerank(repeat(8, 1'024)), std::nullopt);
  EXPECT_EQ(rerank(repeat(9, 1'024)), 3);
  EXPECT_EQ(rerank(repeat(100, 81)), std::nullopt);
  EXPECT_EQ(rerank(repeat(100, 82)), 3);
  EXPECT_EQ(rerank({1'025}), 3);
  EXPECT_EQ(rerank({0}), 3);
  EXPECT_EQ(rerank(repeat(101, 1)), 3);
}

}  // namespace forward_pass_planner_test
}  // namespace tolvane
