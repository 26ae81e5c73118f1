/*
 * Drives the gate through grants, refusals and releases, dropping leases with reset() to release
 * them at a chosen moment. Each test makes its own gate or policy, so nothing carries over through
 * the shared instances.
 */
#include "app/Models/model_cache_access.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace model_cache_access_test {

TEST(ModelCacheAccessTest, UsesShareTheGateAndARemovalNeedsItAlone) {
  auto gate = ModelCacheAccess::make();
  auto a = gate->beginUse();
  auto b = gate->beginUse();
  EXPECT_THROW(gate->beginRemoval(), ModelCacheAccess::AccessError);
  a.reset();
  // One of two uses is still open, so the count must reach zero before a removal is granted.
  EXPECT_THROW(gate->beginRemoval(), ModelCacheAccess::AccessError);
  b.reset();
  auto removal = gate->beginRemoval();
  EXPECT_THROW(gate->beginUse(), ModelCacheAccess::AccessError);
  EXPECT_THROW(gate->beginRemoval(), ModelCacheAccess::AccessError);
  removal.reset();
  // The refusals above left no claim behind, so dropping the one granted removal is enough to
  // reopen the gate.
  EXPECT_NO_THROW(gate->beginUse());
}

TEST(ModelCacheAccessTest, DroppingAUseNeverClearsAnOpenRemovalAndTheTextIsShared) {
  auto gate = ModelCacheAccess::make();
  auto removal = gate->beginRemoval();
  try {
    gate->beginUse();
    FAIL();
  } catch (const ModelCacheAccess::AccessError& error) {
    EXPECT_STREQ(error.what(), "Models are in use by a job, download, or cleanup. Wait for it to finish and try again.");
  }
  EXPECT_TRUE(gate->removing());
  EXPECT_EQ(gate->openUses(), 0u);
}

TEST(ModelAutoDownloadPolicyTest, AdvertisedIdsDropDisabledOnesKeepingOrderAndDuplicates) {
  ModelAutoDownloadPolicy policy;
  EXPECT_EQ(policy.advertisedModelIDs({"a", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
  policy.replaceDisabledIDs({"a"});
  // Both copies of "a" go, not just the first.
  EXPECT_EQ(policy.advertisedModelIDs({"a", "b", "a"}), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(policy.isDisabled("a"));
}

}  // namespace model_cache_access_test
}  // namespace tolvane
