/*
 * Loads a tiny Llama checkpoint, written into a temporary directory before each test, through
 * load_model and looks at the decoder that comes back. The tests pin which backend a load lands
 * on, the exact error texts for backend names it cannot honour, and how a prefill chunk of 0 is
 * treated.
 */
#include "engine/loading/load_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/core/error.h"
#include "engine/testing/error_of.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/model/config_test_support.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::error_of;

class LoadModelTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::TinyModel(testing::kLlama).write(dir_.path()); }
  testing::TempDir dir_;
};

TEST_F(LoadModelTest, AutoResolvesToTheCpuWithoutAGpu) {
  if (metal_available()) GTEST_SKIP() << "this machine has a GPU";
  auto model = load_model(dir_.path(), {});
  EXPECT_STREQ(model->backend(), "cpu");
  EXPECT_STREQ(model->kv_cache(), "f32");
}

TEST_F(LoadModelTest, BackendNames) {
  LoadOptions upper;
  upper.backend = "CPU";
  EXPECT_EQ(error_of([&] { load_model(dir_.path(), upper); }), "nerrin: unknown backend 'CPU'");
  LoadOptions metal;
  metal.backend = "metal";
  // An explicit "metal" skips the metal_available() check that "auto" goes through, so the
  // expected outcome hangs on whether a device has a name.
  if (metal_device_name().empty())
    EXPECT_EQ(error_of([&] { load_model(dir_.path(), metal); }), "nerrin: metal: no Vulkan device on this system");
  else
    EXPECT_STREQ(load_model(dir_.path(), metal)->backend(), "metal");
  LoadOptions missing_dir;
  missing_dir.backend = "nonsense";
  EXPECT_NE(error_of([&] { load_model(dir_.path() + "/absent", missing_dir); }), "nerrin: unknown backend 'nonsense'")
      << "the weights load before the backend name is looked at";
}

TEST_F(LoadModelTest, ChunkBelowOneBehavesAsOne) {
  LoadOptions options;
  options.backend = "cpu";
  options.prefill_chunk = 0;
  auto model = load_model(dir_.path(), options);
  const int tokens[3] = {1, 2, 3};
  model->prefill(tokens, 3);
  EXPECT_EQ(model->position(), 3);
  // Two tokens are refused because the chunk of 0 was raised to 1, while prefill above took three
  // tokens by splitting them.
  EXPECT_EQ(error_of([&] { model->verify(tokens, 2); }), "nerrin: verify takes 1 to prefill_chunk tokens");
}

}  // namespace
}  // namespace nerrin
