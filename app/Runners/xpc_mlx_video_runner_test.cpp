// The video runner's own rules: the request read from the payload, the stage
// words shown to the owner, and the reply checked against the request. The
// whole job runs in VideoGenJobEndToEnd.
#include "app/Runners/xpc_mlx_video_runner.h"

#include <gtest/gtest.h>

#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace xpc_mlx_video_runner_test {

using VideoGenError = XPCVideoGenerationContractError;

// Fixes the error type once, so a test passes just the call and compares plain integers.
template <class Call>
int contractCode(Call call) { return testing::contractErrorCode<VideoGenError>(call); }

// The task id and manifest text are constant because only the payload varies in these tests.
XPCVideoGenerationRequest read(const json::Json& payload) {
  return VideoGenerationPayload::request(payload, "task-1", "{}");
}

TEST(VideoGenerationPayloadTest, DefaultsAndHowOptionsAreRead) {
  // The spaces around the prompt must survive: a prompt is refused when blank but not trimmed.
  const XPCVideoGenerationRequest defaults = read({{"prompt", "  waves "}});
  EXPECT_EQ(defaults.prompt, "  waves ");
  EXPECT_EQ(defaults.width, 832);
  EXPECT_EQ(defaults.height, 480);
  EXPECT_EQ(defaults.frames, 81);
  EXPECT_EQ(defaults.steps, 40);
  EXPECT_EQ(defaults.guidanceScale, 5.0);
  EXPECT_EQ(defaults.negativePrompt, "");
  EXPECT_FALSE(defaults.sourceImage);
  // No seed was given, so its value is not fixed here; it only has to fit in 32 bits.
  EXPECT_LE(defaults.seed, 4'294'967'295ull);
  EXPECT_EQ(defaults.modelID, "wan2.2-ti2v-5b");

  // Width may come as text, so "1024" is read as 1024, and 832.9 must end at 832, which is also
  // the default. Guidance keeps a fraction only when sent as a JSON number: "7.5" as text gives
  // the default 5.0, while "7" gives 7.0.
  const struct {
    json::Json payload;
    std::int64_t width;
    double guidance;
  } cases[] = {
      {{{"prompt", "x"}, {"width", "1024"}, {"height", 256}}, 1024, 5.0},
      {{{"prompt", "x"}, {"width", 832.9}}, 832, 5.0},
      {{{"prompt", "x"}, {"guidance_scale", 7.5}}, 832, 7.5},
      {{{"prompt", "x"}, {"guidance_scale", "7.5"}}, 832, 5.0},
      {{{"prompt", "x"}, {"guidance_scale", "7"}}, 832, 7.0},
  };
  for (const auto& c : cases) {
    const XPCVideoGenerationRequest r = read(c.payload);
    EXPECT_EQ(r.width, c.width) << c.payload.dump();
    EXPECT_EQ(r.guidanceScale, c.guidance) << c.payload.dump();
  }
  // The first image byte, 0x89, is not valid text on its own, which shows that decoded bytes are
  // carried over raw.
  const XPCVideoGenerationRequest image =
      read({{"prompt", "x"}, {"image_b64", json::base64Encode(std::string_view("\x89PNG"))}, {"seed", 7},
            {"negative_prompt", "blur"}});
  EXPECT_EQ(image.sourceImage, std::string("\x89PNG"));
  EXPECT_EQ(image.seed, 7u);
  EXPECT_EQ(image.negativePrompt, "blur");
}

TEST(VideoGenerationPayloadTest, RefusedPayloads) {
  // A blank prompt, one of the wrong type and a missing one all end in the same message.
  for (const json::Json& p : {json::Json{{"prompt", "   "}}, json::Json{{"prompt", 3}}, json::Json::object()}) {
    try {
      read(p);
      // Reached only if read returns, since a refused payload throws before this.
      ADD_FAILURE() << p.dump();
    } catch (const RunnerError& e) {
      EXPECT_EQ(std::string(e.what()), "Execution failed: Missing required 'prompt' string in payload");
    }
  }
  // These values have the right type but are not allowed. A height of 720 is refused at width 1280
  // where 704 passes below, and 80 frames are refused where 81 pass.
  const auto controls = static_cast<int>(VideoGenError::invalidControls);
  for (const json::Json& p : {json::Json{{"prompt", "x"}, {"width", 840}},
                              json::Json{{"prompt", "x"}, {"width", 1280}, {"height", 720}},
                              json::Json{{"prompt", "x"}, {"frames", 80}},
                              json::Json{{"prompt", "x"}, {"guidance_scale", 0.5}}})
    EXPECT_EQ(contractCode([&] { read(p); }), controls) << p.dump();
  // The accepted counts are each one more than a multiple of four, which 80 is not.
  for (const std::int64_t frames : {5, 81, 121}) EXPECT_NO_THROW(read({{"prompt", "x"}, {"frames", frames}}));
  EXPECT_NO_THROW(read({{"prompt", "x"}, {"width", 1280}, {"height", 704}}));
  // A bad image has its own code, so it can be told apart from bad controls.
  EXPECT_EQ(contractCode([&] { read({{"prompt", "x"}, {"image_b64", "not base64!"}}); }),
            static_cast<int>(VideoGenError::invalidSourceImage));
}

TEST(XPCMLXVideoRunnerTest, StageWords) {
  // Progress moves through joined bands: denoising covers 0.20 to 0.85, so step 2 of 4 gives
  // 0.525, and decoding covers 0.85 to 0.95, so 1 of 2 gives 0.90. An unknown stage with a total
  // of 0 must still yield the general wording.
  EXPECT_EQ(XPCMLXVideoRunner::describe({"encoding_text", 0, 1}), std::make_pair(0.12, std::string("Encoding the prompt\u2026")));
  EXPECT_EQ(XPCMLXVideoRunner::describe({"encoding_image", 0, 1}).first, 0.16);
  EXPECT_EQ(XPCMLXVideoRunner::describe({"denoising", 2, 4}),
            std::make_pair(0.20 + 0.65 * 0.5, std::string("Generating: step 2 of 4")));
  EXPECT_EQ(XPCMLXVideoRunner::describe({"decoding", 1, 2}),
            std::make_pair(0.85 + 0.10 * 0.5, std::string("Decoding frames: 1 of 2")));
  EXPECT_EQ(XPCMLXVideoRunner::describe({"other", 1, 0}).second, "Generating video\u2026");
}

}  // namespace xpc_mlx_video_runner_test
}  // namespace tolvane
