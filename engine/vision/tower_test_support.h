/*
 * Builds the named float tensors of an image tower from a small struct of dimensions and a seed,
 * and can write them out as a model directory. Each *_tensors function creates a TowerTensors,
 * binds a TensorFiller to it and adds tensors in a fixed order, with names and shapes that follow
 * the family's layout. The values come from one generator per call, so they depend on the order of
 * the puts as well as on the seed: a tensor inserted in the middle changes the values drawn after
 * it. The caller then reads single tensors back for its reference or calls write.
 */
#pragma once

// Test support: random checkpoints for the image towers, in their real
// tensor names and shapes, kept in memory so tests can compute references
// from the same values. Used by the tower tests and the benchmark.

#include <cstdint>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/testing/tiny_model_directory.h"

namespace nerrin::vision_test {

// Maps a tensor name to its shape and flat values. TensorFiller::put keeps the value count equal
// to the product of the shape; code that edits an entry directly must do the same.
struct TowerTensors {
  std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<float>>> tensors;

  // Throws std::out_of_range for an unknown name, so ask has() first for tensors that only some
  // families carry, such as biases.
  const std::vector<float>& at(const std::string& name) const { return tensors.at(name).second; }
  bool has(const std::string& name) const { return tensors.count(name) != 0; }

  // Writes config.json, the other text files and one shard.
  std::string write(const std::string& dir, const std::string& config,
                    const std::map<std::string, std::string>& files = {}) const {
    testing::TinyModelDirectory out(dir);
    out.set_file("config.json", config);
    for (const auto& [name, text] : files) out.set_file(name, text);
    // The map iterates in name order, so the shard receives tensors sorted by name, not in the
    // order they were filled.
    for (const auto& [name, t] : tensors) out.shard().add_f32(name, t.first, t.second);
    out.write();
    return dir;
  }
};

// Fills a TowerTensors with uniform random values.
class TensorFiller {
 public:
  // Keeps a reference to `out`, which must outlive the filler.
  TensorFiller(TowerTensors& out, std::uint32_t seed) : out_(out), rng_(seed) {}

  // Draws values between offset - scale and offset + scale, so scale must not be negative; norm's
  // 0.2 and 1.0 give 0.8 to 1.2. An empty shape makes one value, a zero dimension none. Putting a
  // name again replaces the tensor but still advances the generator.
  void put(const std::string& name, std::vector<std::int64_t> shape, float scale, float offset = 0) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) x = offset + dist(rng_);
    out_.tensors[name] = {std::move(shape), std::move(v)};
  }
  // A norm weight around 1.
  void norm(const std::string& name, std::int64_t n) { put(name, {n}, 0.2f, 1.0f); }
  // name.weight (rows x cols), and name.bias when asked.
  void linear(const std::string& name, std::int64_t rows, std::int64_t cols, bool bias = true) {
    // The bound shrinks with the input width so that outputs keep a similar size: 16 columns give
    // values within 0.25 of zero, and the squares of a row sum to about 1/3 whatever the width.
    put(name + ".weight", {rows, cols}, 1.0f / static_cast<float>(std::sqrt(static_cast<double>(cols))));
    if (bias) put(name + ".bias", {rows}, 0.1f);
  }

 private:
  TowerTensors& out_;
  std::mt19937 rng_;
};

// heads * head_dim need not equal hidden; the defaults make both 16.
struct Gemma4Dims {
  int hidden = 16, intermediate = 24, layers = 2, heads = 2, head_dim = 8, patch = 2, table = 6, text = 12;
};

inline TowerTensors gemma4_tensors(const Gemma4Dims& d, std::uint32_t seed) {
  TowerTensors t;
  TensorFiller f(t, seed);
  // Width of the joined heads, 2 * 8 = 16 by default. It sizes the output of q, k and v and the
  // input of o_proj.
  const int hd = d.heads * d.head_dim;
  // One flattened RGB patch is an input row: 3 * 2 * 2 = 12 columns by default.
  f.linear("vision_tower.patch_embedder.input_proj", d.hidden, 3 * d.patch * d.patch, false);
  f.put("vision_tower.patch_embedder.position_embedding_table", {2, d.table, d.hidden}, 0.2f);
  for (int i = 0; i < d.layers; ++i) {
    const std::string L = "vision_tower.encoder.layers." + std::to_string(i);
    for (const char* n : {".input_layernorm", ".post_attention_layernorm", ".pre_feedforward_layernorm",
                          ".post_feedforward_layernorm"})
      f.norm(L + n + ".weight", d.hidden);
    // Sized by head_dim rather than hd, so the heads share one set of q and k norm weights.
    f.norm(L + ".self_attn.q_norm.weight", d.head_dim);
    f.norm(L + ".self_attn.k_norm.weight", d.head_dim);
    for (const char* n : {"q_proj", "k_proj", "v_proj"}) f.linear(L + ".self_attn." + n + ".linear", hd, d.hidden, false);
    f.linear(L + ".self_attn.o_proj.linear", d.hidden, hd, false);
    f.linear(L + ".mlp.gate_proj.linear", d.intermediate, d.hidden, false);
    f.linear(L + ".mlp.up_proj.linear", d.intermediate, d.hidden, false);
    f.linear(L + ".mlp.down_proj.linear", d.hidden, d.intermediate, false);
  }
  f.put("vision_tower.std_bias", {d.hidden}, 0.2f);
  // norm takes the full tensor name, whereas linear appends ".weight" itself; this tensor has no
  // such suffix.
  f.norm("vision_tower.std_scale", d.hidden);
  f.linear("embed_vision.embedding_projection", d.text, d.hidden, false);
  return t;
}

// hidden must be a multiple of heads, since the q and k norms are hidden / heads long in integer
// division.
struct GlmOcrDims {
  int hidden = 16, heads = 2, out = 12, intermediate = 24, depth = 2, patch = 2, temporal = 2, merge = 2;
};

inline TowerTensors glm_ocr_tensors(const GlmOcrDims& d, std::uint32_t seed) {
  TowerTensors t;
  TensorFiller f(t, seed);
  // Convolution kernel with the output channels first: 16 x 3 x 2 x 2 x 2 = 384 values by default.
  f.put("visual.patch_embed.proj.weight", {d.hidden, 3, d.temporal, d.patch, d.patch}, 0.3f);
  f.put("visual.patch_embed.proj.bias", {d.hidden}, 0.1f);
  f.put("visual.downsample.weight", {d.out, d.hidden, d.merge, d.merge}, 0.2f);
  f.put("visual.downsample.bias", {d.out}, 0.1f);
  for (int i = 0; i < d.depth; ++i) {
    const std::string B = "visual.blocks." + std::to_string(i);
    // Query, key and value share one matrix, hence three times hidden rows: 48 x 16 by default.
    f.linear(B + ".attn.qkv", 3 * d.hidden, d.hidden);
    f.linear(B + ".attn.proj", d.hidden, d.hidden);
    f.linear(B + ".mlp.gate_proj", d.intermediate, d.hidden);
    f.linear(B + ".mlp.up_proj", d.intermediate, d.hidden);
    f.linear(B + ".mlp.down_proj", d.hidden, d.intermediate);
    f.norm(B + ".norm1.weight", d.hidden);
    f.norm(B + ".norm2.weight", d.hidden);
    f.norm(B + ".attn.q_norm.weight", d.hidden / d.heads);
    f.norm(B + ".attn.k_norm.weight", d.hidden / d.heads);
  }
  f.norm("visual.post_layernorm.weight", d.hidden);
  f.linear("visual.merger.proj", d.out, d.out, false);
  f.norm("visual.merger.post_projection_norm.weight", d.out);
  f.put("visual.merger.post_projection_norm.bias", {d.out}, 0.1f);
  f.linear("visual.merger.gate_proj", 3 * d.out, d.out, false);
  f.linear("visual.merger.up_proj", 3 * d.out, d.out, false);
  f.linear("visual.merger.down_proj", d.out, 3 * d.out, false);
  return t;
}

// family: 0 Qwen3.5/Qwen3-VL, 1 Qwen2.5-VL, 2 Qwen2-VL.
struct QwenDims {
  // position_side and deepstack are read for family 0 only.
  int family = 0, hidden = 16, intermediate = 24, depth = 3, patch = 2, temporal = 2, merge = 2, out = 12;
  int position_side = 3, deepstack = 2;
};

inline TowerTensors qwen_tensors(const QwenDims& d, std::uint32_t seed) {
  TowerTensors t;
  TensorFiller f(t, seed);
  // Width of merge * merge patch rows joined into one: 16 * 2 * 2 = 64 by default.
  const int Mw = d.hidden * d.merge * d.merge;
  f.put("visual.patch_embed.proj.weight", {d.hidden, 3, d.temporal, d.patch, d.patch}, 0.3f);
  if (d.family == 0) {
    f.put("visual.patch_embed.proj.bias", {d.hidden}, 0.1f);
    // One row per cell of a square grid: a side of 3 gives 9 rows, a side of 48 gives 2304.
    f.put("visual.pos_embed.weight", {d.position_side * d.position_side, d.hidden}, 0.3f);
  }
  for (int i = 0; i < d.depth; ++i) {
    const std::string B = "visual.blocks." + std::to_string(i);
    f.norm(B + ".norm1.weight", d.hidden);
    f.norm(B + ".norm2.weight", d.hidden);
    f.linear(B + ".attn.qkv", 3 * d.hidden, d.hidden);
    f.linear(B + ".attn.proj", d.hidden, d.hidden);
    // Family 1 has a gated MLP of three matrices and norms without bias; the other two have two
    // matrices and biased norms.
    if (d.family == 1) {
      f.linear(B + ".mlp.gate_proj", d.intermediate, d.hidden);
      f.linear(B + ".mlp.up_proj", d.intermediate, d.hidden);
      f.linear(B + ".mlp.down_proj", d.hidden, d.intermediate);
    } else {
      f.put(B + ".norm1.bias", {d.hidden}, 0.1f);
      f.put(B + ".norm2.bias", {d.hidden}, 0.1f);
      // Only the prefix differs, the digit is added below: ".mlp.linear_fc1" for family 0,
      // ".mlp.fc1" for family 2.
      const std::string F = B + (d.family == 0 ? ".mlp.linear_fc" : ".mlp.fc");
      f.linear(F + "1", d.intermediate, d.hidden);
      f.linear(F + "2", d.hidden, d.intermediate);
    }
  }
  // `width` affects the norm alone: the main merger's norm is as wide as one patch row, a
  // deepstack merger's as wide as the joined row (16 against 64 by default). Both linears take the
  // joined row.
  auto merger = [&](const std::string& Q, int width) {
    f.norm(Q + ".norm.weight", width);
    f.put(Q + ".norm.bias", {width}, 0.1f);
    f.linear(Q + ".linear_fc1", Mw, Mw);
    f.linear(Q + ".linear_fc2", d.out, Mw);
  };
  if (d.family == 0) {
    merger("visual.merger", d.hidden);
    for (int k = 0; k < d.deepstack; ++k) merger("visual.deepstack_merger_list." + std::to_string(k), Mw);
  } else {
    f.norm("visual.merger.ln_q.weight", d.hidden);
    if (d.family == 2) f.put("visual.merger.ln_q.bias", {d.hidden}, 0.1f);
    f.linear("visual.merger.mlp.0", Mw, Mw);
    f.linear("visual.merger.mlp.2", d.out, Mw);
  }
  return t;
}

}  // namespace nerrin::vision_test
