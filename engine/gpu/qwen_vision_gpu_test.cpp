// The Qwen image towers on the GPU against the CPU towers on tiny generated
// towers of every family: the same rows and deepstack rows within
// kQwenFeatureTolerance, with windows cut at the image edge for Qwen2.5-VL.

#include "engine/gpu/qwen_vision_gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "engine/core/json.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/tiny_tower_configs.h"
#include "engine/testing/temp_dir.h"
#include "engine/vision/tower_test_support.h"

namespace nerrin {
namespace {

constexpr float kQwenFeatureTolerance = 2e-4f;

class QwenVisionGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (metal_device_name().empty()) GTEST_SKIP() << "no Vulkan device on this machine";
  }
};

TEST_F(QwenVisionGpuTest, AgreesWithTheCpuTower) {
  for (int family : {0, 1, 2}) {
    SCOPED_TRACE("family " + std::to_string(family));
    testing::TempDir dir;
    const std::string config = gpu_test::qwen_config(family);
    vision_test::qwen_tensors({.family = family}, static_cast<std::uint32_t>(21 + family))
        .write(dir.path(), config, {{"preprocessor_config.json", gpu_test::kQwenPreprocessor}});
    const auto weights = Qwen35VisionWeights::load(dir.path(), Json::parse(config));
    auto cpu = make_qwen3_5_vision_cpu(weights, 1);
    auto gpu = make_qwen3_5_vision_metal(weights);
    EXPECT_STREQ(gpu->backend(), "metal");
    // 10 x 6 patches: Qwen2.5-VL windows of 4 x 4 patches, the last column
    // and row of windows cut short; then a square image after the larger
    // one so the buffers serve a smaller grid.
    for (auto [w, h] : {std::pair{20, 12}, std::pair{8, 8}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      ASSERT_EQ(gpu->target_size(w, h), std::make_pair(w, h));
      std::mt19937 rng(static_cast<std::uint32_t>(w * 100 + h));
      Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 3))};
      for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
      const ImageFeatures want = cpu->encode_features(image);
      const ImageFeatures got = gpu->encode_features(image);
      ASSERT_EQ(got.rows.size(), want.rows.size());
      EXPECT_LE(gpu_test::largest_gap(got.rows, want.rows), kQwenFeatureTolerance);
      ASSERT_EQ(got.deepstack.size(), want.deepstack.size());
      EXPECT_EQ(want.deepstack.size(), family == 0 ? 2u : 0u);
      for (std::size_t k = 0; k < got.deepstack.size(); ++k) {
        EXPECT_EQ(got.deepstack[k].size(), want.rows.size()) << "deepstack " << k;
        EXPECT_LE(gpu_test::largest_gap(got.deepstack[k], want.deepstack[k]), kQwenFeatureTolerance) << "deepstack " << k;
      }
    }
  }
}

}  // namespace
}  // namespace nerrin
