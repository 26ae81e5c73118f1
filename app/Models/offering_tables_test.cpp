/*
 * Pins the sizes of the generated offering tables and checks the model catalogue against them, so
 * a table that gains or loses a model fails here until the expected counts change with it.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"

namespace tolvane {
namespace offering_tables_test {

TEST(GeneratedOfferingPolicyTest, OffersTenWorkloadsAndThirtyThreeModels) {
  EXPECT_EQ(GeneratedOfferingPolicy::offeredWorkloadIDs().size(), 10u);
  EXPECT_EQ(GeneratedOfferingPolicy::offeredModelIDs().size(), 33u);
  EXPECT_TRUE(GeneratedOfferingPolicy::reviewedAuxiliaryRuntimeIDs().empty());
  EXPECT_FALSE(GeneratedOfferingPolicy::offeredModelIDs().contains("qwen2-vl-2b"));
  EXPECT_EQ(GeneratedOfferingPolicy::offeredModelIDsByWorkloadID().at("mlx_llm").size(), 18u);
  EXPECT_EQ(GeneratedOfferingPolicy::offeredModelIDsByWorkloadID().at("mlx_vlm").size(), 8u);
}

TEST(MLXModelCatalogTest, HoldsEveryOfferedCatalogueModelOnceWithAPinnedRevision) {
  std::set<std::string> ids;
  int offered = 0;
  for (const MLXCatalogEntry& e : MLXModelCatalog::entries()) {
    EXPECT_TRUE(ids.insert(e.id).second) << e.id;
    // A full Git commit hash is 40 lowercase hex digits, so a branch name or a shortened hash
    // fails here.
    EXPECT_EQ(e.revision.size(), 40u);
    EXPECT_TRUE(std::all_of(e.revision.begin(), e.revision.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    if (GeneratedOfferingPolicy::offeredModelIDs().contains(e.id)) ++offered;
  }
  // Five of the 33 offered models are expected to have no catalogue row.
  EXPECT_EQ(offered, 28);
  EXPECT_EQ(mlxModelKindFromWire("rerank"), MLXModelKind::rerank);
  // Wire names are matched with their case.
  EXPECT_FALSE(mlxModelKindFromWire("Rerank"));
}

}  // namespace offering_tables_test
}  // namespace tolvane
