// An image-caption job from a signed assignment to its completion: the
// provider engine with the real router link against the local test
// coordinator, the caption runner in its registry, the signed model manifest
// from the coordinator, and the job run by the real service binary on the
// tiny generated vision-language model, staged and verified in the shared
// store on the way.
#include <gtest/gtest.h>

#include "app/Runners/tiny_vlm_provider_test_support.h"
#include "app/Runners/xpc_coreml_vision_runner.h"
#include "platform/json/base64.h"

namespace tolvane::testing {
namespace xpc_coreml_vision_runner_provider_test {

namespace fs = std::filesystem;

using CaptionRunnerProviderTest = TinyVLMProviderTest<XPCCoreMLVisionRunner>;

TEST_F(CaptionRunnerProviderTest, ASignedCaptionAssignmentCompletesWithTheModelsCaption) {
  ASSERT_TRUE(completesAssignment("caption-e2e-1", {{"prompt", "   "},
                                                    {"max_tokens", 4000},
                                                    {"temperature", 0},
                                                    {"images_b64", {json::base64Encode(gradientPNG())}}}));
  const json::Json complete = framesFor("complete", "caption-e2e-1").at(0);
  EXPECT_EQ(complete["payload"]["engine_used"], "coreml_vision:xpc_no_network");
  const auto result = nlohmann::json::parse(complete["payload"]["inline_result_json"].get<std::string>());
  EXPECT_EQ(complete["payload"]["metering"]["images"], 1);
  EXPECT_GT(complete["payload"]["metering"]["tokens_in"].get<double>(), 0);
  EXPECT_EQ(result["object"], "image.caption.result") << result.dump();
  EXPECT_TRUE(result["caption"].is_string()) << result.dump();
  EXPECT_TRUE(fs::is_directory(storeSnapshot_)) << "staged into the shared store";
}

TEST_F(CaptionRunnerProviderTest, SeventeenImagesAreRefusedBeforeTheService) {
  startProvider();
  TaskAssignment task = tinyVLMAssignment("caption-e2e-17");
  const auto png = vlm::testing::png(2, 2, [](int, int) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
  json::Json images = json::Json::array();
  for (int i = 0; i < 17; ++i) images.push_back(json::base64Encode(png));
  task.inlineInputJSON = json::Json{{"images_b64", images}}.dump();
  router_.sendSigned("assign", task.toJson());
  ASSERT_TRUE(waitFrames("failed", 1, std::chrono::seconds(300)));
  EXPECT_NE(router_.framesOfType("failed").back().dump().find("Image captioning accepts at most 16 images per task"),
            std::string::npos)
      << router_.framesOfType("failed").back().dump();
}

}  // namespace xpc_coreml_vision_runner_provider_test
}  // namespace tolvane::testing
