// The Gemma 4 image tower on the GPU against the CPU tower on a tiny
// generated tower: the same image features within kGemma4FeatureTolerance, for
// square and wide images.

#include "engine/gpu/gemma4_vision_gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "engine/core/json.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/tiny_tower_configs.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/vision/tower_test_support.h"

namespace nerrin {
namespace {

using gpu_test::kGemma4Config;
using testing::error_of;

constexpr float kGemma4FeatureTolerance = 2e-4f;

class Gemma4VisionGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (metal_device_name().empty()) GTEST_SKIP() << "no Vulkan device on this machine";
  }
};

TEST_F(Gemma4VisionGpuTest, AgreesWithTheCpuTower) {
  testing::TempDir dir;
  vision_test::gemma4_tensors({}, 5).write(dir.path(), kGemma4Config);
  const auto weights = Gemma4VisionWeights::load(dir.path(), Json::parse(kGemma4Config));
  auto cpu = make_gemma4_vision_cpu(weights, 1);
  auto gpu = make_gemma4_vision_metal(weights);
  EXPECT_STREQ(gpu->backend(), "metal");
  // A wide image (6 x 2 patches, 3 x 1 tokens) turns rows and columns apart;
  // the largest image comes second so the buffers grow and then serve a
  // smaller one.
  for (auto [w, h] : {std::pair{8, 8}, std::pair{12, 4}, std::pair{4, 4}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::mt19937 rng(static_cast<std::uint32_t>(w * 100 + h));
    Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 3))};
    for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
    const std::vector<float> want = cpu->encode(image);
    const std::vector<float> got = gpu->encode(image);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(gpu_test::largest_gap(got, want), kGemma4FeatureTolerance);
  }
  EXPECT_EQ(error_of([&] { gpu->encode(Image{6, 4, std::vector<std::uint8_t>(72)}); }),
            "nerrin: a 6x4 image is not an accepted size: sides must be multiples of 4 (resize to target_size)");
}

}  // namespace
}  // namespace nerrin
