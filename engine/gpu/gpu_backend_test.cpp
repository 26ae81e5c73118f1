// Tower selection once the GPU library is linked: VisionEncoder::load gives
// the GPU tower for "metal" (a software device included), the CPU tower for
// "cpu", and for "auto" the GPU tower only on a hardware GPU.

#include "engine/gpu/gpu_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "engine/gpu/tiny_tower_configs.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/vision/tiny_siglip.h"
#include "engine/vision/tower_test_support.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {
namespace {

using testing::error_of;

// The two backends round differently, so their features are compared within this bound and not for
// equality.
constexpr float kTowerTolerance = 2e-4f;

// The three writers share one signature so that the case table below can hold them as plain
// function pointers.
std::string write_gemma4(const testing::TempDir& dir) {
  return vision_test::gemma4_tensors({}, 3).write(dir.path(), gpu_test::kGemma4Config);
}

std::string write_qwen(const testing::TempDir& dir) {
  return vision_test::qwen_tensors({.family = 2, .depth = 1}, 4)
      .write(dir.path(), gpu_test::qwen_config(2, 1), {{"preprocessor_config.json", gpu_test::kQwenPreprocessor}});
}

// The config takes its text width from the same default spec that builds the tower, so the two
// agree. The tensors must join the shard before write() puts the files on disk.
std::string write_siglip(const testing::TempDir& dir) {
  vision_test::TinySiglip tower(vision_test::TinySiglipSpec{});
  testing::TinyModelDirectory files(dir.path());
  files.set_file("config.json", "{\"model_type\":\"gemma3\",\"text_config\":{\"hidden_size\":" +
                                    std::to_string(vision_test::TinySiglipSpec{}.text_hidden) + "}," +
                                    tower.vision_config_members() + "}");
  tower.add_to(files.shard());
  files.write();
  return dir.path();
}

class GpuTowersTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running at all.
  void SetUp() override {
    if (metal_device_name().empty()) GTEST_SKIP() << "no Vulkan device on this machine";
  }
};

TEST_F(GpuTowersTest, LoadOffersTheGpuTowers) {
  struct Case {
    const char* label;
    std::string (*write)(const testing::TempDir&);
  };
  const Case cases[] = {{"gemma4", &write_gemma4}, {"qwen", &write_qwen}, {"siglip", &write_siglip}};
  // On a machine with only a software device this is "cpu", while the explicit "metal" request
  // below must still give the GPU tower.
  const char* automatic = metal_available() ? "metal" : "cpu";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const std::string path = c.write(dir);
    auto cpu = VisionEncoder::load(path, "cpu", 1);
    auto gpu = VisionEncoder::load(path, "metal", 1);
    auto chosen = VisionEncoder::load(path, "auto", 1);
    ASSERT_TRUE(cpu && gpu && chosen);
    EXPECT_STREQ(cpu->backend(), "cpu");
    EXPECT_STREQ(gpu->backend(), "metal");
    EXPECT_STREQ(chosen->backend(), automatic);
    // A tower whose fixed_size() is below 8 is asked for 8 x 8; target_size then turns the request
    // into sides the tower accepts.
    const std::int32_t side = std::max(gpu->fixed_size(), 8);
    const auto [w, h] = gpu->target_size(side, side);
    // The fixed seed gives the same pixels on every run, so a gap that is too large can be
    // reproduced. Both encoders get the same image.
    std::mt19937 rng(5);
    Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 3))};
    for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
    const std::vector<float> want = cpu->encode(image);
    const std::vector<float> got = gpu->encode(image);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(gpu_test::largest_gap(got, want), kTowerTolerance);
  }
}

// An explicit "metal" must fail for a family without a GPU tower and not fall back to the CPU
// quietly.
TEST_F(GpuTowersTest, FamiliesWithoutAGpuTowerStayOnTheCpu) {
  testing::TempDir dir;
  const std::string config =
      R"({"model_type":"glm_ocr","image_token_id":5,"text_config":{"hidden_size":12},)"
      R"("vision_config":{"model_type":"glm_ocr_vision"}})";
  vision_test::TowerTensors{}.write(dir.path(), config);
  EXPECT_EQ(error_of([&] { VisionEncoder::load(dir.path(), "metal", 1); }),
            "nerrin: glm_ocr vision: the image encoder requires the CPU backend");
  testing::TempDir other;
  // The directory holds a complete model, which leaves the backend name as the reason for the
  // error.
  const std::string path = write_gemma4(other);
  EXPECT_EQ(error_of([&] { VisionEncoder::load(path, "vulkan", 1); }),
            "nerrin: unknown or unavailable backend 'vulkan'");
}

}  // namespace
}  // namespace nerrin
