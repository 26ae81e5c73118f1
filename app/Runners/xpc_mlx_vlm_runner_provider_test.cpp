// A vision-language job from a signed assignment to its completion: the
// provider engine with the real router link against the local test
// coordinator, the real runner in its registry, the signed model manifest
// from the coordinator and the job run by the real service binary on a tiny
// generated model.
#include <gtest/gtest.h>

#include "app/Runners/tiny_vlm_provider_test_support.h"
#include "app/Runners/xpc_mlx_vlm_runner.h"
#include "platform/json/base64.h"

namespace tolvane::testing {
namespace xpc_mlx_vlm_runner_provider_test {

namespace fs = std::filesystem;

using XPCMLXVLMRunnerProviderTest = TinyVLMProviderTest<XPCMLXVLMRunner>;

TEST_F(XPCMLXVLMRunnerProviderTest, ASignedVisionLanguageAssignmentCompletesWithTheModelsAnswer) {
  ASSERT_TRUE(completesAssignment("vlm-e2e-1", {{"prompt", "Read the page."},
                                                {"max_tokens", 16},
                                                {"temperature", 0},
                                                {"image_b64", json::base64Encode(gradientPNG())}}));
  const json::Json complete = framesFor("complete", "vlm-e2e-1").at(0);
  EXPECT_EQ(complete["payload"]["engine_used"], "mlx_vlm:xpc_no_network");
  const auto result = nlohmann::json::parse(complete["payload"]["inline_result_json"].get<std::string>());
  EXPECT_EQ(result["object"], "vlm.result");
  EXPECT_EQ(complete["payload"]["metering"]["images"], 1);
  EXPECT_TRUE(fs::is_directory(storeSnapshot_)) << "staged into the shared store";
}

}  // namespace xpc_mlx_vlm_runner_provider_test
}  // namespace tolvane::testing
