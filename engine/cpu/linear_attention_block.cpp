// The token mixer of the Gated DeltaNet layers: projections into a mixed
// query/key/value stream with an output gate and two per-head gate inputs, a
// causal depthwise convolution with a rolling state, the delta-rule
// recurrence and the gated, normed output projection.

#include <algorithm>
#include <cmath>

#include "engine/core/matrix_products.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/mlp_activation.h"
#include "engine/cpu/row_norm.h"
#include "engine/cpu/vector_clones.h"
#include "engine/profiling/profiler.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {
namespace {

// y[c] = sum over k of w[c * taps + k] * window[k][c], in k order.
NERRIN_VECTOR_CLONES void convolve_row(const float* __restrict w, const float* __restrict window, int taps,
                                       std::size_t width, float* __restrict y) {
  // Window row 0 is the oldest input and row taps - 1 the current token's, so the last tap weighs
  // the current token. y must not overlap the window: both are declared __restrict, and y is
  // cleared before any input is read.
  std::fill_n(y, width, 0.0f);
  for (int k = 0; k < taps; ++k) {
    const float* __restrict x = window + static_cast<std::size_t>(k) * width;
    for (std::size_t c = 0; c < width; ++c) y[c] = std::fma(w[c * taps + k], x[c], y[c]);
  }
}

// x * factor / sqrt(sum x^2 + 1e-6), the sum in double precision.
inline void scale_to_unit(float* x, int d, double factor) {
  // The 1e-6 keeps an all-zero vector at zero instead of dividing by zero. With factor 1, (3, 4)
  // has sum 25 and becomes about (0.6, 0.8).
  double sum = 0;
  for (int i = 0; i < d; ++i) sum += static_cast<double>(x[i]) * x[i];
  const auto s = static_cast<float>(factor / std::sqrt(sum + 1e-6));
  for (int i = 0; i < d; ++i) x[i] *= s;
}

// Both branches equal log(1 + e^x), split so that exp never gets a positive argument: x = 1000
// gives 1000, not infinity.
inline double softplus(double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

}  // namespace

// Fills mixed_, z_, beta_ and decay_ with raw projections of normed_ in one layout, whichever form
// the weights take. The sigmoid, decay and SiLU steps are left to linear_attention_block.
void DecoderCpu::linear_projections(const DecoderLayer& layer, int count) {
  const std::size_t kh = config_.linear_num_key_heads;
  const std::size_t vh = config_.linear_num_value_heads;
  const std::size_t dk = config_.linear_key_head_dim;
  const std::size_t dv = config_.linear_value_head_dim;
  // A mixed row holds all queries, then all keys from key_width, then all values from 2 *
  // key_width.
  const std::size_t key_width = kh * dk, value_width = vh * dv, width = 2 * key_width + value_width;
  const auto n = static_cast<std::size_t>(count);
  mixed_.resize(n * width);
  z_.resize(n * value_width);
  beta_.resize(n * vh);
  decay_.resize(n * vh);
  if (layer.in_proj_qkvz.rows == 0) {
    matmul(layer.in_proj_qkv, normed_.data(), count, mixed_.data(), pool_);
    matmul(layer.in_proj_z, normed_.data(), count, z_.data(), pool_);
    matmul(layer.in_proj_b, normed_.data(), count, beta_.data(), pool_);
    matmul(layer.in_proj_a, normed_.data(), count, decay_.data(), pool_);
    return;
  }
  // Fused form: per key head a group [q | k | r values | r z] and a group [r b | r a].
  const std::size_t r = kh > 0 ? vh / kh : 0;
  // With kh = 8, vh = 16 and dk = dv = 64, r is 2, a group is 128 + 256 = 384 floats and a fused
  // row 3072. The regrouping reaches every value head only if vh is a multiple of kh.
  const std::size_t group = 2 * dk + 2 * r * dv;
  const std::size_t fused_width = kh * group, gate_width = kh * 2 * r;
  fused_.resize(n * (fused_width + gate_width));
  // The gate rows of all tokens follow the fused rows of all tokens in the same buffer; they are
  // not interleaved per token.
  float* gates = fused_.data() + n * fused_width;
  matmul(layer.in_proj_qkvz, normed_.data(), count, fused_.data(), pool_);
  matmul(layer.in_proj_ba, normed_.data(), count, gates, pool_);
  for (std::size_t t = 0; t < n; ++t) {
    float* mixed = mixed_.data() + t * width;
    for (std::size_t h = 0; h < kh; ++h) {
      const float* g = fused_.data() + t * fused_width + h * group;
      std::copy_n(g, dk, mixed + h * dk);
      std::copy_n(g + dk, dk, mixed + key_width + h * dk);
      std::copy_n(g + 2 * dk, r * dv, mixed + 2 * key_width + h * r * dv);
      std::copy_n(g + 2 * dk + r * dv, r * dv, z_.data() + t * value_width + h * r * dv);
      const float* ba = gates + t * gate_width + h * 2 * r;
      std::copy_n(ba, r, beta_.data() + t * vh + h * r);
      std::copy_n(ba + r, r, decay_.data() + t * vh + h * r);
    }
  }
}

// Reads normed_ and leaves the layer's output in branch_. The convolution state in the cache moves
// on by count tokens, so runs must come in token order.
void DecoderCpu::linear_attention_block(const DecoderLayer& layer, int index, int count) {
  const int kh = config_.linear_num_key_heads;
  const int vh = config_.linear_num_value_heads;
  const int dk = config_.linear_key_head_dim;
  const int dv = config_.linear_value_head_dim;
  const int taps = config_.linear_conv_kernel_dim;
  const std::size_t key_width = static_cast<std::size_t>(kh) * dk;
  const std::size_t value_width = static_cast<std::size_t>(vh) * dv;
  const std::size_t width = 2 * key_width + value_width;
  const auto n = static_cast<std::size_t>(count);
  CacheLayer& cache = caches_[index];
  LinearInputs* record = verifying_ ? &linear_inputs_[index] : nullptr;

  Section projections(profiler, "qkv", [&] { return traffic::linear_projections(layer, count); });
  linear_projections(layer, count);
  projections.end();

  // Causal depthwise convolution over the saved rows followed by this run's.
  Section convolution(profiler, "rope_kv", [&] { return traffic::linear_conv(config_, count); });
  // Taken before the convolution, which overwrites mixed_ with its own output. Appending lets
  // successive runs accumulate in the record.
  if (record) record->conv_inputs.insert(record->conv_inputs.end(), mixed_.begin(), mixed_.begin() + n * width);
  // Without taps the sum is empty, so the output is zero and the saved rows stay untouched. This
  // branch also keeps taps - 1 from wrapping around as an unsigned size.
  if (taps < 1) {
    std::fill_n(mixed_.begin(), n * width, 0.0f);
  } else {
    const std::size_t history = static_cast<std::size_t>(taps) - 1;
    // With 4 taps and 2 tokens the window has 3 + 2 rows: token 0 reads rows 0 to 3, token 1 rows
    // 1 to 4. The inputs need this copy because outputs replace them in mixed_ while later tokens
    // still read them.
    conv_window_.resize((history + n) * width);
    std::copy_n(cache.conv.begin(), history * width, conv_window_.begin());
    std::copy_n(mixed_.begin(), n * width, conv_window_.begin() + history * width);
    for (std::size_t t = 0; t < n; ++t) {
      float* y = mixed_.data() + t * width;
      convolve_row(layer.conv1d.data(), conv_window_.data() + t * width, taps, width, y);
      for (std::size_t c = 0; c < width; ++c) y[c] = silu(y[c]);
    }
    // Keeps the last taps - 1 raw inputs for the next run. When n is smaller than that, older
    // saved rows slide down: with 4 taps and 1 token, rows 1 to 3 are kept, two of them from the
    // previous state.
    std::copy_n(conv_window_.begin() + n * width, history * width, cache.conv.begin());
  }

  // Unit-length keys, unit-length queries scaled by 1 / sqrt(dk).
  const double query_scale = dk > 0 ? 1.0 / std::sqrt(static_cast<double>(dk)) : 0.0;
  for (std::size_t t = 0; t < n; ++t)
    for (int h = 0; h < kh; ++h) {
      float* q = mixed_.data() + t * width + static_cast<std::size_t>(h) * dk;
      scale_to_unit(q, dk, query_scale);
      // q + key_width is the key of the same head. Values are not normalized.
      scale_to_unit(q + key_width, dk, 1.0);
    }

  // Write strength and decay per value head.
  for (std::size_t t = 0; t < n; ++t)
    for (int h = 0; h < vh; ++h) {
      float& b = beta_[t * vh + h];
      b = sigmoid(b);
      float& a = decay_[t * vh + h];
      const double x = static_cast<double>(a) + static_cast<double>(layer.dt_bias[h]);
      // For a positive a_exp the decay lies between 0 and 1, and a larger x makes it smaller: x =
      // 0 with a_exp = 1 gives exp(-ln 2) = 0.5.
      a = static_cast<float>(std::exp(-softplus(x) * static_cast<double>(layer.a_exp[h])));
    }
  if (record) {
    // These are the values recur is about to read, after normalization and gating, so a replay
    // from them need not repeat those steps.
    record->mixed.insert(record->mixed.end(), mixed_.begin(), mixed_.begin() + n * width);
    record->beta.insert(record->beta.end(), beta_.begin(), beta_.begin() + n * vh);
    record->decay.insert(record->decay.end(), decay_.begin(), decay_.begin() + n * vh);
  }

  convolution.end();

  Section recurrence(profiler, "attention", [&] { return traffic::linear_recurrence(config_, count); });
  attention_.resize(n * value_width);
  recur(cache.recurrent.data(), mixed_.data(), beta_.data(), decay_.data(), n, attention_.data());

  recurrence.end();

  // Per-head norm, gated by SiLU(z), then the output projection.
  Section output(profiler, "o_proj", [&] { return traffic::linear_out(config_, layer, count); });
  const float* norm = data_or_null(layer.linear_norm);
  for (std::size_t t = 0; t < n; ++t)
    for (int h = 0; h < vh; ++h) {
      const std::size_t at = t * value_width + static_cast<std::size_t>(h) * dv;
      float* out = attention_.data() + at;
      const float* z = z_.data() + at;
      // Every head shares the same norm weights. The norm comes before the gate, since normalizing
      // afterwards would cancel the gate's overall scale.
      rms(out, dv, norm, config_.rms_norm_eps, 0.0f, out);
      for (int j = 0; j < dv; ++j) out[j] *= silu(z[j]);
    }
  matmul(layer.out_proj, attention_.data(), count, branch_.data(), pool_);
}

}  // namespace nerrin::cpu_detail
