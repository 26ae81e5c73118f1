/*
 * Compares the normalisation kernels with LibTorch's own operators, in float and in bfloat16. The
 * kernel tests run their checks through bothLoops, which switches the process-wide loop flag, so
 * the vector and plain versions face the same inputs and expectations. Widths are chosen to give
 * full and partial groups of 16 channels. The last test goes through nets::LayerNorm instead and
 * uses whichever loops are active.
 */
#include "packages/sabledraw/norm_kernels.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <limits>

#include "packages/sabledraw/diffusion_networks.h"

namespace tolvane::sabledraw {
namespace {

// Runs `body` with the AVX-512 loops and with the plain ones (where the
// processor has the former).
template <typename Body>
void bothLoops(Body body) {
  // The flag is global to the process, so its first value is remembered and put back for later
  // tests. On a processor without AVX-512 the body runs once, with false.
  const bool vector = kernels::vectorLoops();
  if (vector) body(true);
  kernels::useVectorLoopsForTesting(false);
  body(false);
  kernels::useVectorLoopsForTesting(vector);
}

// data_ptr checks that the tensor really holds BFloat16 before the cast reinterprets its elements
// as the bit patterns the kernels take.
const std::uint16_t* bits(const at::Tensor& t) { return reinterpret_cast<const std::uint16_t*>(t.data_ptr<c10::BFloat16>()); }
std::uint16_t* bits(at::Tensor& t) { return reinterpret_cast<std::uint16_t*>(t.data_ptr<c10::BFloat16>()); }

// Widths with and without a partial last group of 16 channels.
constexpr std::int64_t kWidths[] = {5, 16, 20, 320};

TEST(NormKernelsTest, ScaleShiftAndSiluMatchLibTorchInBothTypes) {
  const c10::InferenceMode inference;
  // With 7 rows, a write past the end of a partial group would land in the following row and show
  // up in the comparison.
  for (const std::int64_t width : kWidths) {
    // Large magnitudes reach the clamped ends of the exponential.
    const at::Tensor x = at::randn({7, width}) * 30;
    const at::Tensor scale = at::rand({width}) + 0.5, shift = at::randn({width});
    const at::Tensor affine = x * scale + shift;
    bothLoops([&](bool vector) {
      SCOPED_TRACE(testing::Message() << "width " << width << (vector ? " vector" : " plain"));
      for (const bool silu : {false, true}) {
        const at::Tensor expected = silu ? at::silu(affine) : affine;
        at::Tensor y = at::empty_like(x);
        kernels::scaleShiftRows(x.data_ptr<float>(), y.data_ptr<float>(), 7, width, scale.data_ptr<float>(),
                                shift.data_ptr<float>(), silu);
        EXPECT_TRUE(at::allclose(y, expected, 1e-5, 1e-5));
        // bfloat16 in and out: the float result rounded once.
        const at::Tensor xb = x.to(at::kBFloat16);
        // The expectation starts from xb, not x, because converting x has already rounded it;
        // comparing with affine would count that input error against the kernel.
        const at::Tensor affineB = xb.to(at::kFloat) * scale + shift;
        at::Tensor yb = at::empty_like(xb);
        kernels::scaleShiftRows(bits(xb), bits(yb), 7, width, scale.data_ptr<float>(), shift.data_ptr<float>(), silu);
        // Neighbouring bfloat16 values lie at most 2^-7, about 0.0078, apart in relative terms, so
        // the tolerance of 1e-2 accepts a result one step off.
        EXPECT_TRUE(at::allclose(yb.to(at::kFloat), (silu ? at::silu(affineB) : affineB).to(at::kBFloat16).to(at::kFloat),
                                 1e-2, 1e-2));
      }
    });
  }
}

TEST(NormKernelsTest, BFloat16RoundsToNearestEvenAndKeepsNaN) {
  const c10::InferenceMode inference;
  // y = 1 * scale + 0 narrows each scale: halfway cases go to the even
  // neighbour (1 + 2^-8 down to 1, 1 + 3 x 2^-8 up to 1 + 2^-6), as
  // LibTorch's conversion does; NaN stays NaN and infinities stay.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Besides the ties and special values, 3.0e38 lies near the top of the finite range and must not
  // turn into infinity, and 1.3e-3 is an ordinary value that needs rounding.
  const at::Tensor scale = at::tensor({1.00390625f, 1.01171875f, -1.00390625f, nan, inf, -inf, 3.0e38f, 1.3e-3f});
  const at::Tensor ones = at::ones({8}, at::kBFloat16), zeros = at::zeros({8});
  const at::Tensor expected = scale.to(at::kBFloat16).to(at::kFloat);
  bothLoops([&](bool vector) {
    SCOPED_TRACE(vector ? "vector" : "plain");
    at::Tensor y = at::empty({8}, at::kBFloat16);
    kernels::scaleShiftRows(bits(ones), bits(y), 1, 8, scale.data_ptr<float>(), zeros.data_ptr<float>(), false);
    const at::Tensor got = y.to(at::kFloat);
    // NaN is unequal to itself, so at::equal would fail on that element. It is checked alone, then
    // set to zero on both sides; the remaining elements must match exactly.
    EXPECT_TRUE(std::isnan(got[3].item<float>()));
    got[3] = 0;
    expected[3] = 0;
    EXPECT_TRUE(at::equal(got, expected)) << got;
  });
}

TEST(NormKernelsTest, GroupSumsAndLayerNormMatchLibTorch) {
  const c10::InferenceMode inference;
  for (const std::int64_t width : kWidths) {
    const at::Tensor x = at::randn({9, width}) * 3 + 1;
    const at::Tensor weight = at::randn({width}), bias = at::randn({width});
    bothLoops([&](bool vector) {
      SCOPED_TRACE(testing::Message() << "width " << width << (vector ? " vector" : " plain"));
      // Starting from ones instead of zeros exposes a kernel that overwrites the totals; hence the
      // + 1 in the expected values.
      at::Tensor sums = at::ones({width}), squares = at::ones({width});
      kernels::accumulateChannels(x.data_ptr<float>(), 9, width, sums.data_ptr<float>(), squares.data_ptr<float>());
      EXPECT_TRUE(at::allclose(sums, x.sum(0) + 1, 1e-5, 1e-4)) << "added to what was there";
      EXPECT_TRUE(at::allclose(squares, (x * x).sum(0) + 1, 1e-5, 1e-4));

      at::Tensor y = at::empty_like(x);
      kernels::layerNormRows(x.data_ptr<float>(), y.data_ptr<float>(), 9, width, weight.data_ptr<float>(),
                             bias.data_ptr<float>(), 1e-5f);
      EXPECT_TRUE(at::allclose(y, at::layer_norm(x, {width}, weight, bias, 1e-5), 1e-4, 1e-4));
      const at::Tensor xb = x.to(at::kBFloat16);
      at::Tensor yb = at::empty_like(xb);
      kernels::layerNormRows(bits(xb), bits(yb), 9, width, weight.data_ptr<float>(), bias.data_ptr<float>(), 1e-5f);
      // The reference is left in full float here, so the wider tolerance has to cover the kernel's
      // final rounding to bfloat16.
      EXPECT_TRUE(at::allclose(yb.to(at::kFloat), at::layer_norm(xb.to(at::kFloat), {width}, weight, bias, 1e-5), 2e-2, 2e-2));
    });
  }
}

// Width 24 makes one full group of 16 channels and a partial one of 8. The weight and bias are
// replaced after init so that scaling and shifting have a visible effect.
TEST(NormKernelsTest, LayerNormOfTheNetworksInBothTypes) {
  const c10::InferenceMode inference;
  array::Module module;
  nets::LayerNorm norm;
  norm.init(module, "norm", 24);
  norm.weight = at::randn({24});
  norm.bias = at::randn({24});
  const at::Tensor x = at::randn({2, 3, 24}) * 2;
  const at::Tensor reference = at::layer_norm(x, {24}, norm.weight, norm.bias, 1e-5);
  EXPECT_TRUE(at::allclose(norm(x), reference, 1e-4, 1e-4));
  // A strided view is read as its values; bfloat16 weights work too.
  EXPECT_TRUE(at::allclose(norm(x.transpose(0, 1)), reference.transpose(0, 1), 1e-4, 1e-4));
  // Assigning new tensors to the copy's members leaves those of norm in float, so reference still
  // describes the same layer.
  nets::LayerNorm half = norm;
  half.weight = norm.weight.to(at::kBFloat16);
  half.bias = norm.bias.to(at::kBFloat16);
  const at::Tensor y = half(x.to(at::kBFloat16));
  EXPECT_EQ(y.scalar_type(), at::kBFloat16);
  // Input, weight, bias and output have all been rounded to bfloat16 while the reference has not,
  // so this tolerance is the loosest in the file.
  EXPECT_TRUE(at::allclose(y.to(at::kFloat), reference, 5e-2, 5e-2));
}

}  // namespace
}  // namespace tolvane::sabledraw
