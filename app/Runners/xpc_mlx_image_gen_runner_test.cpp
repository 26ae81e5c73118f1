// The text-to-image runner's own rules: the request read from the payload,
// the stage words shown to the owner, and the reply checked against the
// request. The whole job runs in ImageGenJobEndToEnd.
#include "app/Runners/xpc_mlx_image_gen_runner.h"

#include <gtest/gtest.h>

#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace xpc_mlx_image_gen_runner_test {

using ImageGenError = XPCMLXImageGenerationContractError;

// Fixes the error type, so a case supplies only the failing call and compares an integer code.
template <class Call>
int contractCode(Call call) { return testing::contractErrorCode<ImageGenError>(call); }

TEST(MLXImageGenPayloadTest, ReadsIntegersLikeTheOtherGenerationLanes) {
  const auto request = [](json::Json payload) { return MLXImageGenPayload::request(payload, "task-1", "{}"); };
  const XPCMLXImageGenerationRequest defaults = request({{"prompt", "  a fox "}});
  EXPECT_EQ(defaults.prompt, "  a fox ");  // as received, not trimmed
  EXPECT_EQ(defaults.width, 1024);
  EXPECT_EQ(defaults.height, 1024);
  EXPECT_EQ(defaults.steps, 4);
  // No seed was given, so the value cannot be predicted; only its upper bound, 2³² - 1, can be
  // checked.
  EXPECT_LE(defaults.seed, 4'294'967'295ull);
  EXPECT_EQ(defaults.runtimeID, "mlx_image_gen");
  EXPECT_EQ(defaults.modelID, "flux2-klein-4b");

  // 512.9 loses its fraction and becomes 512, the strings "+768" and "2" are read as integers, and
  // the unknown key "extra" does not fail the request.
  const XPCMLXImageGenerationRequest read =
      request({{"prompt", "x"}, {"width", 512.9}, {"height", "+768"}, {"steps", "2"}, {"seed", 42}, {"extra", 1}});
  EXPECT_EQ(read.width, 512);
  EXPECT_EQ(read.height, 768);
  EXPECT_EQ(read.steps, 2);
  EXPECT_EQ(read.seed, 42u);
  // A negative or unreadable seed is replaced by a random one below 2³².
  EXPECT_LE(request({{"prompt", "x"}, {"seed", -3}}).seed, 4'294'967'295ull);
  EXPECT_LE(request({{"prompt", "x"}, {"seed", "12 3"}}).seed, 4'294'967'295ull);
  // 2⁵³ + 1 has no exact double: a detour through floating point would give ...992. The case also
  // shows that a given seed may exceed 2³², unlike a replaced one.
  EXPECT_EQ(request({{"prompt", "x"}, {"seed", 9'007'199'254'740'993ll}}).seed, 9'007'199'254'740'993ull);

  // A prompt of blanks and a missing prompt both raise RunnerError, whereas controls out of range
  // raise the contract's own error type.
  EXPECT_THROW(request({{"prompt", " \n"}}), RunnerError);
  EXPECT_THROW(request({{"width", 512}}), RunnerError);
  // Not clamped: the contract refuses.
  EXPECT_EQ(contractCode([&] { request({{"prompt", "x"}, {"width", 1040}}); }),
            static_cast<int>(ImageGenError::invalidControls));
  EXPECT_EQ(contractCode([&] { request({{"prompt", "x"}, {"steps", 9}}); }),
            static_cast<int>(ImageGenError::invalidControls));
  EXPECT_EQ(request({{"prompt", "x"}, {"width", "1e3"}, {"height", 512}}).width, 1024);  // unreadable: the default
}

TEST(MLXImageGenRunnerTest, DescribesEachStage) {
  // The denoising fraction grows with the step: 2 of 4 gives 0.30 + 0.55 × 2/4 = 0.575. A total of
  // 0 must give the stage's start, 0.30, and not divide by zero. The unlisted stage "warming" gets
  // a general text at 0.20.
  const struct {
    XPCExecutionProgress progress;
    double fraction;
    std::string text;
  } cases[] = {
      {{"encoding_text", 0, 1}, 0.12, "Encoding the prompt\u2026"},
      {{"loading_transformer", 0, 1}, 0.25, "Loading the image model\u2026"},
      {{"denoising", 2, 4}, 0.575, "Generating: step 2 of 4"},
      {{"denoising", 0, 0}, 0.30, "Generating: step 0 of 0"},
      {{"decoding", 1, 1}, 0.95, "Decoding the image\u2026"},
      {{"warming", 1, 1}, 0.20, "Generating image\u2026"},
  };
  for (const auto& c : cases) {
    const auto [fraction, text] = XPCMLXImageGenRunner::describe(c.progress);
    // The fraction may come out of floating-point arithmetic, so it is compared within a tolerance
    // and not for equality.
    EXPECT_NEAR(fraction, c.fraction, 1e-12) << c.progress.stage;
    EXPECT_EQ(text, c.text);
  }
}

TEST(MLXImageGenRunnerTest, AReplyMustAnswerThisRequest) {
  // The steps are left out, so the request carries the default 4 while the reply below says 3.
  const XPCMLXImageGenerationRequest request =
      MLXImageGenPayload::request({{"prompt", "x"}, {"width", 256}, {"height", 512}, {"seed", 7}}, "task-1", "{}");
  XPCMLXImageGenerationResponse good;
  good.taskID = "task-1";
  good.runtimeID = "mlx_image_gen";
  good.modelID = "flux2-klein-4b";
  good.modelRepo = std::string(kFlux2ModelRepo);
  good.modelRevision = std::string(kFlux2PinnedRevision);
  good.width = 256;
  good.height = 512;
  good.steps = 3;  // steps are not compared
  good.seed = 7;
  good.outputBytes = 1000;
  good.durationSeconds = 1.5;
  // The reply goes through encode() and back, so this also shows that the encoding keeps each
  // field the comparison looks at.
  EXPECT_EQ(XPCMLXImageGenRunner::checkedReply(good.encode(), request), good);

  const auto malformed = static_cast<int>(ImageGenError::malformedResponse);
  // Each case starts again from the good reply, so exactly one field is wrong and the refusal can
  // be traced to it.
  auto other = good;
  other.seed = 8;
  EXPECT_EQ(contractCode([&] { XPCMLXImageGenRunner::checkedReply(other.encode(), request); }), malformed);
  other = good;
  other.taskID = "task-2";
  EXPECT_EQ(contractCode([&] { XPCMLXImageGenRunner::checkedReply(other.encode(), request); }), malformed);
  other = good;
  other.height = 256;
  EXPECT_EQ(contractCode([&] { XPCMLXImageGenRunner::checkedReply(other.encode(), request); }), malformed);
  other = good;
  // 33,554,433 is 32 MiB plus one byte.
  other.outputBytes = 33'554'433;
  EXPECT_EQ(contractCode([&] { XPCMLXImageGenRunner::checkedReply(other.encode(), request); }), malformed);
  // A reply of 16 KiB plus one byte, all blanks, must be refused with the same code as a
  // mismatched field.
  EXPECT_EQ(contractCode([&] { XPCMLXImageGenRunner::checkedReply(std::string(16'385, ' '), request); }), malformed);
}

}  // namespace xpc_mlx_image_gen_runner_test
}  // namespace tolvane
