// Generation over a tiny model directory in the published layout and element
// type (bfloat16 text encoder and transformer): sizes, seeds, stage reports,
// stopping from a report, and the loading errors.
#include <gtest/gtest.h>

#include <tuple>

#include "compute-service/Flux2Image/flux2_checkpoint_test_support.h"
#include "compute-service/Flux2Image/flux2_image.h"
#include "platform/array/array_weights.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::flux2 {
namespace {

namespace fs = std::filesystem;

// One tiny model directory is written for the whole suite and shared by its tests, so a test that
// needs altered files writes a directory of its own beside it.
class Flux2PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    flux2::testing::useOneComputeThread();
    dir_ = new tolvane::testing::TempDir("flux2-pipeline");
    flux2::testing::writeModelDirectory(dir_->path() / "model", Shapes::tiny(), 11);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Returns a fresh value each time, so a test can change root or shapes without affecting the
  // others.
  static ImageComponents components() {
    return ImageComponents{dir_->path() / "model", array::ElementType::bfloat16, Shapes::tiny()};
  }
  static inline tolvane::testing::TempDir* dir_ = nullptr;
};

TEST_F(Flux2PipelineTest, SizesRoundDownToWholePatchesAndSeedsReproduce) {
  std::vector<std::tuple<ImageStage, std::int64_t, std::int64_t>> reports;
  // The request reads prompt, width, height, steps, seed: 40 × 24 rounds down to 32 × 16, with two
  // steps and seed 7.
  const GeneratedImage a = generate({"a red kite", 40, 24, 2, 7}, components(),
                                    [&](ImageStage s, std::int64_t d, std::int64_t t) { reports.emplace_back(s, d, t); });
  EXPECT_EQ(a.geometry.width, 32);
  EXPECT_EQ(a.geometry.height, 16);
  EXPECT_EQ(a.pixels.size(), 16u * 32u * 3u);
  using S = ImageStage;
  // Comparing the whole list fixes order and count: denoising reports after each step and so
  // starts at 1, while decoding reports at both ends.
  EXPECT_EQ(reports, (std::vector<std::tuple<ImageStage, std::int64_t, std::int64_t>>{
                         {S::encodingText, 0, 1}, {S::loadingTransformer, 0, 1}, {S::denoising, 1, 2},
                         {S::denoising, 2, 2}, {S::decoding, 0, 1}, {S::decoding, 1, 1}}));

  // Every call loads the networks again, so equal pixels show that nothing but the request and the
  // files decides the result. The null callback also covers running without reports.
  EXPECT_EQ(generate({"a red kite", 40, 24, 2, 7}, components(), nullptr).pixels, a.pixels);
  EXPECT_NE(generate({"a red kite", 40, 24, 2, 8}, components(), nullptr).pixels, a.pixels);
  // Only the prompt differs, which shows that the text conditioning reaches the pixels.
  EXPECT_NE(generate({"a blue kite", 40, 24, 2, 7}, components(), nullptr).pixels, a.pixels);

  // A width of 8 is less than one patch and is raised to 16.
  const GeneratedImage narrow = generate({"x", 8, 16, 1, 0}, components(), nullptr);
  EXPECT_EQ(narrow.geometry.width, 16);
  EXPECT_EQ(narrow.pixels.size(), 16u * 16u * 3u);
  // No steps: the noise itself is decoded.
  EXPECT_EQ(generate({"x", 16, 16, 0, 0}, components(), nullptr).pixels.size(), 16u * 16u * 3u);
}

TEST_F(Flux2PipelineTest, AReportThatThrowsStopsTheGenerationThere) {
  struct Stop {};
  int steps = 0;
  // Stop is unrelated to the project's error types, so it must pass through generate unchanged.
  EXPECT_THROW(generate({"a kite", 16, 16, 4, 1}, components(),
                        [&](ImageStage s, std::int64_t done, std::int64_t) {
                          if (s != ImageStage::denoising) return;
                          ++steps;
                          if (done == 2) throw Stop{};
                        }),
               Stop);
  // Four steps were requested; the throw at the second leaves no third report.
  EXPECT_EQ(steps, 2);
}

TEST_F(Flux2PipelineTest, MissingPiecesAreNamed) {
  // Gives the ImageError, or nullopt when generation succeeds; any other exception escapes and
  // fails the test.
  const auto errorOf = [](const ImageComponents& c) -> std::optional<ImageError> {
    try {
      generate({"x", 16, 16, 1, 0}, c, nullptr);
    } catch (const ImageError& e) {
      return e;
    }
    return std::nullopt;
  };
  const fs::path noVariance = dir_->path() / "no-variance";
  flux2::testing::DirectoryOptions options;
  options.withBatchNormVariance = false;
  flux2::testing::writeModelDirectory(noVariance, Shapes::tiny(), 2, options);
  ImageComponents c = components();
  c.root = noVariance;
  // The VAE loads last, so this error appears only after the text encoder and transformer have
  // loaded and the single step has run.
  EXPECT_EQ(errorOf(c), ImageError::missingComponent("vae/bn"));

  // The variance is still missing from this directory, but the transformer loads earlier, so its
  // error now comes first. The two checks therefore depend on this order.
  fs::remove(noVariance / "transformer" / "diffusion_pytorch_model.safetensors");
  EXPECT_EQ(errorOf(c), ImageError::missingComponent("transformer"));

  // The built-in shapes against the tiny directory: the first compared key differs.
  c = components();
  // components() has pointed root back at the intact directory, so only the shapes disagree. The
  // text encoder's configuration is checked before its network is built, so nothing of the larger
  // size is allocated.
  c.shapes = Shapes::klein4B();
  EXPECT_EQ(errorOf(c), ImageError::configMismatch("hidden_size"));
}

TEST_F(Flux2PipelineTest, WeightsThatDoNotFitTheNetworkFailAtLoading) {
  const fs::path extra = dir_->path() / "extra";
  flux2::testing::writeModelDirectory(extra, Shapes::tiny(), 3);
  // The file is read whole, given one more tensor of 16 · 16 · 1 · 1 = 256 zeros and written back
  // to the same path, so the extra key is the only difference.
  array::Weights vae = array::loadArrayFile(extra / "vae" / "diffusion_pytorch_model.safetensors");
  // The first residual block of the middle keeps its width: it has no shortcut.
  vae.set("decoder.mid_block.resnets.0.conv_shortcut.weight", {16, 16, 1, 1}, std::vector<float>(256, 0.0f));
  array::saveArrays(extra / "vae" / "diffusion_pytorch_model.safetensors", vae);
  ImageComponents c = components();
  c.root = extra;
  try {
    generate({"x", 16, 16, 1, 0}, c, nullptr);
    // Reached only if generate accepts the extra tensor, which would otherwise let the test pass
    // without checking anything.
    ADD_FAILURE();
  } catch (const array::ModuleUpdateError& e) {
    EXPECT_EQ(e.kind(), array::ModuleUpdateError::Kind::extraKey);
    EXPECT_EQ(e.key(), "decoder.mid_block.resnets.0.conv_shortcut.weight");
  }
}

}  // namespace
}  // namespace tolvane::flux2
