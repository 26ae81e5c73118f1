/*
 * Pins down the parts of the image pipeline that run without a network: the noise schedule, prompt
 * padding and templating, and the checks on a model directory. Schedule and prompt tests compare
 * plain return values with worked numbers. The directory tests share a fixture that writes small
 * config.json files into a temporary folder and compares the thrown ImageError by case and
 * payload, so the reported key or component name matters as much as the failure itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "compute-service/Flux2Image/flux2_image.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::flux2 {
namespace {

namespace fs = std::filesystem;

TEST(Flux2FlowScheduleTest, FollowsTheShiftedScheduleOfTheImageLength) {
  const FlowSchedule four(4, 4096);
  const std::vector<float> expected = {1.0f, 0.967384f, 0.908144f, 0.7672f, 0.0f};
  ASSERT_EQ(four.sigmas.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(four.sigmas[i], expected[i], 2e-5) << i;

  // Exact equality holds because t = 1 makes 1/t - 1 zero, and the shift divided by itself is 1.
  EXPECT_EQ(FlowSchedule(1, 1024).sigmas, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(FlowSchedule(0, 1024).sigmas, (std::vector<float>{0.0f}));
  // Above 4300 tokens μ no longer depends on the step count.
  const FlowSchedule a(2, 4301), b(7, 4301);
  const double mu = 0.00016927 * 4301 + 0.45666666;
  const auto sigma = [&](double t) { return std::exp(mu) / (std::exp(mu) + (1 / t - 1)); };
  // With 2 steps, index 1 has t = 0.5; with 7 steps, index 6 has t = 1/7. Both use the same mu,
  // although the step counts differ.
  EXPECT_NEAR(a.sigmas[1], sigma(0.5), 1e-6);
  EXPECT_NEAR(b.sigmas[6], sigma(1.0 / 7.0), 1e-6);
  // At 4300 the interpolated μ depends on it.
  EXPECT_NE(FlowSchedule(2, 4300).sigmas[1], static_cast<float>(sigma(0.5)));
  for (std::int64_t steps = 1; steps <= 8; ++steps) {
    const FlowSchedule s(steps, 256);
    for (std::size_t i = 1; i < s.sigmas.size(); ++i) EXPECT_LT(s.sigmas[i], s.sigmas[i - 1]);
  }
}

TEST(Flux2PromptTest, PadsOnTheRightAndTruncatesToTheLength) {
  std::vector<int> twenty(20, 7);
  const PaddedPrompt padded = padPrompt(twenty, 512, 151643);
  ASSERT_EQ(padded.ids.size(), 512u);
  EXPECT_EQ(padded.realTokens, 20);
  EXPECT_EQ(padded.ids[19], 7);
  // Index 19 holds the last real id, so index 20 is the first pad.
  EXPECT_EQ(padded.ids[20], 151643);
  EXPECT_EQ(padded.ids[511], 151643);

  std::vector<int> long_(600);
  // Values equal their indices, so a last id of 511 shows that the front of the list was kept.
  for (int i = 0; i < 600; ++i) long_[static_cast<std::size_t>(i)] = i;
  const PaddedPrompt cut = padPrompt(long_, 512, 0);
  EXPECT_EQ(cut.realTokens, 512);
  EXPECT_EQ(cut.ids.back(), 511);

  EXPECT_EQ(promptTemplate("a cat"),
            "<|im_start|>user\na cat<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

// dir_ must stay declared before components_, whose initializer reads its path. The shapes keep
// their klein 4B defaults, which supply the expected values.
class Flux2ConfigTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& folder, const std::string& text) {
    const fs::path file = dir_.path() / folder / "config.json";
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // check reads it; a second call replaces the earlier text.
    std::ofstream(file) << text;
    return file;
  }
  tolvane::testing::TempDir dir_{"flux2-config"};
  ImageComponents components_{dir_.path()};
};

TEST_F(Flux2ConfigTest, ComparesEachKeyAsAnInteger) {
  const auto keys = components_.transformerKeys();
  const std::string good = R"({"in_channels":128,"num_layers":5,"num_single_layers":20,"num_attention_heads":24,)"
                           R"("attention_head_dim":128,"joint_attention_dim":7680,"timestep_guidance_channels":256,)"
                           R"("rope_theta":2000.0,"axes_dims_rope":[32,32,32,32]})";
  EXPECT_NO_THROW(ImageComponents::checkConfig(write("transformer", good), keys));

  struct Case {
    std::string text;
    std::string key;
  };
  // In the last case 128.9 and 5.5 truncate to the expected 128 and 5, so the null is the first
  // key to fail.
  const std::vector<Case> cases = {
      {R"({"in_channels":128,"num_layers":5})", "num_single_layers"},
      {R"({"in_channels":"128"})", "in_channels"},
      {R"({"in_channels":127})", "in_channels"},
      {R"({"in_channels":128.9,"num_layers":5.5,"num_single_layers":null})", "num_single_layers"},
  };
  for (const Case& c : cases) {
    try {
      ImageComponents::checkConfig(write("transformer", c.text), keys);
      ADD_FAILURE() << c.text;
    } catch (const ImageError& e) {
      EXPECT_EQ(e, ImageError::configMismatch(c.key)) << c.text;
    }
  }
}

TEST_F(Flux2ConfigTest, AnUnreadableOrNonObjectFileIsAMissingComponent) {
  // The fallback return is an error that cannot equal the expected one, so a check that throws
  // nothing still fails the comparison.
  EXPECT_EQ(
      [&] {
        try {
          ImageComponents::checkConfig(dir_.path() / "vae" / "config.json", components_.vaeKeys());
        } catch (const ImageError& e) {
          return e;
        }
        return ImageError::configMismatch("none");
      }(),
      ImageError::missingComponent("vae"));
  try {
    ImageComponents::checkConfig(write("vae", "[1, 2]"), components_.vaeKeys());
    ADD_FAILURE();
  } catch (const ImageError& e) {
    EXPECT_EQ(e, ImageError::missingComponent("vae"));
  }
  // The text stops in the middle of an object, so the parser's own exception arrives here.
  EXPECT_THROW(ImageComponents::checkConfig(write("vae", "{\"latent_channels\": "), components_.vaeKeys()),
               std::exception);
  // The folder exists but is empty, so the directory test in weights() passes and the error comes
  // from the translated loader failure.
  fs::create_directories(dir_.path() / "text_encoder");
  try {
    components_.weights("text_encoder");
    ADD_FAILURE();
  } catch (const ImageError& e) {
    EXPECT_EQ(e, ImageError::missingComponent("text_encoder"));
  }
}

}  // namespace
}  // namespace tolvane::flux2
