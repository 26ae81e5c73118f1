/*
 * Runs accepts through one table of cases. Each case builds an assignment that its own path
 * accepts, applies an edit and compares the answer, so a refusal can be traced to that edit. The
 * builders and the offering tables belong together, since every base relies on a model id or
 * framework label defined in offering(). A second test pins the sizes of the two workload sets and
 * a few of their members.
 */
#include "app/provider_execution_policy.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvane {
namespace provider_execution_policy_test {

using ProviderExecutionPolicy::accepts;

// The gaps in these tables are deliberate. kokoro_tts is offered with an empty model set, which
// stands for a workload that takes no model, and gemma-vision-unoffered has a framework label
// without being offered, which only cold qualification allows.
OfferingTables offering() {
  OfferingTables t;
  t.offeredWorkloadIDs = {"mlx_llm", "mlx_vlm", "whisper_ane", "kokoro_tts"};
  t.offeredModelIDsByWorkloadID = {{"mlx_llm", {"qwen3-4b", "phi-4-mini"}},
                                   {"mlx_vlm", {"qwen3-vl-2b"}},
                                   {"whisper_ane", {"whisper-large-v3-turbo"}},
                                   {"kokoro_tts", {}}};
  t.snapshotFrameworks = {{"qwen3-4b", "MLXLLM"},
                          {"qwen3-vl-2b", "MLXVLM"},
                          {"gemma-vision-unoffered", "MLXVLM"},
                          {"whisper-large-v3-turbo", "MLXWhisper"}};
  return t;
}

// runtime is set equal to the type because the verified and cold checks demand a match. A case in
// those two groups that changes the type must change runtime too, or it is refused for that reason
// and not for the one it names.
TaskAssignment base(std::string type, std::optional<std::string> model, std::optional<std::string> mode) {
  TaskAssignment a;
  a.id = "t";
  a.type = type;
  a.requirements.runtime = type;
  a.requirements.modelId = std::move(model);
  a.executionMode = std::move(mode);
  return a;
}

// Accepted because mlx_llm and qwen3-4b are both offered, the workload is in the no-network set
// and there is no sealed part.
TaskAssignment standard() { return base("mlx_llm", "qwen3-4b", "marketplace_standard"); }

// Leaves the plain input and result fields unset, since the sealed path refuses each of them. The
// values inside the sealed part play no role here: the policy asks only whether it is present.
TaskAssignment sealed() {
  TaskAssignment a = base("whisper_ane", "whisper-large-v3-turbo", "sealed_marketplace");
  a.sealedExecution = SealedExecutionAssignment{"{}", "https://in", "https://out"};
  return a;
}

// Mode and flag are both needed: the flag picks the check in accepts, and that check then asks for
// the mode.
TaskAssignment verifiedCacheOnly() {
  TaskAssignment a = base("mlx_llm", "qwen3-4b", "marketplace_standard_verified_cache_only");
  a.requirements.verifiedModelCacheOnly = true;
  a.unpaid = true;
  return a;
}

// The model is one that is not offered, so the accepted base shows that its MLXVLM label is enough
// for mlx_vlm on this path.
TaskAssignment coldQualification() {
  TaskAssignment a = base("mlx_vlm", "gemma-vision-unoffered", "marketplace_standard_mlx_cold_qualification");
  a.requirements.mlxColdQualificationToken = "token";
  a.unpaid = true;
  return a;
}

// make builds a fresh assignment for each case, so an edit cannot leak into the next one. what is
// printed on failure and tells the reader which row it was.
struct Case {
  std::string_view what;
  std::function<TaskAssignment()> make;
  std::function<void(TaskAssignment&)> edit;
  bool accepted;
};

// For rows that test a base unchanged. An empty std::function in its place would throw when the
// loop calls it.
void none(TaskAssignment&) {}

TEST(ProviderExecutionPolicyTest, Accepts) {
  // Some rows turn on routing: "standard cold token" is refused because the token alone sends it
  // to the cold check, where the mode does not match. Others clear the earlier rules first: the
  // kokoro_tts row under sealed also drops the model, so the empty model set lets it through and
  // the sealed workload set is the only reason left to refuse.
  const Case cases[] = {
      // no mode
      {"standard without mode", standard, [](TaskAssignment& a) { a.executionMode.reset(); }, false},
      {"sealed without mode", sealed, [](TaskAssignment& a) { a.executionMode.reset(); }, false},
      {"verified without mode", verifiedCacheOnly, [](TaskAssignment& a) { a.executionMode.reset(); }, false},
      {"cold without mode", coldQualification, [](TaskAssignment& a) { a.executionMode.reset(); }, false},
      {"unknown mode", standard, [](TaskAssignment& a) { a.executionMode = "marketplace"; }, false},
      // standard
      {"standard offered", standard, none, true},
      {"standard sealed part", standard, [](TaskAssignment& a) { a.sealedExecution = SealedExecutionAssignment{}; }, false},
      {"standard staging device", standard, [](TaskAssignment& a) { a.requirements.stagingMLXBenchmarkDeviceID = "d"; }, false},
      {"standard verified true", standard, [](TaskAssignment& a) { a.requirements.verifiedModelCacheOnly = true; }, false},
      {"standard verified false", standard, [](TaskAssignment& a) { a.requirements.verifiedModelCacheOnly = false; }, true},
      {"standard model not offered", standard, [](TaskAssignment& a) { a.requirements.modelId = "llama"; }, false},
      {"standard model missing", standard, [](TaskAssignment& a) { a.requirements.modelId.reset(); }, false},
      {"standard workload not offered", standard, [](TaskAssignment& a) { a.type = "vision_ocr"; }, false},
      {"standard ignores runtime/unpaid/group", standard,
       [](TaskAssignment& a) { a.requirements.runtime = "x"; a.unpaid = false; a.batchGroup = "bad"; }, true},
      {"standard empty model table, no model", standard,
       [](TaskAssignment& a) { a.type = "kokoro_tts"; a.requirements.modelId.reset(); }, true},
      {"standard empty model table, model given", standard, [](TaskAssignment& a) { a.type = "kokoro_tts"; }, false},
      {"standard cold token", standard, [](TaskAssignment& a) { a.requirements.mlxColdQualificationToken = "t"; }, false},
      // sealed
      {"sealed ok", sealed, none, true},
      {"sealed input_uri", sealed, [](TaskAssignment& a) { a.inputURI = "u"; }, false},
      {"sealed inline_input_json", sealed, [](TaskAssignment& a) { a.inlineInputJSON = "{}"; }, false},
      {"sealed result_put_url", sealed, [](TaskAssignment& a) { a.resultPutURL = "u"; }, false},
      {"sealed result_put_prefix_url", sealed, [](TaskAssignment& a) { a.resultPutPrefixURL = "u"; }, false},
      {"sealed without sealed part", sealed, [](TaskAssignment& a) { a.sealedExecution.reset(); }, false},
      {"sealed workload not sealed-capable", sealed,
       [](TaskAssignment& a) { a.type = "kokoro_tts"; a.requirements.modelId.reset(); }, false},
      // verified cache only
      {"verified ok", verifiedCacheOnly, none, true},
      {"verified flag absent", verifiedCacheOnly, [](TaskAssignment& a) { a.requirements.verifiedModelCacheOnly.reset(); }, false},
      {"verified flag false", verifiedCacheOnly, [](TaskAssignment& a) { a.requirements.verifiedModelCacheOnly = false; }, false},
      {"verified unpaid absent", verifiedCacheOnly, [](TaskAssignment& a) { a.unpaid.reset(); }, false},
      {"verified runtime differs", verifiedCacheOnly, [](TaskAssignment& a) { a.requirements.runtime = "mlx_vlm"; }, false},
      {"verified model not offered", verifiedCacheOnly, [](TaskAssignment& a) { a.requirements.modelId = "x"; }, false},
      {"verified empty model", verifiedCacheOnly, [](TaskAssignment& a) { a.requirements.modelId = ""; }, false},
      {"verified whisper", verifiedCacheOnly,
       [](TaskAssignment& a) { a.type = a.requirements.runtime = "whisper_ane"; a.requirements.modelId = "whisper-large-v3-turbo"; }, false},
      {"verified sealed part", verifiedCacheOnly, [](TaskAssignment& a) { a.sealedExecution = SealedExecutionAssignment{}; }, false},
      {"verified ignores batch group", verifiedCacheOnly, [](TaskAssignment& a) { a.batchGroup = "public"; }, true},
      {"verified flag under standard mode", verifiedCacheOnly, [](TaskAssignment& a) { a.executionMode = "marketplace_standard"; }, false},
      // cold qualification
      {"cold vlm unoffered model", coldQualification, none, true},
      {"cold llm with VLM framework", coldQualification, [](TaskAssignment& a) { a.type = a.requirements.runtime = "mlx_llm"; }, false},
      {"cold llm with LLM framework", coldQualification,
       [](TaskAssignment& a) { a.type = a.requirements.runtime = "mlx_llm"; a.requirements.modelId = "qwen3-4b"; }, true},
      {"cold without token", coldQualification, [](TaskAssignment& a) { a.requirements.mlxColdQualificationToken.reset(); }, false},
      {"cold empty token", coldQualification, [](TaskAssignment& a) { a.requirements.mlxColdQualificationToken = ""; }, false},
      {"cold paid", coldQualification, [](TaskAssignment& a) { a.unpaid = false; }, false},
      {"cold batch group", coldQualification, [](TaskAssignment& a) { a.batchGroup = "public"; }, false},
      {"cold verified false", coldQualification, [](TaskAssignment& a) { a.requirements.verifiedModelCacheOnly = false; }, false},
      {"cold staging device", coldQualification, [](TaskAssignment& a) { a.requirements.stagingMLXBenchmarkDeviceID = "d"; }, false},
      {"cold model without pin", coldQualification, [](TaskAssignment& a) { a.requirements.modelId = "nope"; }, false},
      {"cold runtime differs", coldQualification, [](TaskAssignment& a) { a.requirements.runtime = "mlx_llm"; }, false},
  };
  const OfferingTables tables = offering();
  for (const auto& c : cases) {
    TaskAssignment a = c.make();
    c.edit(a);
    // EXPECT lets the loop go on after a mismatch, so one run shows every row that fails.
    EXPECT_EQ(accepts(a, tables), c.accepted) << c.what;
  }
}

TEST(ProviderExecutionPolicyTest, WorkloadSetsHoldTheirIds) {
  // A set drops duplicates, so an id typed twice in place of another would give 51 here and not
  // 52. Adding or removing a workload means changing these numbers as well.
  EXPECT_EQ(ProviderExecutionPolicy::sealedMarketplaceWorkloads().size(), 52u);
  EXPECT_EQ(ProviderExecutionPolicy::xpcNoNetworkWorkloads().size(), 58u);
  EXPECT_TRUE(ProviderExecutionPolicy::sealedMarketplaceWorkloads().contains("coreml_upscale"));
  // kokoro_tts is one of the six ids by which the sets differ (58 - 52), so it has to be missing
  // here and present in the other set.
  EXPECT_FALSE(ProviderExecutionPolicy::sealedMarketplaceWorkloads().contains("kokoro_tts"));
  EXPECT_TRUE(ProviderExecutionPolicy::xpcNoNetworkWorkloads().contains("kokoro_tts"));
}

}  // namespace provider_execution_policy_test
}  // namespace tolvane
