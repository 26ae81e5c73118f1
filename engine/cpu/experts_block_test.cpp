/*
 * Checks ExpertsBlock against expected values worked out by hand on tiny matrices. The fixture
 * turns float lists into Linear views and sets the few config fields the routing needs; the tests
 * then fill a DecoderLayer, call run, and compare the output rows. After run, the block still
 * holds the chosen experts, their weights and the routed counts, so these are read from it
 * afterwards. Here the same rows serve as router input and expert input.
 */
#include "engine/cpu/experts_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nerrin::cpu_detail {
namespace {

// Dense F32 matrices over vectors the fixture keeps alive.
class ExpertsBlockTest : public ::testing::Test {
 protected:
  // Values are row-major, one row per output and one column per input. The Linear holds a raw
  // pointer into storage_, so it must not outlive the fixture. Later calls may grow storage_, but
  // that moves the inner vectors and leaves their heap buffers, and so the earlier pointers, in
  // place.
  Linear matrix(std::int64_t rows, std::int64_t cols, std::vector<float> values) {
    storage_.push_back(std::move(values));
    Linear linear;
    linear.rows = rows;
    linear.cols = cols;
    linear.dense = reinterpret_cast<const std::uint8_t*>(storage_.back().data());
    linear.dense_dtype = DType::F32;
    return linear;
  }

  static DecoderConfig config(int hidden, int experts, int k, int width) {
    DecoderConfig c;
    c.hidden_size = hidden;
    c.num_experts = experts;
    c.num_experts_per_tok = k;
    c.moe_intermediate_size = width;
    return c;
  }

  std::vector<std::vector<float>> storage_;
  ThreadPool pool_{2};
  ExpertsBlock block_;
};

TEST_F(ExpertsBlockTest, ClampedSwigluClampsTheGateFromAboveAndTheUpValueBothWays) {
  DecoderConfig c = config(1, 1, 1, 1);
  c.activation = Activation::swiglu_clamped;
  c.swiglu_limit = 7.0f;
  DecoderLayer layer;
  layer.router = matrix(1, 1, {0.0f});
  layer.expert_gate.push_back(matrix(1, 1, {10.0f}));
  layer.expert_up.push_back(matrix(1, 1, {-9.0f}));
  layer.expert_down.push_back(matrix(1, 1, {1.0f}));
  const float x = 1.0f;
  float out = 0;
  block_.run(c, layer, 1, &x, &x, &out, pool_);
  EXPECT_NEAR(out, (-7.0 + 1.0) * 7.0 / (1.0 + std::exp(-11.914)), 1e-5);
}

TEST_F(ExpertsBlockTest, OneTokenGetsTheGatedSharedExpertPlusItsWeightedExpert) {
  DecoderConfig c = config(2, 2, 1, 1);
  c.shared_expert_intermediate_size = 1;
  c.shared_expert_gate = true;
  c.routed_scaling_factor = 1.5f;
  DecoderLayer layer;
  layer.router = matrix(2, 2, {0.2f, -0.1f, 0.6f, 0.3f});  // expert 1 wins
  for (int e = 0; e < 2; ++e) {
    layer.expert_gate.push_back(matrix(1, 2, {0.3f + e, -0.2f}));
    layer.expert_up.push_back(matrix(1, 2, {0.1f, 0.4f * e}));
    layer.expert_down.push_back(matrix(2, 1, {1.0f, -2.0f + e}));
  }
  layer.shared_gate_proj = matrix(1, 2, {0.5f, 0.5f});
  layer.shared_up_proj = matrix(1, 2, {1.0f, -1.0f});
  layer.shared_down_proj = matrix(2, 1, {2.0f, 3.0f});
  layer.shared_expert_gate = matrix(1, 2, {0.7f, -0.4f});
  const float x[2] = {0.8f, -0.6f};
  float out[2];
  block_.run(c, layer, 1, x, x, out, pool_);

  const auto silu_gated = [](double g, double u) { return u * g / (1 + std::exp(-g)); };
  // The logits are 0.22 and 0.30, so expert 1 wins by a small margin.
  const double l0 = 0.2 * 0.8 + 0.1 * 0.6, l1 = 0.6 * 0.8 - 0.3 * 0.6;
  // The softmax runs over both experts before the pick: 1.5 * 0.52 gives about 0.78. Normalising
  // over the chosen expert alone would give 1.5.
  const double weight = 1.5 * std::exp(l1) / (std::exp(l0) + std::exp(l1));
  // The shared expert is scaled by the sigmoid of its own gate, here sigmoid(0.8), and not by the
  // routed factor 1.5.
  const double shared = silu_gated(0.5 * 0.8 - 0.5 * 0.6, 0.8 + 0.6) / (1 + std::exp(-(0.7 * 0.8 + 0.4 * 0.6)));
  const double routed = silu_gated(1.3 * 0.8 + 0.2 * 0.6, 0.1 * 0.8 - 0.4 * 0.6);
  EXPECT_EQ(block_.chosen(0)[0], 1);
  EXPECT_NEAR(block_.weights(0)[0], weight, 1e-6);
  EXPECT_NEAR(out[0], 2 * shared + weight * routed, 1e-5);
  // The down matrix of expert 1 is {1, -1}, hence the minus sign on the routed part.
  EXPECT_NEAR(out[1], 3 * shared - weight * routed, 1e-5);
}

TEST_F(ExpertsBlockTest, EveryExpertRunsOverEveryTokenWhenAllAreChosen) {
  DecoderConfig c = config(2, 3, 3, 1);
  c.routing = Routing::softmax_topk;
  c.routed_scaling_factor = 2.0f;
  DecoderLayer layer;
  layer.router = matrix(3, 2, {0.1f, 0.2f, -0.3f, 0.4f, 0.5f, -0.6f});
  for (int e = 0; e < 3; ++e) {
    layer.expert_gate.push_back(matrix(1, 2, {1.0f, 1.0f}));
    layer.expert_up.push_back(matrix(1, 2, {1.0f, 0.0f}));
    layer.expert_down.push_back(matrix(2, 1, {1.0f, 1.0f}));
  }
  const float x[8] = {0.5f, 1.0f, -1.0f, 0.25f, 2.0f, 0.0f, 0.3f, 0.3f};
  float out[8];
  block_.run(c, layer, 4, x, x, out, pool_);
  for (int e = 0; e < 3; ++e) EXPECT_EQ(block_.routed_count(e), 4);
  for (int t = 0; t < 4; ++t) {
    const float* w = block_.weights(t);
    // With all three experts chosen the weights sum to the scaling factor, whatever the router
    // logits are.
    EXPECT_NEAR(w[0] + w[1] + w[2], 2.0, 1e-6) << t;
    // Identical experts: the output is the scaling factor times one expert's.
    const double g = x[2 * t] + x[2 * t + 1], u = x[2 * t];
    EXPECT_NEAR(out[2 * t], 2.0 * u * g / (1 + std::exp(-g)), 1e-5) << t;
  }
}

TEST_F(ExpertsBlockTest, UnchosenExpertsAreSkippedAndNotCountedAsTraffic) {
  DecoderConfig c = config(1, 4, 1, 1);
  DecoderLayer layer;
  layer.router = matrix(4, 1, {0.0f, 1.0f, 0.0f, -1.0f});
  for (int e = 0; e < 4; ++e) {
    // Only expert 1 has weights at all: reading any other would fault.
    layer.expert_gate.push_back(e == 1 ? matrix(1, 1, {1.0f}) : Linear{});
    layer.expert_up.push_back(e == 1 ? matrix(1, 1, {1.0f}) : Linear{});
    layer.expert_down.push_back(e == 1 ? matrix(1, 1, {1.0f}) : Linear{});
  }
  // Positive inputs keep expert 1 ahead for all three tokens; a negative one would make expert 3
  // win and read its empty matrices.
  const float x[3] = {1.0f, 2.0f, 0.5f};
  float out[3];
  Profiler profiler;
  block_.run(c, layer, 3, x, x, out, pool_, &profiler);
  EXPECT_EQ(block_.routed_count(1), 3);
  EXPECT_EQ(block_.routed_count(0) + block_.routed_count(2) + block_.routed_count(3), 0);
  // Only the chosen expert's matrices count as traffic: each 1 x 1 matrix
  // moves 4 weight bytes and 3 input and output floats, plus the gathered,
  // down and gate rows of the three tokens.
  ASSERT_NE(profiler.find("router"), nullptr);
  ASSERT_NE(profiler.find("experts"), nullptr);
  // The ASSERT_NE checks above end the test before a null section is dereferenced. The router
  // moves 16 weight bytes plus 4 * 3 * 5 for inputs and logits, 76 in all.
  EXPECT_EQ(profiler.find("router")->total_bytes, 16 + 4 * 3 * (4 + 1));
  EXPECT_EQ(profiler.find("experts")->total_bytes, 3 * (4 + 4 * 3 * 2) + 4 * 3 * 3);
}

}  // namespace
}  // namespace nerrin::cpu_detail
