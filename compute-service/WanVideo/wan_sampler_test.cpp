/*
 * Tests the sampler and the checkpoint remaps declared in wan_networks.h. The sampler is run next
 * to a scalar reference that keeps its own history, each side feeding its output back in as the
 * next sample, so an error in any step carries into the later ones. The schedule tables and the
 * small linear solver are checked on their own against literal numbers. The remap tests build
 * small weight sets whose values count up from zero, pass them through a sanitize function, and
 * compare the resulting keys, shapes and, for one kernel, an element.
 */
#include <ATen/ATen.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "compute-service/WanVideo/wan_networks.h"

namespace tolvane::wan {
namespace {

// The sampler's update rule written out on plain doubles, one latent value
// per element, from the published description of the method: data
// prediction x0 = x − σ v, the bh2 predictor with one difference term of
// weight ½, and the corrector with the 2 × 2 system solved by Cramer's rule.
struct ReferenceUniPC {
  // Noise levels, one more than there are steps: step i reads s[i] and s[i + 1], so n must be
  // s.size() − 1.
  std::vector<double> s;
  std::vector<double> m0, m1;  // older and newer data predictions
  // The corrected sample the previous step predicted from; the next corrector starts again from
  // it, not from the prediction it is replacing.
  std::vector<double> last;
  // The order is the one chosen by the previous call until step() recomputes it, so the corrector
  // repeats the order of the prediction it corrects. The warm count stops at 2 and holds back the
  // second-order form until a second data prediction exists.
  int order = 1, warm = 0;
  std::int64_t i = 0, n = 0;

  // Half the log signal-to-noise ratio, log((1 − σ) / σ). It grows as σ falls, so h is positive
  // along a falling schedule; the two ends are returned as infinities instead of taking the log of
  // zero.
  static double lambda(double sigma) {
    if (sigma >= 1) return -std::numeric_limits<double>::infinity();
    if (sigma <= 0) return std::numeric_limits<double>::infinity();
    return std::log(1 - sigma) - std::log(sigma);
  }

  // One call first corrects the incoming sample with the fresh model output, then predicts the
  // sample at s[i + 1]. Calls must follow the schedule in order, since the corrector reads what
  // the call before left in last, m0, m1 and order.
  std::vector<double> step(const std::vector<double>& v, std::vector<double> x) {
    const std::size_t k = static_cast<std::size_t>(i);
    std::vector<double> x0(x.size());
    // The data prediction comes from the sample as received. Correcting x first would pair v with
    // a sample the model never saw.
    for (std::size_t e = 0; e < x.size(); ++e) x0[e] = x[e] - s[k] * v[e];
    if (i > 0 && !last.empty() && s[k] != 0) {  // corrector
      const double st = s[k], s0 = s[k - 1], h = lambda(st) - lambda(s0), B = std::expm1(-h);
      // The second difference reaches back to s[k − 2], so it needs i ≥ 2 as well as an older
      // prediction; at i = 1 the unsigned index would wrap around.
      const bool second = order == 2 && i >= 2 && !m0.empty();
      const double rk = second ? (lambda(s[k - 2]) - lambda(s0)) / h : 0;
      // b = [φ(h)/h − 1, 2 (φ/h − 1 − h... )] as the factorial recursion gives.
      const double hh = -h;
      const double b0 = (B / hh - 1) / B;
      const double b1 = 2 * ((B / hh - 1) / hh - 0.5) / B;
      // Cramer's rule on the rows [1, 1] and [rk, 1], whose determinant is 1 − rk. On a falling
      // schedule rk is negative, because s[k − 2] is noisier than s0 while h is positive, so the
      // determinant stays above 1.
      const double rho0 = (b0 - b1) / (1 - rk), rho1 = (b1 - rk * b0) / (1 - rk);
      for (std::size_t e = 0; e < x.size(); ++e) {
        const double base = st / s0 * last[e] - (1 - st) * B * m1[e];
        const double d1t = x0[e] - m1[e];
        // The first-order form has a single unknown and takes the fixed weight ½ instead of a
        // solved one.
        const double sum = second ? rho0 * (m0[e] - m1[e]) / rk + rho1 * d1t : 0.5 * d1t;
        x[e] = base - (1 - st) * B * sum;
      }
    }
    // History shifts only after the corrector has used it. From here on m1 is this step's
    // prediction and m0 the one before, so the predictor below can use m0 with s[k − 1].
    m0 = m1;
    m1 = x0;
    // With n = 50 this gives order 1 at i = 0 (warm + 1 is 1), 2 for the middle steps, and 1 again
    // at i = 49, where n − i is 1.
    order = static_cast<int>(std::min<std::int64_t>({n - i, warm + 1, 2}));
    last = x;
    std::vector<double> out(x.size());
    const double st = s[k + 1], s0 = s[k];
    // At σ = 0 the step h is infinite and expm1(−h) is −1, so the update below shrinks to x0.
    // Returning x0 directly keeps infinities out of the arithmetic.
    if (st == 0) {
      out = x0;
    } else {
      const double h = lambda(st) - lambda(s0), B = std::expm1(-h);
      for (std::size_t e = 0; e < x.size(); ++e) {
        out[e] = st / s0 * x[e] - (1 - st) * B * x0[e];
        if (order == 2 && i > 0 && !m0.empty()) {
          // Ratio of the previous step to this one in λ, with the sign reversed: two equal steps
          // give rk = −1, and the difference term then continues the trend from m0 to x0.
          const double rk = (lambda(s[k - 1]) - lambda(s0)) / h;
          out[e] -= (1 - st) * B * 0.5 * (m0[e] - x0[e]) / rk;
        }
      }
    }
    if (warm < 2) ++warm;
    ++i;
    return out;
  }
};

// Runs both samplers for the full schedule, once without a shift and once with shift 5, and
// compares after each step so that a failure names the first step that drifts.
TEST(UniPCScheduler, FiftyStepsMatchTheDoublePrecisionReference) {
  for (const double shift : {1.0, 5.0}) {
    SCOPED_TRACE(shift);
    UniPCScheduler sampler;
    sampler.setTimesteps(50, shift);
    ReferenceUniPC reference;
    // The reference takes over the sampler's own sigmas, so this test judges the update rule
    // alone; the schedule values have their own test below.
    reference.s.assign(sampler.sigmas().begin(), sampler.sigmas().end());
    reference.n = 50;
    // Double input leaves room for the 1e-9 bound, which single precision could not meet.
    at::Tensor x = at::randn({64}, at::kDouble);
    std::vector<double> rx(x.data_ptr<double>(), x.data_ptr<double>() + 64);
    for (int step = 0; step < 50; ++step) {
      // A velocity that depends on the sample and the step, as a model's does.
      const at::Tensor v = at::sin(x * 1.3 + step * 0.1) - x * 0.5;
      std::vector<double> rv(64);
      // The velocity is recomputed from the reference's own sample, not copied from the tensor
      // side, so the two trajectories stay independent.
      for (std::size_t e = 0; e < 64; ++e) rv[e] = std::sin(rx[e] * 1.3 + step * 0.1) - rx[e] * 0.5;
      x = sampler.step(v, x);
      rx = reference.step(rv, rx);
      double worst = 0;
      for (std::size_t e = 0; e < 64; ++e) worst = std::max(worst, std::fabs(x.data_ptr<double>()[e] - rx[e]));
      ASSERT_LT(worst, 1e-9) << "step " << step;
    }
  }
}

// The unshifted rows are 0.999 scaled by 4/4, 3/4, 2/4, 1/4 and 0. A shift s maps σ to sσ / (1 +
// (s − 1)σ): 0.74925 with shift 5 gives 3.74625 / 3.997 = 0.93727. Timesteps are 1000σ with the
// fraction dropped, so 624.69 becomes 624 and 999.8 becomes 999.
TEST(UniPCScheduler, ScheduleTablesAndTheFirstAndLastSteps) {
  const struct {
    std::int64_t steps;
    double shift;
    // Holds one entry more than timesteps, because the closing 0 is a target and not a model call.
    // Zero steps leave just that 0.
    std::vector<float> sigmas;
    std::vector<float> timesteps;
  } cases[] = {
      {4, 1.0, {0.999f, 0.74925f, 0.4995f, 0.24975f, 0.0f}, {999, 749, 499, 249}},
      {4, 5.0, {0.9998f, 0.93727f, 0.83306f, 0.62469f, 0.0f}, {999, 937, 833, 624}},
      {0, 5.0, {0.0f}, {}},
  };
  for (const auto& c : cases) {
    const std::vector<float> sigmas = sigmaSchedule(c.steps, c.shift);
    ASSERT_EQ(sigmas.size(), c.sigmas.size());
    // The expected values are written to five decimals and may be off by 5e-6 from rounding, hence
    // the bound just above that.
    for (std::size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(sigmas[i], c.sigmas[i], 6e-6) << i;
    EXPECT_EQ(timestepSchedule(sigmas), c.timesteps);
  }
  // One step returns the data prediction itself: x − σ₀ v.
  for (const auto& [shift, sigma] : {std::pair{1.0, 0.999f}, std::pair{5.0, 0.9998f}}) {
    UniPCScheduler sampler;
    sampler.setTimesteps(1, shift);
    const at::Tensor x = at::ones({3}), v = at::full({3}, 2.0f);
    EXPECT_NEAR(sampler.sigmas()[0], sigma, 1e-6f);
    // Exact equality is asked for: with one step the next sigma is 0, so no predictor arithmetic
    // may touch the result.
    EXPECT_TRUE(at::equal(sampler.step(v, x), x - v * sampler.sigmas()[0]));
  }
}

// The first system has a zero in the leading position and can only be solved by swapping rows: x₁
// = 2 and x₀ = 3. A singular system must not throw but show itself through a non-finite element,
// and an empty system has an empty solution.
TEST(UniPCScheduler, SolvePivotsOnTheStrictlyLargerRow) {
  EXPECT_EQ(UniPCScheduler::solve({{0, 1}, {1, 0}}, {2, 3}), (std::vector<double>{3, 2}));
  const std::vector<double> singular = UniPCScheduler::solve({{1, 1}, {1, 1}}, {1, 2});
  EXPECT_FALSE(std::isfinite(singular[0]) && std::isfinite(singular[1]));
  EXPECT_TRUE(UniPCScheduler::solve({}, {}).empty());
  EXPECT_EQ(logSNR(1.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(logSNR(0.0), std::numeric_limits<double>::infinity());
}

// ---- Key remaps

array::Weights weightsOf(const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& entries) {
  array::Weights w;
  for (const auto& [key, shape] : entries) {
    std::int64_t n = 1;
    for (const auto d : shape) n *= d;
    std::vector<float> values(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    w.set(key, shape, values);
  }
  return w;
}

std::vector<std::int64_t> shapeOf(const array::Weights& w, const std::string& key) { return w.info(key).shape; }

// Eleven entries go in and ten come out, since shared.weight and encoder.embed_tokens.weight both
// become token_embedding.weight. A name no rule covers, such as lm_head.weight, passes through
// unchanged.
TEST(WeightRemaps, TextEncoderNames) {
  const array::Weights out = sanitizeT5(weightsOf({{"shared.weight", {4, 2}},
                                                   {"encoder.embed_tokens.weight", {4, 2}},
                                                   {"encoder.final_layer_norm.weight", {2}},
                                                   {"encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", {32, 2}},
                                                   {"encoder.block.7.layer.1.DenseReluDense.wi_0.weight", {3, 2}},
                                                   {"encoder.block.7.layer.1.DenseReluDense.wi_1.weight", {3, 2}},
                                                   {"encoder.block.7.layer.1.DenseReluDense.wo.weight", {2, 3}},
                                                   {"encoder.block.7.layer.0.SelfAttention.q.weight", {2, 2}},
                                                   {"encoder.block.7.layer.0.layer_norm.weight", {2}},
                                                   {"encoder.block.7.layer.1.layer_norm.weight", {2}},
                                                   {"lm_head.weight", {4, 2}}}));
  EXPECT_EQ(out.keys(), (std::vector<std::string>{"blocks.0.pos_embedding.embedding.weight", "blocks.7.attn.q.weight",
                                                  "blocks.7.ffn.fc1.weight", "blocks.7.ffn.fc2.weight",
                                                  "blocks.7.ffn.gate_proj.weight", "blocks.7.norm1.weight",
                                                  "blocks.7.norm2.weight", "lm_head.weight", "norm.weight",
                                                  "token_embedding.weight"}));
}

TEST(WeightRemaps, VAENamesKernelsAndGains) {
  // Built anew for each call, so the second remap starts from the same input as the first.
  const auto in = [] {
    return weightsOf({{"decoder.up_blocks.0.upsampler.resample.1.weight", {4, 4, 3, 3}},
                      {"decoder.conv_in.weight", {5, 4, 3, 3, 3}},
                      {"decoder.conv_in.bias", {5}},
                      {"decoder.norm_out.gamma", {4, 1, 1, 1}},
                      {"decoder.mid_block.attentions.0.norm.gamma", {4, 1, 1}},
                      {"post_quant_conv.weight", {4, 4, 1, 1, 1}},
                      {"quant_conv.weight", {8, 8, 1, 1, 1}},
                      {"encoder.conv_in.weight", {4, 12, 3, 3, 3}},
                      {"decoder.other.weight", {3, 2}}});
  };
  // Without the flag the entries under encoder. and quant_conv. are dropped, while post_quant_conv
  // stays: matching must not be a plain search for the shorter name inside it.
  const array::Weights without = sanitizeVAE(in(), false);
  EXPECT_EQ(without.keys(), (std::vector<std::string>{"decoder.conv_in.bias", "decoder.conv_in.weight",
                                                      "decoder.mid_block.attentions.0.norm.gamma", "decoder.norm_out.gamma",
                                                      "decoder.other.weight", "decoder.up_blocks.0.upsampler.resample.weight",
                                                      "post_quant_conv.weight"}));
  // Convolution kernels move the input channel axis to the end, in five dimensions and in four
  // alike; gammas lose their unit axes, and a two-dimensional weight keeps its shape.
  EXPECT_EQ(shapeOf(without, "decoder.conv_in.weight"), (std::vector<std::int64_t>{5, 3, 3, 3, 4}));
  EXPECT_EQ(shapeOf(without, "decoder.up_blocks.0.upsampler.resample.weight"), (std::vector<std::int64_t>{4, 3, 3, 4}));
  EXPECT_EQ(shapeOf(without, "post_quant_conv.weight"), (std::vector<std::int64_t>{4, 1, 1, 1, 4}));
  EXPECT_EQ(shapeOf(without, "decoder.norm_out.gamma"), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(shapeOf(without, "decoder.mid_block.attentions.0.norm.gamma"), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(shapeOf(without, "decoder.other.weight"), (std::vector<std::int64_t>{3, 2}));
  // The transposed kernel holds input channel i at the last axis.
  const std::vector<float> k = without.floats("decoder.up_blocks.0.upsampler.resample.weight");
  // The source shape is 4 × 4 × 3 × 3, so one step along its second axis skips 3 · 3 = 9 values.
  EXPECT_EQ(k[1], 9.0f) << "[0, 0, 0, 1] is stored [0, 1, 0, 0]";
  const array::Weights with = sanitizeVAE(in(), true);
  EXPECT_TRUE(with.contains("quant_conv.weight"));
  EXPECT_TRUE(with.contains("encoder.conv_in.weight"));
}

// Several names fit more than one pattern: scale_shift_table occurs both bare, as the head's, and
// inside a block, and the two must end up under different keys.
TEST(WeightRemaps, TransformerNamesTakeTheFirstRuleThatMatches) {
  const array::Weights out = sanitizeTransformer(weightsOf({{"scale_shift_table", {1, 2, 4}},
                                                            {"blocks.29.scale_shift_table", {1, 6, 4}},
                                                            {"blocks.0.attn1.to_out.0.weight", {4, 4}},
                                                            {"blocks.3.attn1.to_q.weight", {4, 4}},
                                                            {"blocks.3.attn2.to_out.0.bias", {4}},
                                                            {"blocks.3.attn1.norm_k.weight", {4}},
                                                            {"blocks.3.norm2.weight", {4}},
                                                            {"blocks.3.ffn.net.0.proj.weight", {8, 4}},
                                                            {"blocks.3.ffn.net.2.bias", {4}},
                                                            {"condition_embedder.time_proj.weight", {24, 4}},
                                                            {"patch_embedding.weight", {4, 48, 1, 2, 2}},
                                                            {"proj_out.bias", {192}}}));
  EXPECT_EQ(out.keys(), (std::vector<std::string>{"blocks.0.self_attn.o.weight", "blocks.29.modulation",
                                                  "blocks.3.cross_attn.o.bias", "blocks.3.ffn.fc1.weight",
                                                  "blocks.3.ffn.fc2.bias", "blocks.3.norm3.weight",
                                                  "blocks.3.self_attn.norm_k.weight", "blocks.3.self_attn.q.weight",
                                                  "head.head.bias", "head.modulation", "patch_embedding_proj.weight",
                                                  "time_projection.weight"}));
  // The patch kernel is flattened into a linear weight: 48 · 1 · 2 · 2 = 192 inputs for each of 4
  // outputs. One that is already flat, as below, is only renamed.
  EXPECT_EQ(shapeOf(out, "patch_embedding_proj.weight"), (std::vector<std::int64_t>{4, 192}));
  const array::Weights flat = sanitizeTransformer(weightsOf({{"patch_embedding.weight", {4, 192}}}));
  EXPECT_EQ(shapeOf(flat, "patch_embedding_proj.weight"), (std::vector<std::int64_t>{4, 192}));
}

}  // namespace
}  // namespace tolvane::wan
