/*
 * Checks the pure rules of the video pipeline against fixed numbers: request sizes and frame
 * counts, the transformer configuration check, and the choice, bit rate and size budget of the
 * output. The configuration test rewrites one file in a temporary directory and expects a
 * particular error for each kind of damage. No network is built, so the full-size shapes cost
 * nothing here.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compute-service/WanVideo/wan_output.h"
#include "compute-service/WanVideo/wan_video.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::wan {
namespace {

TEST(VideoGeometry, SizeRules) {
  // Each row gives the request, then the width, height, frames, latent frames, latent height and
  // latent width expected. The 1600 x 900 row is the one where the first candidate wins on aspect.
  const struct {
    std::int64_t w, h, frames;
    VideoGeometry expected;
  } cases[] = {
      {1280, 704, 121, {1280, 704, 121, 31, 44, 80}},
      {1000, 1000, 5, {960, 928, 5, 2, 58, 60}},   // equal aspect errors: the second candidate
      {1600, 900, 5, {1248, 704, 5, 2, 44, 78}},
      {1920, 1080, 5, {1280, 704, 5, 2, 44, 80}},
      {20, 256, 1, {32, 256, 1, 1, 16, 2}},
      {256, 256, 0, {256, 256, 1, 1, 16, 16}},
      {256, 256, -7, {256, 256, 1, 1, 16, 16}},
      {256, 256, 8, {256, 256, 5, 2, 16, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(geometryFor(c.w, c.h, c.frames), c.expected) << c.w << "x" << c.h;
}

TEST(VideoComponents, TransformerConfigIsComparedNeverTakenOver) {
  tolvane::testing::TempDir dir{"wan-config"};
  const VideoComponents components{dir.path(), array::ElementType::float32, Shapes::ti2v5B()};
  const std::filesystem::path file = dir.path() / "config.json";
  nlohmann::json good = {{"extra", "ignored"}};
  // Starting from the component's own list keeps the accepted file in step with the check; the
  // extra key shows that unknown ones pass.
  for (const auto& [k, v] : components.transformerKeys()) good[k] = v;
  const auto check = [&](const std::string& text) {
    // The temporary stream truncates the file and closes before the check opens it, so each call
    // sees only its own text.
    std::ofstream(file) << text;
    components.checkTransformerConfig(file);
  };
  EXPECT_NO_THROW(check(good.dump()));
  nlohmann::json forty = good;
  forty["num_layers"] = 40;
  EXPECT_THROW(
      try { check(forty.dump()); } catch (const VideoError& e) {
        // The key is compared here and the error rethrown, so that the outer macro still sees its
        // type.
        EXPECT_EQ(e, VideoError::configMismatch("num_layers"));
        throw;
      },
      VideoError);
  nlohmann::json fractional = good;
  fractional["ffn_dim"] = 14336.0;
  EXPECT_THROW(check(fractional.dump()), VideoError) << "a float is not an integer";
  // Valid JSON but not an object, which is a different path from the syntax error on the next
  // line.
  EXPECT_THROW(check("[1, 2]"), VideoError);
  EXPECT_THROW(check("{oops"), nlohmann::json::parse_error);
  std::filesystem::remove(file);
  try {
    components.checkTransformerConfig(file);
    ADD_FAILURE();
  } catch (const VideoError& e) {
    EXPECT_EQ(e, VideoError::missingComponent("transformer/config.json"));
  }
  try {
    (void)components.weights("vae");
    ADD_FAILURE();
  } catch (const VideoError& e) {
    EXPECT_EQ(e, VideoError::missingComponent("vae"));
  }
}

TEST(VideoOutput, KeyframeIndicesAndBitRate) {
  // Above six frames, six indices are spread evenly and rounded: 9 frames step by 8 / 5, so 1.6,
  // 3.2, 4.8 and 6.4 become 2, 3, 5 and 6.
  const struct {
    std::int64_t frames;
    std::set<std::int64_t> indices;
  } cases[] = {
      {1, {0}}, {2, {0, 1}}, {5, {0, 1, 2, 3, 4}}, {6, {0, 1, 2, 3, 4, 5}}, {9, {0, 2, 3, 5, 6, 8}},
      {81, {0, 16, 32, 48, 64, 80}}, {121, {0, 24, 48, 72, 96, 120}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyframeIndices(c.frames), c.indices) << c.frames;
  // Equals a quarter bit per pixel: 1280 · 704 · 24 / 4. The smaller size would give 393,216 and
  // is raised to one million.
  EXPECT_EQ(videoBitRate(1280, 704, 24), 5'406'720);
  EXPECT_EQ(videoBitRate(256, 256, 24), 1'000'000);
}

TEST(VideoOutput, KeyframeJPEGsAreScaledToFitAndStayWithinTheBudget) {
  KeyframeImage image{1280, 704, std::vector<std::uint8_t>(1280 * 704 * 3)};
  // Neighbouring bytes jump by 138 modulo 251, a harsh pattern that compresses badly and so puts
  // pressure on the budget.
  for (std::size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<std::uint8_t>((i * 7919) % 251);
  const std::vector<KeyframeImage> six(6, image);
  const std::optional<std::vector<std::string>> jpegs = keyframeJPEGs(six);
  ASSERT_TRUE(jpegs);
  ASSERT_EQ(jpegs->size(), 6u);
  std::size_t total = 0;
  for (const std::string& j : *jpegs) total += j.size();
  EXPECT_LE(total, kKeyframeBudgetBytes);
  // A JPEG stream starts with 0xFF; the cast is needed where char is signed.
  EXPECT_EQ(static_cast<unsigned char>((*jpegs)[0][0]), 0xFF);
  EXPECT_FALSE(keyframeJPEGs({}));
}

}  // namespace
}  // namespace tolvane::wan
