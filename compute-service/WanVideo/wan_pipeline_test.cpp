/*
 * Runs the generation path end to end against a tiny model snapshot written to a temporary folder.
 * The fixture writes the snapshot once for the suite, and its run helper records the stage
 * reports, chunk sizes and pixels that generate hands to its callbacks. The tests compare those
 * records between requests that differ in one respect, and check image preparation and the errors
 * for a mismatched or incomplete model folder.
 */
#include <ATen/ATen.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compute-service/WanVideo/wan_checkpoint_test_support.h"
#include "compute-service/WanVideo/wan_networks.h"
#include "packages/sabledraw/image.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::wan {
namespace {

namespace fs = std::filesystem;

// The snapshot is shared by all tests through a static pointer, so a test that needs a damaged
// model must alter a copy.
class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::useOneComputeThread();
    dir_ = new tolvane::testing::TempDir("wan-pipeline");
    testing::writeSnapshot(dir_->path() / "model", Shapes::tiny(), 11);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static VideoComponents components(const fs::path& root = dir_->path() / "model") {
    return {root, array::ElementType::float32, Shapes::tiny()};
  }
  // A small request that still takes the guided path, since 3 is above 1. Tests change single
  // fields of it, so that a difference in output can be put down to that field.
  static VideoRequest request(std::uint64_t seed) {
    VideoRequest r;
    r.prompt = "a boat at dusk";
    r.width = 64;
    r.height = 96;
    r.frames = 5;
    r.steps = 2;
    r.guideScale = 3.0f;
    r.seed = seed;
    return r;
  }
  struct Run {
    std::vector<std::string> stages;
    std::vector<std::int64_t> chunkFrames;
    std::vector<std::uint8_t> rgb;
    VideoGeometry geometry;
  };
  static Run run(const VideoRequest& r, const VideoComponents& c = components()) {
    Run out;
    out.geometry = generate(
        r, c,
        [&](VideoStage s, std::int64_t done, std::int64_t total) {
          // Indexed by the enumerator's numeric value, so the names must stay in the order of
          // VideoStage.
          static const char* names[] = {"text", "image", "transformer", "denoise", "decode"};
          out.stages.push_back(std::string(names[static_cast<int>(s)]) + " " + std::to_string(done) + "/" +
                               std::to_string(total));
        },
        [&](const FrameChunk& chunk) {
          EXPECT_EQ(chunk.width, r.width);
          EXPECT_EQ(chunk.height, r.height);
          out.chunkFrames.push_back(chunk.count);
          out.rgb.insert(out.rgb.end(), chunk.rgb.begin(), chunk.rgb.end());
        });
    return out;
  }
  static tolvane::testing::TempDir* dir_;
};
tolvane::testing::TempDir* PipelineTest::dir_ = nullptr;

TEST_F(PipelineTest, TextToVideoStreamsTheChunksInStageOrderAndTheSeedDecides) {
  const Run a = run(request(42));
  EXPECT_EQ(a.geometry, (VideoGeometry{64, 96, 5, 2, 6, 4}));
  // There is no image entry because the request has none. The decode total is the latent frame
  // count, 2, not the 5 output frames.
  EXPECT_EQ(a.stages, (std::vector<std::string>{"text 0/1", "transformer 0/1", "denoise 1/2", "denoise 2/2",
                                                "decode 0/2", "decode 1/2", "decode 2/2"}));
  // The first latent frame decodes to one picture and the second to four, which makes up the 5
  // requested.
  EXPECT_EQ(a.chunkFrames, (std::vector<std::int64_t>{1, 4}));
  ASSERT_EQ(a.rgb.size(), 5u * 64 * 96 * 3);
  EXPECT_EQ(run(request(42)).rgb, a.rgb) << "the same seed gives the same frames";
  EXPECT_NE(run(request(43)).rgb, a.rgb);
  VideoRequest unguided = request(42);
  // generate turns guidance on only above 1, so this value skips the negative prompt altogether.
  unguided.guideScale = 1.0f;
  EXPECT_NE(run(unguided).rgb, a.rgb) << "guidance changes the result";
  VideoRequest none = request(42);
  none.steps = 0;
  // The five are text, transformer and decode 0/2, 1/2 and 2/2; the denoising loop reports
  // nothing.
  EXPECT_EQ(run(none).stages.size(), 5u) << "no step: the start latent is decoded";
}

TEST_F(PipelineTest, ImageToVideoEncodesTheFirstFrameAndChecksItsShape) {
  VideoRequest r = request(5);
  std::vector<std::uint8_t> png(96 * 64 * 3);
  // The picture already has the requested size and PNG is lossless, so no resampling occurs and
  // byte 1 must come back as level 1, about -0.992.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i % 200);
  const std::vector<std::uint8_t> encoded = sabledraw::Image(96, 64, 3, png).encodePNG();
  r.image = loadConditioningImage(std::string(encoded.begin(), encoded.end()), 64, 96, 64'000'000);
  EXPECT_EQ(r.image->shape, (std::vector<std::int64_t>{1, 1, 96, 64, 3}));
  EXPECT_NEAR(r.image->values[1], 1.0f / 255.0f * 2.0f - 1.0f, 1e-6f);
  const Run conditioned = run(r);
  // Index 1 because the text stage reports just once, before the image is encoded.
  EXPECT_EQ(conditioned.stages.at(1), "image 0/1");
  EXPECT_NE(conditioned.rgb, run(request(5)).rgb);

  // The element count is still 18,432; only the missing axis differs, so this exercises the shape
  // comparison and not the count.
  r.image->shape = {1, 96, 64, 3};
  try {
    run(r);
    ADD_FAILURE();
  } catch (const VideoError& e) {
    EXPECT_EQ(e.kind(), VideoError::Kind::imageSize);
  }
}

TEST_F(PipelineTest, ConditioningImageIsScaledToCoverAndCentred) {
  // 8 × 4 stripes of distinct columns, asked for 4 × 4: scaled by 1, the
  // middle four columns kept.
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      for (int ch = 0; ch < 3; ++ch) rgb.push_back(static_cast<std::uint8_t>(x * 30));
  // The Image constructor takes height before width: 4 rows of 8 columns.
  const std::vector<std::uint8_t> png = sabledraw::Image(4, 8, 3, rgb).encodePNG();
  const ConditioningImage image = loadConditioningImage(std::string(png.begin(), png.end()), 4, 4, 100);
  // The surplus of 4 columns puts the crop at x = 2, so levels 60, 90, 120 and 150 remain; the
  // first maps to about -0.529.
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(image.values[static_cast<std::size_t>(x * 3)], (x + 2) * 30 / 255.0f * 2 - 1, 1e-6f);
  // The picture has 32 pixels, one above this limit.
  EXPECT_THROW(loadConditioningImage(std::string(png.begin(), png.end()), 4, 4, 31), ImageInputError);
  EXPECT_THROW(loadConditioningImage("not an image", 4, 4, 100), ImageInputError);
}

TEST_F(PipelineTest, MissingFoldersAndAnotherTransformerAreRefusedByName) {
  const fs::path broken = dir_->path() / "broken";
  fs::copy(dir_->path() / "model", broken, fs::copy_options::recursive);
  nlohmann::json config = nlohmann::json::parse(std::ifstream(broken / "transformer" / "config.json"));
  config["num_layers"] = 40;
  std::ofstream(broken / "transformer" / "config.json") << config.dump();
  // With the weight file gone too, loading could not succeed, so a config mismatch shows that the
  // config was examined first.
  fs::remove(broken / "transformer" / "diffusion_pytorch_model.safetensors");
  try {
    run(request(1), components(broken));
    ADD_FAILURE();
  } catch (const VideoError& e) {
    EXPECT_EQ(e, VideoError::configMismatch("num_layers")) << "checked before any transformer weight is read";
  }
  // Two folders are now missing and the config is still wrong, yet the text encoder must be the
  // one named, because generate loads it first.
  fs::remove_all(broken / "vae");
  fs::remove_all(broken / "text_encoder");
  try {
    run(request(1), components(broken));
    ADD_FAILURE();
  } catch (const VideoError& e) {
    EXPECT_EQ(e, VideoError::missingComponent("text_encoder"));
  }
}

}  // namespace
}  // namespace tolvane::wan
