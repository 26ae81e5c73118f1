// The deformable convolution against the formula computed directly in double
// precision: every tap sampled bilinearly at its offset (zero outside the
// image), scaled by its modulation and summed with the kernel.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

#include "compute-service/MLXBgRemove/birefnet_checkpoint_test_support.h"
#include "compute-service/MLXBgRemove/birefnet_tensors.h"

namespace tolvane::birefnet {
namespace {

// The comma expression calls the helper for its side effect during static initialisation, before
// the tests run; the value true merely gives the constant something to hold.
const bool kOneComputeThread = (testing::useOneComputeThread(), true);

// output[h, w, o] = Σ Wr[o, ky, kx, c] · m · bilinear(x, c, h − k/2 + ky + dy, w − k/2 + kx + dx)
at::Tensor reference(const at::Tensor& x, const at::Tensor& offsets, const at::Tensor& modulation,
                     const at::Tensor& regular, std::int64_t k) {
  // The converted tensors are kept in named variables because the accessors below point into their
  // storage and do not keep it alive.
  const at::Tensor xd = x.to(at::kDouble).contiguous(), od = offsets.to(at::kDouble).contiguous(),
                   md = modulation.to(at::kDouble).contiguous(), wd = regular.to(at::kDouble).contiguous();
  const std::int64_t H = x.size(1), W = x.size(2), C = x.size(3), O = regular.size(0), pad = k / 2;
  const auto X = xd.accessor<double, 4>();
  const auto OFF = od.accessor<double, 4>();
  const auto M = md.accessor<double, 4>();
  const auto R = wd.accessor<double, 4>();
  at::Tensor out = at::zeros({1, H, W, O}, at::kDouble);
  auto Y = out.accessor<double, 4>();
  // A corner outside the image counts as zero, so a sample near the edge fades out instead of
  // repeating the border pixel.
  const auto pixel = [&](std::int64_t yy, std::int64_t xx, std::int64_t c) {
    return (yy < 0 || yy >= H || xx < 0 || xx >= W) ? 0.0 : X[0][yy][xx][c];
  };
  for (std::int64_t h = 0; h < H; ++h)
    for (std::int64_t w = 0; w < W; ++w)
      for (std::int64_t ky = 0; ky < k; ++ky)
        for (std::int64_t kx = 0; kx < k; ++kx) {
          // Taps are numbered row by row, and each owns two offset channels. For k = 3, ky = 1 and
          // kx = 2 the tap is 5, with dy in channel 10 and dx in channel 11.
          const std::int64_t kk = ky * k + kx;
          const double sy = static_cast<double>(h - pad + ky) + OFF[0][h][w][2 * kk];
          const double sx = static_cast<double>(w - pad + kx) + OFF[0][h][w][2 * kk + 1];
          const double m = M[0][h][w][kk];
          // Skipping the tap equals adding zero. The negated form also skips a NaN position, which
          // fails every comparison and could not be converted to an index.
          if (!(sy > -1 && sy < H && sx > -1 && sx < W)) continue;
          // The floor is needed before the cast, which truncates towards zero: -0.5 must give row
          // -1 with ly = 0.5, not row 0 with a negative fraction.
          const std::int64_t y0 = static_cast<std::int64_t>(std::floor(sy)), x0 = static_cast<std::int64_t>(std::floor(sx));
          const double ly = sy - y0, lx = sx - x0;
          for (std::int64_t c = 0; c < C; ++c) {
            // The four weights sum to 1: ly = 0.25 and lx = 0.5 give 0.375, 0.375, 0.125 and
            // 0.125.
            const double v = (1 - ly) * (1 - lx) * pixel(y0, x0, c) + (1 - ly) * lx * pixel(y0, x0 + 1, c) +
                             ly * (1 - lx) * pixel(y0 + 1, x0, c) + ly * lx * pixel(y0 + 1, x0 + 1, c);
            for (std::int64_t o = 0; o < O; ++o) Y[0][h][w][o] += R[o][ky][kx][c] * m * v;
          }
        }
  return out;
}

// Parameters of one layer with kernels already in [out, kh, kw, in] order. Leaving a bias or the
// regular kernel undefined makes weightsOf omit its key.
struct Layer {
  at::Tensor offsetWeight, offsetBias, modulatorWeight, modulatorBias, regular;
};

// Weights of one deformable convolution under "d", prepared layout.
Weights weightsOf(const Layer& layer) {
  // Fills the map directly instead of going through prepare, which would insist on a full
  // checkpoint's tensor count and permute the kernels.
  auto impl = std::make_unique<Weights::Impl>();
  impl->arrays["d.offset_conv.weight"] = layer.offsetWeight;
  if (layer.offsetBias.defined()) impl->arrays["d.offset_conv.bias"] = layer.offsetBias;
  impl->arrays["d.modulator_conv.weight"] = layer.modulatorWeight;
  if (layer.modulatorBias.defined()) impl->arrays["d.modulator_conv.bias"] = layer.modulatorBias;
  if (layer.regular.defined()) impl->arrays["d.regular_conv.weight"] = layer.regular;
  return Weights(std::move(impl));
}

Layer randomLayer(std::int64_t c, std::int64_t o, std::int64_t k, double offsetScale) {
  Layer l;
  // Each output sums k·k·c products, so dividing by the root of that count keeps the spread near
  // offsetScale at any size. For k = 7 and c = 300 there are 14700 terms, whose sum would
  // otherwise spread about 121 times wider.
  l.offsetWeight = at::randn({2 * k * k, k, k, c}) * (offsetScale / std::sqrt(static_cast<double>(k * k * c)));
  l.offsetBias = at::randn({2 * k * k}) * offsetScale;
  l.modulatorWeight = at::randn({k * k, k, k, c}) * 0.3;
  l.modulatorBias = at::randn({k * k}) * 0.3;
  l.regular = at::randn({o, k, k, c}) / std::sqrt(static_cast<double>(k * k * c));
  return l;
}

// What the network computes for the offsets and modulation of `layer`.
std::pair<at::Tensor, at::Tensor> sampling(const Layer& layer, const at::Tensor& x, std::int64_t k) {
  // Repeats the offset and modulation steps of deformableConv with the same conv, so the
  // comparison with reference exercises the sampling and the kernel sum, not these convolutions.
  const at::Tensor offsets = conv(x, layer.offsetWeight, layer.offsetBias.defined() ? &layer.offsetBias : nullptr, k / 2);
  const at::Tensor modulation =
      at::sigmoid(conv(x, layer.modulatorWeight, layer.modulatorBias.defined() ? &layer.modulatorBias : nullptr, k / 2)) * 2.0;
  return {offsets, modulation};
}

TEST(DeformableConvTest, MatchesTheDirectDoublePrecisionSumForEveryKernelSize) {
  at::manual_seed(7);
  // Offsets of several pixels send taps across and beyond the edges.
  for (const std::int64_t k : {1, 3, 7}) {
    // Unequal height and width expose swapped axes. On the 6×6 image a 7-wide kernel reaches past
    // an edge at every pixel even without offsets.
    for (const auto& [h, w, c, o] : std::vector<std::array<std::int64_t, 4>>{{9, 11, 5, 4}, {6, 6, 300, 3}}) {
      const Layer layer = randomLayer(c, o, k, 2.5);
      const at::Tensor x = at::randn({1, h, w, c});
      const at::Tensor got = deformableConv("d", x, k, weightsOf(layer));
      const auto [offsets, modulation] = sampling(layer, x, k);
      const at::Tensor want = reference(x, offsets, modulation, layer.regular, k);
      ASSERT_EQ(got.sizes(), want.sizes());
      // The largest single deviation is judged, so one wrong pixel cannot be averaged away; the
      // tolerance leaves room for float32 rounding in the result.
      const double error = (got.to(at::kDouble) - want).abs().max().item<double>();
      EXPECT_LT(error, 1e-5) << "k " << k << " C " << c;
    }
  }
}

TEST(DeformableConvTest, WithNoOffsetAndUnitModulationItIsAnOrdinaryConvolution) {
  at::manual_seed(3);
  for (const std::int64_t k : {1, 3}) {
    Layer layer = randomLayer(6, 5, k, 0);
    layer.offsetWeight.zero_();
    layer.offsetBias = at::Tensor();
    layer.modulatorWeight.zero_();  // logit 0: 2·sigmoid(0) = 1
    layer.modulatorBias = at::Tensor();  // optional
    const at::Tensor x = at::randn({1, 8, 7, 6});
    const at::Tensor got = deformableConv("d", x, k, weightsOf(layer));
    // With zero offsets each tap lands on a whole pixel, so one corner has weight 1 and the others
    // 0. Both paths treat pixels outside the image as zero, so the borders must agree as well.
    const at::Tensor want = conv(x, layer.regular, nullptr, k / 2);
    EXPECT_LT((got - want).abs().max().item<double>(), 1e-5) << k;
  }
}

TEST(DeformableConvTest, SamplesOnOrPastTheBorderSeeZeroAndHalfWayInSeesHalfARow) {
  // One channel of ones, 4×4, k = 1: the result is the sampled value times
  // the modulation (1) times the kernel (1).
  const at::Tensor x = at::ones({4, 4, 1});
  const auto sample = [&](float dy, float dx) {
    // One row for each of the 4×4 pixels, with dy and dx for the single tap.
    at::Tensor offsets = at::zeros({16, 2});
    offsets.select(1, 0).fill_(dy);
    offsets.select(1, 1).fill_(dx);
    // With k = 1 there is no padding shift, so pixel (0, 0) samples exactly at (dy, dx).
    return deformableColumns(x, offsets, at::ones({16, 1}), 1, 0)[0][0].item<float>();  // pixel (0, 0)
  };
  EXPECT_FLOAT_EQ(sample(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(sample(-1, 0), 0.0f);   // sy = -1 exactly
  EXPECT_FLOAT_EQ(sample(0, -1), 0.0f);   // sx = -1 exactly
  EXPECT_FLOAT_EQ(sample(4, 0), 0.0f);    // sy = H
  EXPECT_FLOAT_EQ(sample(0, 4), 0.0f);    // sx = W
  // The floor of -0.5 is -1, so row 0 is the lower corner with weight 0.5 and row -1 adds nothing.
  EXPECT_FLOAT_EQ(sample(-0.5f, 0), 0.5f);  // half of row 0, the row above is outside
  // Here row 3 is the upper corner with weight 0.5, and row 4 does not exist.
  EXPECT_FLOAT_EQ(sample(3.5f, 0), 0.5f);   // half of row 3
}

TEST(DeformableConvTest, AMissingRegularKernelIsNamedAndMissingBiasesAreAllowed) {
  Layer layer = randomLayer(3, 2, 3, 1);
  layer.offsetBias = at::Tensor();
  layer.modulatorBias = at::Tensor();
  const at::Tensor x = at::randn({1, 5, 5, 3});
  EXPECT_NO_THROW(deformableConv("d", x, 3, weightsOf(layer)));
  layer.regular = at::Tensor();
  // The exception is caught by hand so that its key and message can be checked as well as its
  // type.
  try {
    deformableConv("d", x, 3, weightsOf(layer));
    FAIL() << "no error";
  } catch (const GraphError& error) {
    EXPECT_EQ(error, GraphError::missingTensor("d.regular_conv.weight"));
    EXPECT_STREQ(error.what(), "BiRefNet checkpoint is missing d.regular_conv.weight");
  }
}

}  // namespace
}  // namespace tolvane::birefnet
