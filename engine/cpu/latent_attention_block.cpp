#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "engine/core/matrix_products.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/product_schedule.h"
#include "engine/cpu/row_kernels.h"
#include "engine/cpu/row_norm.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {

// Sets rotation_ to the pairs of the shared rotary part of a latent layer
// (qk_rope_head_dim values) at `position`, with the full-attention table.
// Pairs are adjacent when rope_interleave is set, else split into halves.
void DecoderCpu::latent_rotation(int position) {
  rotation_.clear();
  const int half = config_.qk_rope_head_dim / 2;
  const int pairs = std::min<int>(half, static_cast<int>(global_freq_.size()));
  for (int j = 0; j < pairs; ++j) {
    const double f = global_freq_[j];
    if (f == 0.0) continue;
    const int i0 = config_.rope_interleave ? 2 * j : j;
    const int i1 = config_.rope_interleave ? 2 * j + 1 : j + half;
    rotation_.push_back(pair_rotation(i0, i1, f * static_cast<double>(position)));
  }
}

// Rotates a rotary part by rotation_, then applies the rotary attention factor.
void DecoderCpu::rotate_latent(float* part) const {
  const int width = config_.qk_rope_head_dim;
  rotate_pairs(part, rotation_);
  if (const float factor = config_.yarn_attention_factor; factor != 1.0f)
    for (int i = 0; i < width; ++i) part[i] *= factor;
}

// Latent attention: one compressed row per position in the cache; queries
// are moved into the compressed space, attention runs there, and each head's
// value up-projection is applied to its attention result.
void DecoderCpu::latent_attention_block(const DecoderLayer& layer, int index, int position, int count) {
  const int heads = config_.num_attention_heads;
  const int rank = config_.kv_lora_rank;
  const int q_rank = config_.q_lora_rank;
  const int nope = config_.qk_nope_head_dim;
  const int rope = config_.qk_rope_head_dim;
  const int v_width = config_.v_head_dim;
  const int d = nope + rope;
  const int width = rank + rope;
  const std::size_t n = static_cast<std::size_t>(count);
  const float eps = config_.latent_norm_eps;
  LatentRows& rows = latent_;

  {
    const Section section(profiler, "qkv", [&] { return traffic::latent_qkv(config_, layer, count); });
    queries_.resize(n * heads * d);
    if (q_rank < 1) {
      matmul(layer.q_proj, normed_.data(), count, queries_.data(), pool_);
    } else {
      rows.compressed_queries.resize(n * q_rank);
      matmul(layer.q_a_proj, normed_.data(), count, rows.compressed_queries.data(), pool_);
      for (std::size_t t = 0; t < n; ++t) {
        float* row = rows.compressed_queries.data() + t * q_rank;
        rms(row, q_rank, layer.q_a_norm.data(), eps, 0.0f, row);
      }
      matmul(layer.q_proj, rows.compressed_queries.data(), count, queries_.data(), pool_);
    }
    rows.compressed_keys.resize(n * width);
    matmul(layer.kv_a_proj, normed_.data(), count, rows.compressed_keys.data(), pool_);
    rows.absorbed.resize(n * heads * width);
    if (layer.embed_q.empty()) {
      absorb_transposed(layer, count);
    } else if (nope > 0) {
      per_head_products(layer.embed_q, queries_.data(), d, count, rows.absorbed.data(), width);
    }
  }

  {
    const Section section(profiler, "rope_kv", [&] { return traffic::rows(count, width, 2 * heads + 3); });
    CacheLayer& layer_cache = caches_[index];
    grow_cache(layer_cache, position + static_cast<int>(n) - 1);
    float* cache = layer_cache.keys.data();
    for (std::size_t t = 0; t < n; ++t) {
      const int p = position + static_cast<int>(t);
      float* key = rows.compressed_keys.data() + t * width;
      rms(key, rank, layer.kv_a_norm.data(), eps, 0.0f, key);
      latent_rotation(p);
      rotate_latent(key + rank);
      std::copy_n(key, width, cache + static_cast<std::size_t>(p) * width);
      for (int h = 0; h < heads; ++h) {
        float* absorbed = rows.absorbed.data() + (t * heads + h) * width + rank;
        std::copy_n(queries_.data() + (t * heads + h) * d + nope, rope, absorbed);
        rotate_latent(absorbed);
      }
    }
  }

  {
    const Section section(profiler, "attention",
                          [&] { return traffic::attention(config_, index, position, count, 4.0); });
    rows.latent_out.resize(n * heads * rank);
    attend_latent(index, position, count);
  }

  const Section section(profiler, "o_proj", [&] { return traffic::latent_out(layer, count); });
  attention_.resize(n * heads * v_width);
  per_head_products(layer.unembed_out, rows.latent_out.data(), rank, count, attention_.data(), v_width);
  matmul(layer.o_proj, attention_.data(), count, branch_.data(), pool_);
}

// Runs matrices[h] over head h of every token: `in` holds count x heads rows
// of in_width floats (head h reads the first matrices[h].cols of its row),
// `out` count x heads rows of out_width (head h writes the first
// matrices[h].rows). Each head's tokens are gathered so one product serves
// them all.
void DecoderCpu::per_head_products(const std::vector<Linear>& matrices, const float* in, int in_width, int count,
                                   float* out, int out_width) {
  const std::size_t heads = matrices.size();
  const std::size_t n = static_cast<std::size_t>(count);
  std::size_t in_cols = 0, out_rows = 0;
  for (const Linear& m : matrices) {
    in_cols = std::max(in_cols, static_cast<std::size_t>(m.cols));
    out_rows = std::max(out_rows, static_cast<std::size_t>(m.rows));
  }
  LatentRows& rows = latent_;
  rows.gather_in.resize(heads * n * in_cols);
  rows.gather_out.resize(heads * n * out_rows);
  run_products(pool_, heads, [&](std::size_t h, ThreadPool& on) {
    const Linear& m = matrices[h];
    float* x = rows.gather_in.data() + h * n * in_cols;
    float* y = rows.gather_out.data() + h * n * out_rows;
    for (std::size_t t = 0; t < n; ++t) std::copy_n(in + (t * heads + h) * in_width, m.cols, x + t * m.cols);
    matmul(m, x, count, y, on);
    for (std::size_t t = 0; t < n; ++t) std::copy_n(y + t * m.rows, m.rows, out + (t * heads + h) * out_width);
  });
}

// Folds each head's key up-projection (its qk_nope_head_dim key rows of
// kv_b_proj) into the queries: absorbed = W_k^T q_nope, row by row of W_k so
// each row is dequantized once per call.
void DecoderCpu::absorb_transposed(const DecoderLayer& layer, int count) {
  const int heads = config_.num_attention_heads;
  const int rank = config_.kv_lora_rank;
  const int nope = config_.qk_nope_head_dim;
  const int d = config_.head_dim;
  const int width = rank + config_.qk_rope_head_dim;
  const float* queries = queries_.data();
  float* absorbed = latent_.absorbed.data();
  const auto kernel = [&](std::size_t begin, std::size_t end) {
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<std::size_t>(rank));
    for (std::size_t h = begin; h < end; ++h) {
      const Linear keys = latent_absorption(config_, layer, static_cast<int>(h));
      for (int t = 0; t < count; ++t) std::fill_n(absorbed + (t * heads + h) * width, rank, 0.0f);
      for (int l = 0; l < nope; ++l) {
        dequantize_row(keys, l, scratch.data());
        for (int t = 0; t < count; ++t)
          add_scaled(queries[(t * heads + h) * d + l], scratch.data(), absorbed + (t * heads + h) * width, rank);
      }
    }
  };
  pool_.parallel_chunks(static_cast<std::size_t>(heads), std::cref(kernel), 1);
}

// Softmax attention in the compressed space over every earlier position;
// the latent part of each cache row serves as the value.
void DecoderCpu::attend_latent(int layer, int position, int count) {
  const int heads = config_.num_attention_heads;
  const int rank = config_.kv_lora_rank;
  const int width = rank + config_.qk_rope_head_dim;
  const float scale = config_.attention_scale;
  const float* cache = caches_[layer].keys.data();
  const float* absorbed = latent_.absorbed.data();
  float* output = latent_.latent_out.data();
  const auto kernel = [&](std::size_t begin, std::size_t end) {
    thread_local std::vector<float> scores;
    for (std::size_t item = begin; item < end; ++item) {
      const int last = position + static_cast<int>(item / heads);
      if (last + 1 > static_cast<int>(scores.size())) scores.resize(static_cast<std::size_t>(last) + 1);
      const float* q = absorbed + item * width;
      float m = -std::numeric_limits<float>::infinity();
      for (int j = 0; j <= last; ++j) {
        const float s = dot(q, cache + static_cast<std::size_t>(j) * width, width) * scale;
        scores[j] = s;
        if (s > m) m = s;
      }
      float sum = 0.0f;
      for (int j = 0; j <= last; ++j) {
        scores[j] = std::exp(scores[j] - m);
        sum += scores[j];
      }
      float* out = output + item * rank;
      std::fill_n(out, rank, 0.0f);
      for (int j = 0; j <= last; ++j) add_scaled(scores[j] / sum, cache + static_cast<std::size_t>(j) * width, out, rank);
    }
  };
  pool_.parallel_chunks(static_cast<std::size_t>(count) * heads, std::cref(kernel), 1);
}

}  // namespace nerrin::cpu_detail
