// The SigLIP tower on the GPU against the CPU tower on tiny generated
// towers: the same image features within kFeatureTolerance.

#include "engine/gpu/siglip_gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "engine/core/json.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/tiny_tower_configs.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/vision/tiny_siglip.h"

namespace nerrin {
namespace {

using vision_test::TinySiglip;
using vision_test::TinySiglipSpec;

// An absolute bound on each value. The two towers do their float arithmetic in different orders,
// so exact equality is not expected between them.
constexpr float kFeatureTolerance = 2e-4f;

class SiglipGpuTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so a machine without a device reports
  // skipped rather than failed.
  void SetUp() override {
    if (metal_device_name().empty()) GTEST_SKIP() << "no Vulkan device on this machine";
  }
};

// Writes each generated tower to a temporary directory, loads it once and hands the same weights
// object to both encoders, so a gap can come only from how they compute.
TEST_F(SiglipGpuTest, AgreesWithTheCpuTower) {
  struct Case {
    const char* label;
    TinySiglipSpec spec;
  };
  // With 16 tokens on a 4 x 4 grid the pooling window is 1, which leaves the norms and projection
  // to be tested without layers. The last case has 20 / 2 = 10 patches per side and windows of 2,
  // giving 25 tokens.
  const Case cases[] = {
      {"4x4 patches pooled 2x2", TinySiglipSpec{}},
      {"no layers, window 1", TinySiglipSpec{.layers = 0, .tokens = 16}},
      // 100 patches: attention runs over two blocks of 64 keys.
      {"10x10 patches pooled 5x5", TinySiglipSpec{.hidden = 32, .intermediate = 40, .heads = 4, .image_size = 20,
                                                  .patch = 2, .tokens = 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TinySiglip tower(c.spec);
    testing::TempDir dir;
    testing::TinyModelDirectory files(dir.path());
    // The text width sets the projector's output size, and the tower supplies its own vision
    // members so that config and tensors agree.
    const std::string config = "{\"model_type\":\"gemma3\",\"text_config\":{\"hidden_size\":" +
                               std::to_string(c.spec.text_hidden) + "}," + tower.vision_config_members() + "}";
    files.set_file("config.json", config);
    tower.add_to(files.shard());
    files.write();
    const auto weights = SiglipWeights::load(dir.path(), Json::parse(config));
    auto cpu = make_siglip_cpu(weights, 1);
    auto gpu = make_siglip_metal(weights);
    EXPECT_STREQ(gpu->backend(), "metal");
    // A fixed seed gives the same pixels on each run, so a failure can be reproduced.
    std::mt19937 rng(11);
    Image image{c.spec.image_size, c.spec.image_size,
                std::vector<std::uint8_t>(static_cast<std::size_t>(c.spec.image_size * c.spec.image_size * 3))};
    for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng() & 0xFF);
    const std::vector<float> want = cpu->encode(image);
    const std::vector<float> got = gpu->encode(image);
    // Must stop the test on a mismatch, since largest_gap compares only the common length and
    // would miss absent rows.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(gpu_test::largest_gap(got, want), kFeatureTolerance);
    // A second image through the same tower: no state carries over.
    EXPECT_EQ(gpu->encode(image), got);
  }
}

}  // namespace
}  // namespace nerrin
