// The RRDB network on generated checkpoints against the same network in
// double precision (rrdb_test_support), and what a checkpoint without its
// trunk or with a gap in it answers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "compute-service/Upscale/rrdb_net.h"
#include "compute-service/Upscale/rrdb_test_support.h"
#include "platform/array/array_weights.h"
#include "platform/error/domain_error.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::upscale {
namespace {

using ::tolvane::testing::TempDir;

// A fixed seed repeats the same image, so a failing case can be run again.
std::vector<double> randomImage(int h, int w, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<double> rgb(static_cast<std::size_t>(h) * w * 3);
  for (double& v : rgb) v = value(random);
  return rgb;
}

// Goes through a real file, so the loader and its channels-last layout are tested along with the
// network.
array::Weights loaded(const testing::Checkpoint& checkpoint, const TempDir& dir, const std::string& name) {
  return array::loadArrayFile(testing::writeCheckpoint(checkpoint, dir / name));
}

TEST(RRDBNetTest, MatchesTheDoublePrecisionNetwork) {
  const TempDir dir("rrdb");
  struct Case {
    testing::Shapes shapes;
    int height, width;
  };
  // Shapes are features, growth and blocks. Unequal sides expose swapped height and width, and the
  // single pixel makes every first-stage convolution work mostly on padding.
  const Case cases[] = {{{8, 4, 2}, 6, 5}, {{5, 3, 1}, 1, 1}, {{6, 2, 3}, 3, 7}};
  int n = 0;
  for (const Case& c : cases) {
    const testing::Checkpoint checkpoint = testing::makeCheckpoint(c.shapes, 40 + n);
    // The loaded weights are a temporary gone after this statement, so the network must keep alive
    // whatever it uses. n rises here: the first case takes checkpoint seed 40 but image seed 8,
    // and failure messages count shapes from 1.
    const RRDBNet network(loaded(checkpoint, dir, "c" + std::to_string(n++) + ".safetensors"));
    EXPECT_EQ(network.blocks(), c.shapes.blocks);
    const std::vector<double> image = randomImage(c.height, c.width, 7 + n);
    const std::vector<float> input(image.begin(), image.end());
    const std::vector<float> got = network.forward(input, c.height, c.width);
    const std::vector<double> expected = testing::referenceForward(checkpoint, image, c.height, c.width);
    // Both sides grow fourfold, hence 16: a 6 x 5 image gives 24 * 20 * 3 = 1440 values. Fatal,
    // because the loop below indexes both vectors.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(16 * c.height * c.width * 3));
    ASSERT_EQ(expected.size(), got.size());
    // The largest error and the largest expected magnitude. The tolerance grows with the latter
    // only above 1: a spread of 3 allows 6e-5, one of 0.5 still 2e-5.
    double worst = 0, spread = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::abs(got[i] - expected[i]));
      spread = std::max(spread, std::abs(expected[i]));
    }
    // float32 against double over a few hundred terms per output.
    EXPECT_LT(worst, 2e-5 * std::max(1.0, spread)) << "shape " << n;
    EXPECT_GT(spread, 1e-3) << "the output is not trivially zero";
  }
}

TEST(RRDBNetTest, CountsTrunkBlocksByTheirLargestIndex) {
  // The third case shows that neither order nor gaps matter. The fourth collects names that must
  // not count: a non-digit index, an empty one, one with no dot after it and a different prefix.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"conv_first.weight"}, 0},
      {{"body.0.rdb1.conv1.weight"}, 1},
      {{"body.0.x", "body.12.rdb1.conv1.weight", "body.3.y"}, 13},
      {{"body.x.rdb1.conv1.weight", "body..a", "body.7", "bodyy.3.a"}, 0},
      {{"body.2.rdb1.conv1.weight"}, 3},
  };
  for (const auto& [keys, count] : cases) {
    array::Weights weights;
    // One-element tensors are enough, since blockCount reads only the names.
    for (const auto& key : keys) weights.set(key, {1}, std::vector<float>{0.0f});
    EXPECT_EQ(blockCount(weights), count) << keys.front();
  }
}

TEST(RRDBNetTest, CheckpointsWithoutTheirTrunkOrWithAGapAreRefused) {
  const TempDir dir("rrdb-missing");
  testing::Checkpoint gap = testing::makeCheckpoint({4, 2, 3}, 5);
  // Leaves blocks 0 and 2, so the count remains 3. The closing dot in the prefix would keep a name
  // such as "body.10." from matching.
  std::erase_if(gap.layers, [](const auto& layer) { return layer.first.rfind("body.1.", 0) == 0; });
  const RRDBNet network(loaded(gap, dir, "gap.safetensors"));
  EXPECT_EQ(network.blocks(), 3);
  const std::vector<float> pixel(3, 0.5f);
  try {
    // Construction accepts the gap; the error comes once block 0 is done and the first layer of
    // block 1 is looked up.
    network.forward(pixel, 1, 1);
    ADD_FAILURE() << "a trunk block is missing";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.domain(), kGraphErrorDomain);
    // The number of GraphErrorCase::missingTensor, written out so that a reordered enum fails
    // here.
    EXPECT_EQ(error.code(), 0);
    EXPECT_STREQ(error.what(), "Upscale checkpoint is missing body.1.rdb1.conv1.weight/.bias");
  }

  testing::Checkpoint trunkless = testing::makeCheckpoint({4, 2, 1}, 6);
  // "conv_body" does not start with "body." and stays, so only the trunk is gone.
  std::erase_if(trunkless.layers, [](const auto& layer) { return layer.first.rfind("body.", 0) == 0; });
  try {
    // Refused by the constructor itself, before any forward pass, unlike the gap above.
    const RRDBNet refused(loaded(trunkless, dir, "trunkless.safetensors"));
    ADD_FAILURE() << "no trunk block";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), 1);
    EXPECT_STREQ(error.what(), "Upscale checkpoint has no RRDB blocks");
  }
}

}  // namespace
}  // namespace tolvane::upscale
