/*
 * Checks the byte estimates against arithmetic written out on small shapes. The helpers build
 * matrices with shapes and types but no data, which is enough because the formulas read no
 * weights. Where a formula is made of linear calls, the expected value uses linear too, so those
 * tests rely on LinearIsWeightBytesPlusRows.
 */
#include "engine/profiling/traffic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace nerrin {
namespace {

Linear dense(std::int64_t rows, std::int64_t cols, DType type = DType::F32) {
  Linear m;
  m.rows = rows;
  m.cols = cols;
  m.dense_dtype = type;
  return m;
}

Linear affine(std::int64_t rows, std::int64_t cols, int bits, int group) {
  Linear m;
  m.rows = rows;
  m.cols = cols;
  m.bits = bits;
  m.group_size = group;
  return m;
}

DecoderConfig attention_config() {
  DecoderConfig c;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 8;
  c.num_key_value_heads = 2;
  c.head_dim = 16;
  c.sliding_window = 4;
  c.sliding_layers = {false, true};
  return c;
}

TEST(TrafficTest, LinearIsWeightBytesPlusRows) {
  EXPECT_DOUBLE_EQ(traffic::linear(Linear{}, 7), 0);
  EXPECT_DOUBLE_EQ(traffic::linear(dense(0, 0), 3), 0);
  const Linear m = dense(3, 5, DType::BF16);
  EXPECT_DOUBLE_EQ(traffic::linear(m, 2), 30 + 4 * 2 * 8);
  const Linear q = affine(8, 64, 4, 32);  // 8 rows x (32 code bytes + 2 groups x 4)
  EXPECT_DOUBLE_EQ(traffic::linear(q, 1), 8 * (32 + 8) + 4 * 72);
}

TEST(TrafficTest, EmbedCountsGatheredRowsAndTheirFloats) {
  EXPECT_DOUBLE_EQ(traffic::embed(dense(100, 16, DType::BF16), 3), 3 * (32 + 64));
  // Per row, 2 group words and 8 code words make 40 bytes and the 64 floats 256, so two rows cost
  // 592.
  EXPECT_DOUBLE_EQ(traffic::embed(affine(100, 64, 4, 32), 2), 2 * (4 * (2 + 8) + 256));
  // A group size of 0 adds no group bytes.
  EXPECT_DOUBLE_EQ(traffic::embed(affine(100, 64, 8, 0), 1), 4 * 16 + 256);
}

TEST(TrafficTest, Rows) { EXPECT_DOUBLE_EQ(traffic::rows(3, 5, 7), 420); }

TEST(TrafficTest, AttentionSumsTheVisiblePositions) {
  const DecoderConfig c = attention_config();
  struct Case {
    int layer, position, n;
    double attended;
  };
  const std::vector<Case> cases = {
      {0, 0, 3, 6},     // 1 + 2 + 3
      {1, 10, 2, 8},    // capped at the window: 4 + 4
      {1, 1, 3, 2 + 3 + 4},
      {0, 10, 2, 11 + 12},
  };
  for (const Case& k : cases) {
    // Head size 16, 8 query heads, 2 key/value heads and 2-byte elements; the first case gives 16
    // * (192 + 48) = 3840.
    const double expected = 16.0 * (8.0 * k.n * 8 + 2.0 * 2.0 * k.attended * 2);
    EXPECT_DOUBLE_EQ(traffic::attention(c, k.layer, k.position, k.n, 2.0), expected)
        << "layer " << k.layer << " position " << k.position;
  }
}

TEST(TrafficTest, AttentionUsesTheLayersOwnGeometry) {
  DecoderConfig c = attention_config();
  c.layer_head_dim = {16, 32};
  c.layer_kv_heads = {2, 1};
  // Layer 1 has head size 32 and one key/value head, so the shared 16 and 2 must not be used: 32 *
  // (64 + 8) = 2304.
  EXPECT_DOUBLE_EQ(traffic::attention(c, 1, 0, 1, 4.0), 32.0 * (8.0 * 8 + 2.0 * 4.0 * 1 * 1));
}

TEST(TrafficTest, LatentAttentionReadsCompressedRows) {
  DecoderConfig c = attention_config();
  c.kv_lora_rank = 32;
  c.qk_rope_head_dim = 8;
  // Three rows from position 0 attend to 1 + 2 + 3 = 6 positions of 32 + 8 floats; the total is 4
  // * (1728 + 240) = 7872.
  EXPECT_DOUBLE_EQ(traffic::attention(c, 0, 0, 3, 4.0), 4.0 * (3 * 8 * (64 + 8) + 6 * 40));
}

DecoderConfig latent_config() {
  DecoderConfig c;
  c.num_attention_heads = 2;
  c.qk_nope_head_dim = 4;
  c.v_head_dim = 6;
  c.kv_lora_rank = 16;
  return c;
}

TEST(TrafficTest, LatentAbsorptionSlicesKvBOrTakesEmbedQ) {
  const DecoderConfig c = latent_config();
  DecoderLayer layer;
  layer.kv_b_proj = dense(2 * 10, 16);
  const Linear second = latent_absorption(c, layer, 1);
  EXPECT_EQ(second.rows, 4);
  EXPECT_EQ(second.cols, 16);
  // Head 1 skips the 4 key and 6 value rows of head 0: 10 rows of 16 floats, 640 bytes in.
  EXPECT_EQ(second.dense, layer.kv_b_proj.dense + 10 * 16 * 4);
  // The second matrix has 5 columns so that picking head 0's by mistake would show.
  layer.embed_q = {dense(16, 4), dense(16, 5)};
  EXPECT_EQ(latent_absorption(c, layer, 1).cols, 5);
}

TEST(TrafficTest, LatentProjections) {
  DecoderConfig c = latent_config();
  DecoderLayer layer;
  layer.q_proj = dense(8, 32);
  layer.kv_a_proj = dense(20, 32);
  layer.q_a_proj = dense(12, 32);
  layer.kv_b_proj = dense(20, 16);
  const double heads = 2 * traffic::linear(dense(4, 16), 3);
  const double base = traffic::linear(layer.q_proj, 3) + traffic::linear(layer.kv_a_proj, 3);
  // q_a_proj is already filled in, yet counts only once q_lora_rank is above 0.
  EXPECT_DOUBLE_EQ(traffic::latent_qkv(c, layer, 3), base + heads);
  c.q_lora_rank = 12;
  EXPECT_DOUBLE_EQ(traffic::latent_qkv(c, layer, 3), base + traffic::linear(layer.q_a_proj, 3) + heads);

  layer.o_proj = dense(32, 12);
  layer.unembed_out = {dense(6, 16), dense(6, 16)};
  EXPECT_DOUBLE_EQ(traffic::latent_out(layer, 2),
                   traffic::linear(layer.o_proj, 2) + 2 * traffic::linear(dense(6, 16), 2));
}

DecoderConfig linear_attention_config() {
  DecoderConfig c;
  c.linear_num_key_heads = 2;
  c.linear_num_value_heads = 4;
  c.linear_key_head_dim = 8;
  c.linear_value_head_dim = 6;
  c.linear_conv_kernel_dim = 4;
  return c;
}

TEST(TrafficTest, LinearAttentionProjectionsSplitOrFused) {
  DecoderLayer layer;
  layer.in_proj_qkv = dense(56, 10);
  layer.in_proj_z = dense(24, 10);
  layer.in_proj_b = dense(4, 10);
  layer.in_proj_a = dense(4, 10);
  const double split = traffic::linear(layer.in_proj_qkv, 2) + traffic::linear(layer.in_proj_z, 2) +
                       traffic::linear(layer.in_proj_b, 2) + traffic::linear(layer.in_proj_a, 2);
  EXPECT_DOUBLE_EQ(traffic::linear_projections(layer, 2), split);
  // The split matrices stay set, so this also shows that they are left out once the fused one has
  // rows.
  layer.in_proj_qkvz = dense(80, 10);
  layer.in_proj_ba = dense(8, 10);
  EXPECT_DOUBLE_EQ(traffic::linear_projections(layer, 2),
                   traffic::linear(layer.in_proj_qkvz, 2) + traffic::linear(layer.in_proj_ba, 2));
}

TEST(TrafficTest, LinearAttentionConvolutionOutputAndRecurrence) {
  const DecoderConfig c = linear_attention_config();
  const double w = 4 * 6 + 2 * 2 * 8;  // 56
  // With a kernel of 4, 3 * 4 - 2 = 10, and the sum is 2240 + 1344 + 192 = 3776.
  EXPECT_DOUBLE_EQ(traffic::linear_conv(c, 3), 4 * w * 10 + 8 * w * 3 + 16 * 4 * 3);
  DecoderLayer layer;
  layer.out_proj = dense(10, 24);
  EXPECT_DOUBLE_EQ(traffic::linear_out(c, layer, 2), traffic::linear(layer.out_proj, 2) + 4 * 6 + 12 * 4 * 6 * 2);
  // The term 384 is counted once per call and the per-token term 88 twice: 4 * (384 + 176) = 2240.
  EXPECT_DOUBLE_EQ(traffic::linear_recurrence(c, 2), 4.0 * (2 * 4 * 8 * 6 + 2 * (8 + 32 + 48)));
}

}  // namespace
}  // namespace nerrin
