/*
 * Checks the memory arithmetic of model profiles and the admission decisions built on it. Required
 * bytes are the larger of a floor in GiB and the sum of weights, runtime overhead, a 2 GiB reserve
 * and KV cache. The admission tests set a pretend machine memory to exactly the needed figure,
 * then one byte less, to fix the boundary. They edit the fixture's table and memory between
 * checks, so they depend on the admission object seeing those edits. The context cases run the sum
 * backwards, from memory to tokens.
 */
#include "compute-service/LanguageModel/model_resource_profile.h"

#include <gtest/gtest.h>

namespace tolvane::lm {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

ModelResourceProfile smallModel() {
  ModelResourceProfile p;
  p.revision = "r1";
  p.minimumMemoryGB = 8;
  p.weightsBytes = 2'158'100'796;
  p.kvBytesPerToken = 262'144;
  return p;
}

TEST(ModelResourceProfileTest, RequiredMemoryTable) {
  const ModelResourceProfile p = smallModel();
  EXPECT_EQ(p.runtimeOverheadBytes(), 2 * kGiB);
  struct Case {
    std::int64_t tokens;
    std::int64_t required;
  };
  // A negative count must behave like zero, and INT64_MAX must saturate instead of wrapping to a
  // small or negative requirement that would be admitted.
  const Case cases[] = {
      {4096, 8'589'934'592},  // sum 7,593,918,780 is below the 8 GiB floor
      {8192, 8'667'660'604},  // KV 2,214,592,512 lifts the sum above the floor
      {0, 8'589'934'592},     // no KV term; the rest 6,453,068,092 is below the floor
      {-5, 8'589'934'592},
      {INT64_MAX, ModelResourceProfile::kSaturated},
  };
  for (const Case& c : cases) EXPECT_EQ(p.requiredMemoryBytes(c.tokens), c.required) << c.tokens;
}

TEST(ModelResourceProfileTest, KvBlocksRoundUpWithOneExtraBlock) {
  ModelResourceProfile p;
  p.kvBytesPerToken = 1;
  // The expected values follow (t / 256 + 1) * 256 with integer division: 255 gives 256, but 256
  // already gives 512, so an exact multiple still gains a block.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 256}, {255, 256}, {256, 512}, {4096, 4352}};
  for (const auto& [t, blocks] : cases) EXPECT_EQ(p.kvBytes(t), blocks) << t;
  // Even one token is charged as 256, and 256 times this figure exceeds INT64_MAX.
  p.kvBytesPerToken = INT64_MAX / 100;
  EXPECT_EQ(p.kvBytes(1), ModelResourceProfile::kSaturated);
}

TEST(ModelResourceProfileTest, OverheadFloorAndTenth) {
  ModelResourceProfile visionModel;
  visionModel.vision = true;
  visionModel.weightsBytes = 10'000'000'000;
  // A tenth of these weights is only 1,000,000,000 bytes, so the vision floor of 4 GiB decides.
  EXPECT_EQ(visionModel.runtimeOverheadBytes(), 4 * kGiB);
  ModelResourceProfile large;
  large.weightsBytes = 50'000'000'000;
  // Here the tenth exceeds the 2 GiB floor of a model without vision and is used instead.
  EXPECT_EQ(large.runtimeOverheadBytes(), 5'000'000'000);
}

struct AdmissionFixture : ::testing::Test {
  ModelResourceProfileTable table{{"m", smallModel()}};
  std::int64_t memory = 64 * kGiB;
  // Declared after table and memory because members are initialised in declaration order. The
  // lambda reads memory when called, so a test can change it after construction.
  MemoryAdmission admission{table, [this] { return memory; }};

  std::string generationError(std::int64_t in, std::int64_t out, const std::string& id = "m") {
    try {
      admission.checkGeneration(id, in, out);
      return "";
    } catch (const AdmissionError& e) {
      return e.what();
    }
  }
  std::string batchError(const std::vector<std::int64_t>& rows, const std::string& id = "m") {
    try {
      admission.checkBatchGeneration(id, rows);
      return "";
    } catch (const AdmissionError& e) {
      return e.what();
    }
  }
};

using ModelResourceProfileAdmissionTest = AdmissionFixture;

TEST_F(ModelResourceProfileAdmissionTest, GenerationChecks) {
  EXPECT_EQ(generationError(100, 100), "");
  // Zero tokens are refused as such: the 8 GiB requirement for them would fit in the 64 GiB set
  // here.
  EXPECT_EQ(generationError(0, 0), kBudgetMessage);
  // With both an unknown model and a bad token count, the missing profile is what gets reported.
  EXPECT_EQ(generationError(0, 0, "other"), kNoProfileMessage);
  // The sum of input and output does not fit in 64 bits, which must lead to a refusal.
  EXPECT_EQ(generationError(INT64_MAX, 1), kBudgetMessage);
  // Exactly the required bytes is enough; one byte less is not.
  memory = 8'667'660'604;
  EXPECT_EQ(generationError(4096, 4096), "");
  memory -= 1;
  EXPECT_EQ(generationError(4096, 4096), kBudgetMessage);
}

TEST_F(ModelResourceProfileAdmissionTest, BatchCountsSharedWeightsOnceAndEachRowOnItsOwn) {
  // weights + overhead + reserve = 6,453,068,092; rows [256, 256] add 2 x 512 tokens of KV.
  const std::int64_t base = 6'453'068'092;
  // Removes the 8 GiB floor, which would otherwise hide the exact sums tested below.
  table["m"].minimumMemoryGB = 0;
  memory = base + 2 * 512 * 262'144;
  EXPECT_EQ(batchError({256, 256}), "");
  memory -= 1;
  EXPECT_EQ(batchError({256, 256}), kBesideRunningChatsMessage);
  // A single 512-token generation would count 768 tokens instead.
  EXPECT_EQ(table["m"].requiredMemoryBytes(512), base + 768 * 262'144);
  // Rows are rounded up one by one: three rows of 1 token take 3 x 256 = 768 tokens, not 256 for
  // their total of 3.
  memory = base + 3 * 256 * 262'144;
  EXPECT_EQ(batchError({1, 1, 1}), "");
}

TEST_F(ModelResourceProfileAdmissionTest, BatchRefusals) {
  // A batch without rows, or with a row of zero tokens, is refused although memory is plentiful.
  EXPECT_EQ(batchError({}), kBesideRunningChatsMessage);
  EXPECT_EQ(batchError({100, 0}), kBesideRunningChatsMessage);
  EXPECT_EQ(batchError({100}, "other"), kNoProfileMessage);
  // The sum for one row of 1 token is 6,453,068,092 + 256 x 262,144 = 6,520,176,956, well below
  // this memory.
  memory = 8 * kGiB - 1;  // below the floor although the sum fits
  EXPECT_EQ(batchError({1}), kBesideRunningChatsMessage);
  // Nearly the largest possible memory, so a refusal can only come from the overflowing KV term.
  memory = INT64_MAX - 1;
  table["m"].kvBytesPerToken = INT64_MAX / 100;  // one block overflows
  EXPECT_EQ(batchError({1}), kBesideRunningChatsMessage);
}

// The engine's own figures replace the table's weights and per-token bytes;
// the table's floor still holds.
TEST_F(ModelResourceProfileAdmissionTest, EngineFiguresReplaceTheTablesMeasurements) {
  const EngineMemoryFigures engine{1'000'000'000, 1'000'000};
  // 1e9 weights + 2 GiB overhead + 2 GiB reserve, 4,352 tokens of KV for 4,096.
  const std::int64_t needed = 1'000'000'000 + 4 * kGiB + std::int64_t{4'352} * 1'000'000;
  table["m"].minimumMemoryGB = 0;
  memory = needed;
  EXPECT_NO_THROW(admission.checkGeneration("m", 4000, 96, &engine));
  memory = needed - 1;
  EXPECT_THROW(admission.checkGeneration("m", 4000, 96, &engine), AdmissionError);
  // From the table, the same 4,096 tokens need 7,593,918,780 bytes, against 9,646,967,296 from the
  // engine's figures.
  EXPECT_NO_THROW(admission.checkGeneration("m", 4000, 96)) << "the table's figures are smaller";
  memory = 1'000'000'000 + 4 * kGiB + 2 * 512 * 1'000'000;
  EXPECT_NO_THROW(admission.checkBatchGeneration("m", {256, 256}, &engine));
  // The extra row of 1 token adds a whole block, 256 x 1,000,000 bytes, to a budget that was
  // already used up.
  EXPECT_THROW(admission.checkBatchGeneration("m", {256, 256, 1}, &engine), AdmissionError);
  table["m"].minimumMemoryGB = 64;
  memory = 64 * kGiB - 1;
  EXPECT_THROW(admission.checkGeneration("m", 1, 1, &engine), AdmissionError);
}

TEST(ModelResourceProfileContextTest, TheContextIsWhatMemoryLeavesInWholeTokens) {
  struct Case {
    std::string name;
    std::int64_t memory;
    EngineMemoryFigures figures;
    bool vision;
    std::int64_t tokens;
  };
  // The 4 GiB in these cases is 2 GiB of overhead plus the 2 GiB reserve. What remains after the
  // weights is divided by the bytes per token and rounded down: 511,999 / 512 gives 999. A
  // negative remainder gives 0, and zero bytes per token gives the saturated value instead of a
  // division by zero.
  const std::vector<Case> cases = {
      {"exactly 1,000 tokens", 4 * kGiB + 1'000 + 1'000 * 512, {1'000, 512}, false, 1'000},
      {"a byte short of 1,000", 4 * kGiB + 1'000 + 1'000 * 512 - 1, {1'000, 512}, false, 999},
      {"vision needs 2 GiB more", 6 * kGiB + 1'000 * 512, {0, 512}, true, 1'000},
      {"a tenth of large weights", 50'000'000'000 + 5'000'000'000 + 2 * kGiB + 512, {50'000'000'000, 512}, false, 1},
      {"nothing left", 4 * kGiB, {0, 512}, false, 0},
      {"less than nothing", kGiB, {0, 512}, false, 0},
      {"no KV at all", 5 * kGiB, {0, 0}, false, ModelResourceProfile::kSaturated},
  };
  for (const Case& c : cases) EXPECT_EQ(contextTokensWithin(c.memory, c.figures, c.vision), c.tokens) << c.name;
}

TEST(ModelResourceProfileMemoryTest, ReadsPhysicalMemory) { EXPECT_GT(physicalMemoryBytes(), 0); }

}  // namespace
}  // namespace tolvane::lm
