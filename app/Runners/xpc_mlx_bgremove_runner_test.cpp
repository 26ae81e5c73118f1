// The background-removal runner's own rules, before any request reaches the
// service: the assignment it accepts, the model it names, the one image it
// takes and its size, and the reply checks. The whole job through the service
// is app/bgremove_job_end_to_end_test.cpp.
#include "app/Runners/xpc_mlx_bgremove_runner.h"

#include <gtest/gtest.h>

#include "app/Runners/mlx_signed_model_runner_test_support.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace xpc_mlx_bgremove_runner_test {

using json::Json;

constexpr char kOneImage[] = "Execution failed: input_rejected: Background removal takes exactly one input image";

class XPCMLXBgRemoveRunnerTest : public testing::SignedModelKindFixture<XPCMLXBgRemoveRunner> {
 protected:
  // No model: input that passes the runner's checks meets the unavailable
  // manifest next.
  XPCMLXBgRemoveRunnerTest() : SignedModelKindFixture("bgremove-runner", "birefnet", nullptr) {}

  Run run(TaskAssignment task) { return SignedModelKindFixture::run(std::move(task), unreachableService()); }

  static std::string image(std::size_t bytes) { return json::base64Encode(std::string(bytes, '\x89')); }
};

TEST_F(XPCMLXBgRemoveRunnerTest, TheAssignmentModelAndImageRulesAtTheirLimits) {
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::optional<std::string> payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one image, birefnet", "birefnet", Json{{"image_b64", image(100)}}.dump(), testing::kManifestUnavailable},
      {"one image, no model named", std::nullopt, Json{{"image_b64", image(100)}}.dump(), testing::kManifestUnavailable},
      {"another model", "other", Json{{"image_b64", image(100)}}.dump(),
       "Execution failed: input_rejected: Unknown background-removal model 'other' \u2014 available: birefnet"},
      {"two images", "birefnet", Json{{"images_b64", {image(10), image(10)}}}.dump(), kOneImage},
      // The image reader refuses an empty inline image first.
      {"an empty image", "birefnet", Json{{"image_b64", ""}}.dump(), "Execution failed: Inline image is not valid base64"},
      {"no image", "birefnet", Json{{"prompt", "x"}}.dump(), kOneImage},
      {"exactly 50 MiB", "birefnet", Json{{"image_b64", image(52'428'800)}}.dump(), testing::kManifestUnavailable},
  };
  for (const Case& c : cases) {
    TaskAssignment task = assignment("bg-1", c.payload);
    task.requirements.modelId = c.model;
    const Run r = run(task);
    EXPECT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // One byte more is refused by the image reader before it is decoded (the
  // runner's own 50 MiB check stands behind it for every other source).
  TaskAssignment task = assignment("bg-2", Json{{"image_b64", image(52'428'801)}}.dump());
  const Run r = run(task);
  EXPECT_EQ(r.error, "Execution failed: Inline image (52428801 bytes) exceeds the 52428800-byte limit");
  EXPECT_EQ(r.progress.size(), 1u) << "only the fetch of the input was reported";
}

TEST_F(XPCMLXBgRemoveRunnerTest, ASealedOrCancelledAssignmentIsRefusedAtPreparation) {
  TaskAssignment sealed = assignment("bg-sealed", Json{{"image_b64", image(10)}}.dump());
  sealed.sealedExecution = SealedExecutionAssignment{};
  const Run r = run(sealed);
  EXPECT_EQ(r.error, "Execution failed: input_rejected: background removal requires a standard, assignment-scoped task");
  EXPECT_TRUE(r.progress.empty());
}

TEST_F(XPCMLXBgRemoveRunnerTest, RepliesForAnotherTaskOrWithBadFiguresAreMalformed) {
  XPCMLXBgRemoveRequest request{"bg-1", "birefnet", "{}"};
  XPCMLXBgRemoveResponse good{"bg-1", "birefnet", 6000, 6000, 10, 0.5, 1.0};
  EXPECT_EQ(XPCMLXBgRemoveRunner::checkedReply(good.encode(), request), good);
  const auto malformed = [&](const XPCMLXBgRemoveResponse& response) {
    try {
      XPCMLXBgRemoveRunner::checkedReply(response.encode(), request);
    } catch (const contracts::ContractError& error) {
      return error.code() == static_cast<int>(XPCMLXBgRemoveContractError::malformedResponse);
    }
    return false;
  };
  XPCMLXBgRemoveResponse other = good;
  other.taskID = "bg-2";
  EXPECT_TRUE(malformed(other));
  XPCMLXBgRemoveResponse tooManyPixels = good;
  tooManyPixels.width = 8192;
  tooManyPixels.height = 4395;  // 36,003,840 pixels
  EXPECT_TRUE(malformed(tooManyPixels));
  XPCMLXBgRemoveResponse fraction = good;
  fraction.foregroundFraction = 1.5;
  EXPECT_TRUE(malformed(fraction));
  EXPECT_THROW(XPCMLXBgRemoveRunner::checkedReply(std::string(16'385, ' '), request), contracts::ContractError);
}

}  // namespace xpc_mlx_bgremove_runner_test
}  // namespace tolvane
