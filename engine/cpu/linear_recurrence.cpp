// The gated delta rule of the linear-attention layers: per value head a
// dk x dv state that decays, is corrected towards each token's value and is
// read out with the query. Also the saving and replay of these states around
// a speculative verify.

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/vector_clones.h"

namespace nerrin::cpu_detail {
namespace {

// S <- g S, u = S^T k (summed over i in ascending order).
NERRIN_VECTOR_CLONES void decay_and_read(float* __restrict s, const float* __restrict k, float g,
                                         float* __restrict u, int dk, int dv) {
  // u accumulates over the dk rows, so it must start at zero; the caller reuses the same buffer
  // for each token.
  std::fill_n(u, dv, 0.0f);
  for (int i = 0; i < dk; ++i) {
    float* __restrict row = s + static_cast<std::size_t>(i) * dv;
    const float ki = k[i];
    for (int j = 0; j < dv; ++j) {
      // The decayed value is stored before it is read, so u is what the already decayed state
      // predicts for this key.
      row[j] = g * row[j];
      u[j] = std::fma(row[j], ki, u[j]);
    }
  }
}

// S <- S + k u^T; out = S^T q of the updated state when out is given.
NERRIN_VECTOR_CLONES void write_and_read(float* __restrict s, const float* __restrict k, const float* __restrict u,
                                         const float* __restrict q, float* __restrict out, int dk, int dv) {
  // A null `out` means that just the state is wanted, as in a replay; q is then not read.
  if (out) std::fill_n(out, dv, 0.0f);
  for (int i = 0; i < dk; ++i) {
    float* __restrict row = s + static_cast<std::size_t>(i) * dv;
    const float ki = k[i];
    if (out) {
      const float qi = q[i];
      for (int j = 0; j < dv; ++j) {
        // The row is updated before it is read, so the output for a token already contains that
        // token's own correction.
        row[j] = std::fma(ki, u[j], row[j]);
        out[j] = std::fma(row[j], qi, out[j]);
      }
    } else {
      for (int j = 0; j < dv; ++j) row[j] = std::fma(ki, u[j], row[j]);
    }
  }
}

}  // namespace

// Advances all value heads over n tokens. `state` holds vh blocks of dk x dv floats; a row of
// `mixed` holds kh * dk queries, kh * dk keys and vh * dv values; beta and decay hold vh numbers
// per token. With n = 0 the state stays as it is.
void DecoderCpu::recur(float* state, const float* mixed, const float* beta, const float* decay, std::size_t n,
                       float* out) {
  const int kh = config_.linear_num_key_heads;
  const int vh = config_.linear_num_value_heads;
  const int dk = config_.linear_key_head_dim;
  const int dv = config_.linear_value_head_dim;
  const std::size_t key_width = static_cast<std::size_t>(kh) * dk;
  const std::size_t value_width = static_cast<std::size_t>(vh) * dv;
  const std::size_t width = value_width + 2 * key_width;
  const int ratio = kh > 0 ? vh / kh : 0;
  if (n == 0 || vh <= 0) return;
  // The work is split by value head, since each head owns its state block and its part of every
  // output row. Tokens cannot be split the same way: each step needs the state that the previous
  // token left.
  const auto heads = [&](std::size_t begin, std::size_t end) {
    // One scratch vector per chunk of heads, so threads do not write into each other's u.
    std::vector<float> u(static_cast<std::size_t>(dv));
    for (std::size_t h = begin; h < end; ++h) {
      float* s = state + h * dk * dv;
      // Consecutive value heads share a key head: with 2 key heads and 4 value heads, heads 0 and
      // 1 use key head 0, heads 2 and 3 use key head 1.
      const std::size_t key_head = ratio > 0 ? h / ratio : 0;
      for (std::size_t t = 0; t < n; ++t) {
        const float* row = mixed + t * width;
        const float* q = row + key_head * dk;
        const float* k = row + key_width + key_head * dk;
        const float* v = row + 2 * key_width + h * dv;
        const float b = beta[t * vh + h];
        decay_and_read(s, k, decay[t * vh + h], u.data(), dk, dv);
        // Turns the prediction in u into the gated correction. For one element with state 4, decay
        // 0.5, key 2, value 10 and b = 0.5, the state decays to 2 and predicts 4, u becomes 3, and
        // the write makes the state 2 + 2 * 3 = 8.
        for (int j = 0; j < dv; ++j) u[j] = b * (v[j] - u[j]);
        write_and_read(s, k, u.data(), q, out ? out + t * value_width + h * dv : nullptr, dk, dv);
      }
    }
  };
  pool_.parallel_chunks(static_cast<std::size_t>(vh), heads, 1);
}

// Takes the snapshot that rewind_linear_states goes back to, so it has to run before the pass
// changes the caches. Models without linear layers return before any buffer is allocated.
void DecoderCpu::save_linear_states() {
  const int layers = config_.num_hidden_layers;
  bool any = false;
  for (int i = 0; i < layers && !any; ++i) any = config_.is_linear(i);
  if (!any) return;
  // The buffers are indexed by layer number; entries of other layer kinds stay unused.
  saved_conv_.resize(static_cast<std::size_t>(layers));
  saved_recurrent_.resize(static_cast<std::size_t>(layers));
  linear_inputs_.resize(static_cast<std::size_t>(layers));
  for (int i = 0; i < layers; ++i) {
    if (!config_.is_linear(i)) continue;
    saved_conv_[i].assign(caches_[i].conv.begin(), caches_[i].conv.end());
    saved_recurrent_[i].assign(caches_[i].recurrent.begin(), caches_[i].recurrent.end());
    LinearInputs& inputs = linear_inputs_[i];
    // rewind_linear_states reads these inputs from row 0 as the first token after the snapshot, so
    // rows of an earlier pass must not remain.
    for (auto* v : {&inputs.conv_inputs, &inputs.mixed, &inputs.beta, &inputs.decay}) v->clear();
  }
}

// Rebuilds each linear layer's state as if just the first `accepted` tokens had followed the
// snapshot. The recorded inputs must hold at least that many rows. With 0 accepted the snapshot
// itself comes back.
void DecoderCpu::rewind_linear_states(int accepted) {
  const std::size_t history = static_cast<std::size_t>(std::max(config_.linear_conv_kernel_dim - 1, 0));
  const std::size_t width = static_cast<std::size_t>(config_.linear_num_value_heads) * config_.linear_value_head_dim +
                            2 * static_cast<std::size_t>(config_.linear_num_key_heads) * config_.linear_key_head_dim;
  const auto k = static_cast<std::size_t>(accepted);
  for (int i = 0; i < config_.num_hidden_layers; ++i) {
    if (!config_.is_linear(i)) continue;
    CacheLayer& cache = caches_[i];
    const LinearInputs& inputs = linear_inputs_[i];
    // Last `history` rows of the saved state followed by the accepted inputs.
    for (std::size_t r = 0; r < history; ++r) {
      // Picks row j of the saved rows and the recorded inputs laid end to end. With a history of
      // 3, accepting 2 gives saved row 2 and then inputs 0 and 1; accepting 5 gives inputs 2, 3
      // and 4.
      const std::size_t j = k + r;
      const float* from = j < history ? saved_conv_[i].data() + j * width : inputs.conv_inputs.data() + (j - history) * width;
      std::copy_n(from, width, cache.conv.data() + r * width);
    }
    // The live state has absorbed the rejected tokens through decay and addition, so it is
    // restored and the accepted tokens are run through recur again, without output.
    cache.recurrent.assign(saved_recurrent_[i].begin(), saved_recurrent_[i].end());
    recur(cache.recurrent.data(), inputs.mixed.data(), inputs.beta.data(), inputs.decay.data(), k, nullptr);
  }
}

}  // namespace nerrin::cpu_detail
