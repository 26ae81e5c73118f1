#include <cmath>
#include <functional>

#include "engine/core/matrix_products.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/mlp_activation.h"
#include "engine/cpu/row_kernels.h"
#include "engine/cpu/row_norm.h"
#include "engine/profiling/profiler.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {

// Sets rotation_ to the rotary pairs of a head's first `rotated` values at
// these axis positions.
void DecoderCpu::build_rotation(int rotated, const std::vector<double>& table, const int* axes_position,
                                std::vector<PairRotation>& out) const {
  out.clear();
  const int pairs = std::min<int>(rotated / 2, static_cast<int>(table.size()));
  const int half = rotated / 2;
  const auto& axes = config_.mrope_axes;
  for (int j = 0; j < pairs; ++j) {
    const double f = table[j];
    if (f == 0.0) continue;
    const int axis = j < static_cast<int>(axes.size()) ? axes[j] : 0;
    const int i0 = config_.rope_even_odd ? 2 * j : j;
    const int i1 = config_.rope_even_odd ? 2 * j + 1 : j + half;
    PairRotation r = pair_rotation(i0, i1, f * static_cast<double>(axes_position[axis]));
    r.c *= config_.rope_magnitude;
    r.s *= config_.rope_magnitude;
    out.push_back(r);
  }
}

void DecoderCpu::head_rotation(int rotated, const std::vector<double>& table, const int* axes_position) {
  const HeadRotationKey key{rotated, &table, {axes_position[0], axes_position[1], axes_position[2]}};
  for (const HeadRotation& kept : head_rotations_)
    if (kept.key == key) {
      rotation_ = kept.pairs;
      return;
    }
  build_rotation(rotated, table, axes_position, rotation_);
  HeadRotation& slot = head_rotations_[next_head_rotation_];
  next_head_rotation_ = (next_head_rotation_ + 1) % head_rotations_.size();
  slot.pairs = rotation_;
  slot.key = key;
}

void DecoderCpu::attention_block(const DecoderLayer& layer, int index, int position, int count,
                                 const RowsDone* make_normed, bool into_hidden) {
  const int heads = config_.num_attention_heads;
  const int kv_heads = config_.kv_heads_of(index);
  const int d = config_.head_dim_of(index);
  const bool owns_kv = config_.kv_source_of(index) == index;
  const bool sliding = config_.is_sliding(index);
  const std::size_t q_width = static_cast<std::size_t>(heads) * d;
  const std::size_t kv_width = static_cast<std::size_t>(kv_heads) * d;

  // Projections.
  Section qkv(profiler, "qkv", [&] {
    double bytes = traffic::linear(layer.q_proj, count);
    if (config_.attn_gate_proj) bytes += traffic::linear(layer.attn_gate_proj, count);
    if (owns_kv) {
      bytes += traffic::linear(layer.k_proj, count);
      if (!config_.is_k_eq_v(index)) bytes += traffic::linear(layer.v_proj, count);
    }
    return bytes;
  });
  // The projections all read the normed input: one pool dispatch for all.
  queries_.resize(q_width * count);
  Product products[4];
  std::size_t product_count = 0;
  if (config_.attn_gate_proj) {
    gates_.resize(q_width * count);
    products[product_count++] = {&layer.q_proj, normed_.data(), queries_.data()};
    products[product_count++] = {&layer.attn_gate_proj, normed_.data(), gates_.data()};
  } else if (config_.attn_output_gate) {
    gates_.resize(2 * q_width * count);
    attention_.resize(2 * q_width * count);
    products[product_count++] = {&layer.q_proj, normed_.data(), attention_.data()};
  } else {
    products[product_count++] = {&layer.q_proj, normed_.data(), queries_.data()};
  }
  const bool k_is_v = config_.is_k_eq_v(index);
  if (owns_kv) {
    keys_.resize(kv_width * count);
    values_.resize(kv_width * count);
    products[product_count++] = {&layer.k_proj, normed_.data(), keys_.data()};
    if (!k_is_v) products[product_count++] = {&layer.v_proj, normed_.data(), values_.data()};
  }
  if (make_normed != nullptr) matmul_all({products, product_count}, count, pool_, decode_inputs_, *make_normed);
  else matmul_all({products, product_count}, count, pool_, decode_inputs_);
  if (config_.attn_output_gate && !config_.attn_gate_proj) {
    for (std::size_t head = 0, total = static_cast<std::size_t>(count) * heads; head < total; ++head) {
      const float* both = attention_.data() + head * 2 * d;
      std::copy_n(both, d, queries_.data() + head * d);
      std::copy_n(both + d, d, gates_.data() + head * d);
    }
  }
  if (owns_kv && k_is_v) std::copy_n(keys_.data(), kv_width * count, values_.data());
  qkv.end();

  // Biases, norms, rotation and the cache.
  Section rope_kv(profiler, "rope_kv", [&] {
    const double per_kv_head = owns_kv ? kv_heads * (config_.v_norm ? 6.0 : 4.0) : 0.0;
    return 4.0 * d * count * (2.0 * heads + per_kv_head);
  });
  // What this layer stores below, a decode step's attention of the token
  // before may still be reading on a thread that lost its core.
  if (owns_kv) settle_late_attention(index);
  const bool bias = config_.attention_bias;
  const int rotated = config_.rotary_dim >= 1 ? config_.rotary_dim : d;
  static const std::vector<double> no_rotation;
  const std::vector<double>& table = config_.is_nope(index) ? no_rotation : sliding ? local_freq_ : global_freq_;
  const float eps = config_.rms_norm_eps;
  const float offset = config_.norm_offset;
  const float* q_norm = data_or_null(layer.q_norm);
  const float* k_norm = data_or_null(layer.k_norm);
  const auto& mrope = plan_.rotary_positions;
  // In a batched pass every row is the next token of its own sequence.
  const bool batched = !batch_rows_.empty();
  const auto position_of = [&](int t) { return batched ? batch_rows_[t].position : position + t; };
  const auto axes_of = [&](int t, int (&axes)[3]) {
    const int p = position_of(t);
    const int rotary = batched ? batch_rows_[t].rotary_offset : rotary_offset_;
    const int o = p - plan_.base;
    if (o >= 0 && 3 * static_cast<std::size_t>(o) < mrope.size()) {
      axes[0] = mrope[3 * o];
      axes[1] = mrope[3 * o + 1];
      axes[2] = mrope[3 * o + 2];
    } else {
      axes[0] = axes[1] = axes[2] = p + rotary;
    }
  };
  // Token t's biases, norms and rotation (by `rotation`), in place.
  const auto prepare_row = [&](int t, const std::vector<PairRotation>& rotation) {
    float* q = queries_.data() + t * q_width;
    if (bias)
      for (std::size_t i = 0; i < q_width; ++i) q[i] += layer.q_bias[i];
    for (int h = 0; h < heads; ++h) {
      float* head = q + static_cast<std::size_t>(h) * d;
      if (config_.qk_norm) rms(head, d, q_norm, eps, offset, head);
      if (rotated >= 2) rotate_pairs(head, rotation);
    }
    if (!owns_kv) return;
    float* k = keys_.data() + t * kv_width;
    float* v = values_.data() + t * kv_width;
    if (bias)
      for (std::size_t i = 0; i < kv_width; ++i) {
        k[i] += layer.k_bias[i];
        v[i] += layer.v_bias[i];
      }
    for (int g = 0; g < kv_heads; ++g) {
      float* key = k + static_cast<std::size_t>(g) * d;
      if (config_.qk_norm) rms(key, d, k_norm, eps, offset, key);
      if (rotated >= 2) rotate_pairs(key, rotation);
      if (config_.v_norm) rms(v + static_cast<std::size_t>(g) * d, d, nullptr, eps, 0.0f, v + static_cast<std::size_t>(g) * d);
    }
  };
  if (count >= kParallelRows) {
    // A prompt's positions (or several prompts' in one pass) each need their
    // own cosines and sines, which a few kept rotations cannot save: the rows
    // go over the pool, each building its own, then into the cache in order
    // on this thread. Each row's arithmetic is the one below, so the results
    // are the same.
    pool_.parallel_chunks(static_cast<std::size_t>(count), [&](std::size_t b, std::size_t e) {
      thread_local std::vector<PairRotation> rotation;
      for (auto t = static_cast<int>(b); t < static_cast<int>(e); ++t) {
        if (rotated >= 2) {
          int axes[3];
          axes_of(t, axes);
          build_rotation(rotated, table, axes, rotation);
        }
        prepare_row(t, rotation);
      }
    }, kRowGrain);
    if (owns_kv)
      for (int t = 0; t < count; ++t)
        store_kv(index, position_of(t), keys_.data() + t * kv_width, values_.data() + t * kv_width, t);
  } else if (batched) {
    // A batched step's rows (each its own sequence's next token) are made
    // ready inside the attention's dispatch, a row per thread, before any
    // block is attended: here only their rotations (kept from the layer
    // before) and room in their caches, so no row's store moves a cache
    // another thread reads. Each row's arithmetic is the one below.
    row_rotations_.resize(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
      if (rotated >= 2) {
        int axes[3];
        axes_of(t, axes);
        head_rotation(rotated, table, axes);
        row_rotations_[static_cast<std::size_t>(t)] = rotation_;
      }
      if (owns_kv) {
        CacheLayer& cache = row_cache(t, index);
        grow_cache(cache, cache.capacity > 0 ? position_of(t) % cache.capacity : position_of(t));
      }
    }
  } else {
    for (int t = 0; t < count; ++t) {
      if (rotated >= 2) {
        int axes[3];
        axes_of(t, axes);
        head_rotation(rotated, table, axes);
      }
      prepare_row(t, rotation_);
      if (owns_kv) store_kv(index, position_of(t), keys_.data() + t * kv_width, values_.data() + t * kv_width, t);
    }
  }
  rope_kv.end();

  attention_.resize(q_width * count);
  Section kernel(profiler, "attention", [&] { return traffic::attention(config_, index, position, count, kv_f16_ ? 2.0 : 4.0); });
  const float* sinks = config_.attention_sinks ? layer.sinks.data() : nullptr;
  const auto ready_row = [&](std::size_t row) {
    const auto t = static_cast<int>(row);
    prepare_row(t, row_rotations_[row]);
    if (owns_kv) store_kv(index, position_of(t), keys_.data() + t * kv_width, values_.data() + t * kv_width, t);
  };
  const RowReady ready = std::cref(ready_row);
  attend(index, position, count, sliding, sinks, batched && count < kParallelRows ? &ready : nullptr);
  kernel.end();

  const Section output(profiler, "o_proj", [&] {
    return traffic::linear(layer.o_proj, count) + (config_.attn_output_gate ? 12.0 * d * heads * count : 0.0);
  });
  if (config_.attn_output_gate)
    for (std::size_t i = 0, e = q_width * count; i < e; ++i)
      attention_[i] = sigmoid(gates_[i]) * attention_[i];
  const std::size_t hs = static_cast<std::size_t>(config_.hidden_size);
  const auto add_bias = [&](std::size_t b, std::size_t e) {
    for (std::size_t t = 0; t < static_cast<std::size_t>(count); ++t)
      for (std::size_t i = b; i < e; ++i) branch_[t * hs + i] += layer.o_bias[i];
  };
  if (into_hidden) {
    // The bias, then the residual, on each range of rows as it is made.
    const RowsDone add_to_hidden = residual_ranges(count);
    const auto finish = [&](std::size_t b, std::size_t e) {
      if (config_.o_proj_bias) add_bias(b, e);
      add_to_hidden(b, e);
    };
    matmul_then(layer.o_proj, attention_.data(), count, branch_.data(), pool_, decode_inputs_, std::cref(finish));
    return;
  }
  matmul(layer.o_proj, attention_.data(), count, branch_.data(), pool_, decode_inputs_);
  if (config_.o_proj_bias) add_bias(0, hs);
}

}  // namespace nerrin::cpu_detail
