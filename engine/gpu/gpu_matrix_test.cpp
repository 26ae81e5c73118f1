// The matrix kernel against the CPU's own dequantisation, for every stored
// format, on a real Vulkan device (Mesa's CPU driver where there is no GPU).

#include "engine/gpu/gpu_matrix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/dtype.h"
#include "engine/gpu/gpu_device.h"
#include "engine/testing/error_of.h"

namespace nerrin::gpu {
namespace {

using testing::error_of;

// bits picks the storage path: 0 builds dense elements and leaves group and scale_dtype unread,
// while any other value builds packed codes with per-group scales.
struct Format {
  const char* label;
  int bits;  // 0: dense
  int group;
  DType scale_dtype;
  bool mxfp4;
  DType dense_dtype;
  int cols;
};

// Storage for one random matrix in a format, and the Linear viewing it.
struct RandomMatrix {
  std::vector<std::uint32_t> codes;
  std::vector<std::uint16_t> scales;
  std::vector<std::uint16_t> biases;
  std::vector<std::uint8_t> exponents;
  std::vector<std::uint8_t> dense;
  // Points into the vectors above, so it is good only while this object lives; in a copy it would
  // still point at the original's storage.
  Linear linear;

  RandomMatrix(const Format& f, int rows, std::mt19937& rng) {
    std::uniform_real_distribution<float> small(-0.25f, 0.25f);
    // BF16 is the top half of the float's bits, so the value is truncated, not rounded. That costs
    // the test nothing, since the CPU and the GPU both start from the stored bits.
    const auto to16 = [&](float v, DType t) -> std::uint16_t {
      if (t == DType::BF16) return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16);
      return std::bit_cast<std::uint16_t>(static_cast<_Float16>(v));
    };
    linear.name = f.label;
    linear.rows = rows;
    linear.cols = f.cols;
    if (f.bits == 0) {
      linear.dense_dtype = f.dense_dtype;
      const std::size_t count = static_cast<std::size_t>(rows) * f.cols;
      dense.resize(count * dtype_size(f.dense_dtype));
      for (std::size_t i = 0; i < count; ++i) {
        const float v = small(rng);
        if (f.dense_dtype == DType::F32) std::memcpy(dense.data() + 4 * i, &v, 4);
        else {
          const std::uint16_t h = to16(v, f.dense_dtype);
          std::memcpy(dense.data() + 2 * i, &h, 2);
        }
      }
      linear.dense = dense.data();
      return;
    }
    linear.bits = f.bits;
    linear.group_size = f.group;
    linear.mxfp4 = f.mxfp4 ? 1 : 0;
    linear.scale_dtype = f.scale_dtype;
    // A row must fill whole 32-bit words, because the upload sizes rows that way: 3 bits by 96
    // columns is 288 bits, or 9 words. Columns in the format table are picked to keep this exact.
    codes.resize(static_cast<std::size_t>(rows) * f.cols * f.bits / 32);
    for (auto& w : codes) w = static_cast<std::uint32_t>(rng());
    linear.codes = codes.data();
    // Integer division drops a partial group: 96 columns in groups of 64 give one scale per row,
    // and the last 32 codes have none.
    const std::size_t groups = static_cast<std::size_t>(rows) * (f.cols / f.group);
    if (f.mxfp4) {
      // Biased by 127, these exponents give scales from 2^-9 to 2^3.
      std::uniform_int_distribution<int> e(118, 130);
      for (std::size_t g = 0; g < groups; ++g) exponents.push_back(static_cast<std::uint8_t>(e(rng)));
      exponents[0] = 0;  // the subnormal 2^-127
      linear.mx_scales = exponents.data();
      return;
    }
    for (std::size_t g = 0; g < groups; ++g) {
      // Scales stay within 0.025 of zero, so that even an 8-bit code of 255 adds at most about 6.4
      // to its bias. They may be negative.
      scales.push_back(to16(small(rng) * 0.1f, f.scale_dtype));
      biases.push_back(to16(small(rng), f.scale_dtype));
    }
    linear.scales = scales.data();
    linear.biases = biases.data();
  }
};

class GpuMatrixTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, which is why the tests use device_ without a
  // null check. Passing true lets a software device serve.
  void SetUp() override {
    device_ = GpuDevice::open(true);
    if (!device_) GTEST_SKIP() << "no Vulkan device on this machine";
  }
  // Buffers keep a pointer to their device. Those made in a test body are locals, gone before the
  // fixture drops this.
  std::unique_ptr<GpuDevice> device_;
};

TEST_F(GpuMatrixTest, ProductsMatchTheCpuDequantisationInEveryFormat) {
  const Format formats[] = {
      {"2-bit/32/bf16", 2, 32, DType::BF16, false, DType::F32, 128},
      {"3-bit/64/bf16", 3, 64, DType::BF16, false, DType::F32, 128},  // codes straddle words
      {"3-bit/32/f16", 3, 32, DType::F16, false, DType::F32, 96},
      {"4-bit/64/f16", 4, 64, DType::F16, false, DType::F32, 128},
      {"4-bit/64 partial group", 4, 64, DType::BF16, false, DType::F32, 96},  // the last 32 inputs take no part
      {"5-bit/32/bf16", 5, 32, DType::BF16, false, DType::F32, 160},
      {"6-bit/64/f16", 6, 64, DType::F16, false, DType::F32, 128},
      {"8-bit/32/bf16", 8, 32, DType::BF16, false, DType::F32, 64},
      {"mxfp4", 4, 32, DType::BF16, true, DType::F32, 128},
      {"dense f32", 0, 0, DType::BF16, false, DType::F32, 72},
      {"dense f16", 0, 0, DType::BF16, false, DType::F16, 72},
      {"dense bf16", 0, 0, DType::BF16, false, DType::BF16, 70},
  };
  // One fixed seed feeds all formats in turn, so a failure repeats, but adding or moving a format
  // changes the data of those after it.
  std::mt19937 rng(7);
  for (const Format& f : formats) {
    SCOPED_TRACE(f.label);
    const int rows = 13;  // the subgroup kernel's groups of eight rows, and a partial one
    RandomMatrix m(f, rows, rng);
    // Subgroup sums where the device has them, and the shared-memory fallback.
    for (const bool subgroups : {false, device_->subgroup_arithmetic()}) {
    // On a device without subgroup arithmetic both passes take the shared-memory path.
    SCOPED_TRACE(subgroups ? "subgroup sums" : "shared-memory sums");
    GpuMatrices matrices(*device_, subgroups);  // it knows uploads by address: one per matrix's lifetime
    const GpuLinear g = matrices.upload(m.linear);
    // 1 row (decoding), and 9 rows: a full group of eight and a partial one.
    for (const int n : {1, 9}) {
      std::vector<float> x(static_cast<std::size_t>(n) * f.cols);
      std::uniform_real_distribution<float> input(-1.0f, 1.0f);
      for (float& v : x) v = input(rng);
      Buffer xb = device_->private_buffer(x.size() * sizeof(float));
      // Shared, so the results can be read through the mapping once submit() has waited; the input
      // is private and goes through a staging copy.
      Buffer yb = device_->shared_buffer(static_cast<std::size_t>(n) * rows * sizeof(float));
      device_->upload(xb, 0, x.data(), x.size() * sizeof(float));
      // The uploads run and finish on their own before recording starts; only the product is in
      // this pass.
      device_->begin();
      matrices.matmul(g, xb, n, yb);
      device_->submit();
      std::vector<float> row(f.cols);
      for (int r = 0; r < rows; ++r) {
        // The reference weights come from the same stored bytes that were uploaded, one row at a
        // time, and serve every token.
        dequantize_row(m.linear, r, row.data());
        for (int t = 0; t < n; ++t) {
          double want = 0, magnitude = 0;
          for (int k = 0; k < f.cols; ++k) {
            want += static_cast<double>(row[k]) * x[static_cast<std::size_t>(t) * f.cols + k];
            // Sums the sizes of the terms, not their signed values. When large terms cancel, want
            // may be near zero while rounding error still grows with the terms, so a tolerance
            // relative to want would fail correct kernels.
            magnitude += std::abs(static_cast<double>(row[k]) * x[static_cast<std::size_t>(t) * f.cols + k]);
          }
          // Output is laid out token by token: with 13 rows, token 1 row 2 is element 15. A
          // magnitude of 20 allows an error of 2e-4, and the 1e-30 keeps the bound above zero when
          // all terms vanish.
          EXPECT_NEAR(yb.as<float>()[t * rows + r], want, 1e-5 * magnitude + 1e-30)
              << "row " << r << " token " << t << " of " << n;
        }
      }
    }
    }
  }
}

TEST_F(GpuMatrixTest, TiedMatricesShareOneUpload) {
  std::mt19937 rng(3);
  RandomMatrix m({"f32", 0, 0, DType::BF16, false, DType::F32, 64}, 4, rng);
  GpuMatrices matrices(*device_);
  const GpuLinear a = matrices.upload(m.linear);
  // The cache key is the data address plus the count and format, so the same Linear finds the
  // first buffer.
  const GpuLinear b = matrices.upload(m.linear);
  EXPECT_EQ(a.buffer.get(), b.buffer.get());
  Linear empty = m.linear;
  // The copy keeps the cached matrix's address; the size check has to come before the lookup for
  // this to fail.
  empty.rows = 0;
  empty.name = "model.norm";
  EXPECT_EQ(error_of([&] { matrices.upload(empty); }), "nerrin: metal: model.norm: an empty matrix");
  Linear seven = m.linear;
  // Non-zero bits leave the dense path, and the width is refused before any code pointer is read.
  seven.bits = 7;
  seven.group_size = 32;
  seven.name = "w";
  EXPECT_EQ(error_of([&] { matrices.upload(seven); }), "nerrin: metal: w: the GPU kernels read 2, 3, 4, 5, 6 or 8-bit codes");
}

TEST_F(GpuMatrixTest, PipelinesAreCachedPerFormatKey) {
  EXPECT_EQ(GpuDevice::kernel_key("matmul", {4, 64, 1, 0, 0}), "matmul/4/64/1/0/0");
  EXPECT_EQ(GpuDevice::kernel_key("add", {}), "add");
  // This reference is held across later kernel() calls, which works because inserting into a
  // std::map does not move its existing entries.
  const Kernel& bf16 = device_->kernel("matmul", {4, 64, 1, 0, 0});
  const Kernel& again = device_->kernel("matmul", {4, 64, 1, 0, 0});
  // Differs only in the third constant, the BF16 scales flag, which is enough for a pipeline of
  // its own.
  const Kernel& f16 = device_->kernel("matmul", {4, 64, 0, 0, 0});
  EXPECT_EQ(&bf16, &again);
  EXPECT_EQ(bf16.pipeline, again.pipeline);
  EXPECT_NE(bf16.pipeline, f16.pipeline);
  EXPECT_EQ(error_of([&] { device_->kernel("qmv"); }), "nerrin: metal: missing kernel qmv");
}

TEST_F(GpuMatrixTest, BuffersAndThreadLimits) {
  EXPECT_EQ(device_->private_buffer(0).size(), 16u);
  EXPECT_EQ(device_->shared_buffer(10).size(), 16u);
  // 16 is a floor, not a rounding step: 10 bytes become 16, but 17 stay 17.
  EXPECT_EQ(device_->shared_buffer(17).size(), 17u);
  EXPECT_NE(device_->shared_buffer(4).mapped(), nullptr);
  // A private buffer may be mapped on a CPU device, so null is demanded only elsewhere.
  EXPECT_EQ(device_->private_buffer(4).mapped() == nullptr || device_->runs_on_cpu(), true);
  const std::uint32_t most = device_->max_threads();
  EXPECT_NO_THROW(device_->check_threads("attn", most));
  EXPECT_EQ(error_of([&] { device_->check_threads("attn", most + 1); }),
            "nerrin: metal: attn compiles for at most " + std::to_string(most) +
                " threads per threadgroup; its dispatch needs " + std::to_string(most + 1));
  // Round trips through a private buffer go by staging copies.
  Buffer b = device_->private_buffer(64);
  const std::vector<std::uint32_t> words = {1, 2, 3, 0xFFFFFFFFu};
  device_->upload(b, 16, words.data(), 16);
  std::vector<std::uint32_t> back(4);
  device_->download(b, 16, back.data(), 16);
  EXPECT_EQ(back, words);
  // The offset lies inside the buffer but the end does not: 56 + 16 is 72, past 64.
  EXPECT_EQ(error_of([&] { device_->upload(b, 56, words.data(), 16); }), "nerrin: metal: an upload runs past its buffer");
}

}  // namespace
}  // namespace nerrin::gpu
