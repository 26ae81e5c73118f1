#pragma once

// Latent attention in the reference forward pass, in its expanded form: the
// per-head keys are rebuilt from the cached latent vectors (through kv_b_proj,
// or through the per-head query absorption when the checkpoint stores one),
// without the decoder's absorbed-query shortcut.

#include <vector>

#include "engine/cpu/reference_math.h"
#include "engine/model/decoder_layer.h"

namespace nerrin::reference {

// Attention output (after o_proj) of every token of a sequence that starts
// at position 0, from the tokens' normed rows.
inline std::vector<Vec> latent_attention(const DecoderConfig& c, const DecoderLayer& L, const std::vector<Vec>& normed) {
  const int n = static_cast<int>(normed.size());
  const int heads = c.num_attention_heads, rank = c.kv_lora_rank, nope = c.qk_nope_head_dim;
  const int rope = c.qk_rope_head_dim, v = c.v_head_dim, d = nope + rope;
  const double eps = c.latent_norm_eps;
  const std::vector<double> freq = c.rope_inv_freq(false);
  const auto rotate = [&](double* x, int position) {
    for (int j = 0; j < rope / 2; ++j) {
      const double a = freq[j] * position;
      const int i0 = c.rope_interleave ? 2 * j : j, i1 = c.rope_interleave ? 2 * j + 1 : j + rope / 2;
      const double x0 = x[i0], x1 = x[i1];
      x[i0] = x0 * std::cos(a) - x1 * std::sin(a);
      x[i1] = x1 * std::cos(a) + x0 * std::sin(a);
    }
    for (int i = 0; i < rope; ++i) x[i] *= c.yarn_attention_factor;
  };
  std::vector<Vec> latent(n), key_rope(n), q(n);
  for (int t = 0; t < n; ++t) {
    q[t] = c.q_lora_rank < 1 ? times(L.q_proj, normed[t])
                             : times(L.q_proj, rms_norm(times(L.q_a_proj, normed[t]), L.q_a_norm, eps, 0));
    for (int h = 0; h < heads; ++h) rotate(q[t].data() + h * d + nope, t);
    const Vec compressed = times(L.kv_a_proj, normed[t]);
    latent[t] = rms_norm(Vec(compressed.begin(), compressed.begin() + rank), L.kv_a_norm, eps, 0);
    key_rope[t] = Vec(compressed.begin() + rank, compressed.end());
    rotate(key_rope[t].data(), t);
  }
  std::vector<Vec> out(n);
  for (int t = 0; t < n; ++t) {
    Vec heads_out;
    for (int h = 0; h < heads; ++h) {
      const Vec q_nope(q[t].begin() + h * d, q[t].begin() + h * d + nope);
      const Vec absorbed = L.embed_q.empty() ? Vec() : times(L.embed_q[h], q_nope);
      Vec scores(t + 1);
      double m = -INFINITY;
      for (int j = 0; j <= t; ++j) {
        double s = 0;
        if (absorbed.empty()) {
          const Vec key = times(row_slice(L.kv_b_proj, h * (nope + v), nope), latent[j]);
          for (int k = 0; k < nope; ++k) s += q_nope[k] * key[k];
        } else {
          for (int k = 0; k < rank; ++k) s += absorbed[k] * latent[j][k];
        }
        for (int k = 0; k < rope; ++k) s += q[t][h * d + nope + k] * key_rope[j][k];
        scores[j] = s * c.attention_scale;
        m = std::max(m, scores[j]);
      }
      double sum = 0;
      for (double& s : scores) sum += (s = std::exp(s - m));
      Vec mixed(rank, 0.0);
      for (int j = 0; j <= t; ++j)
        for (int k = 0; k < rank; ++k) mixed[k] += scores[j] / sum * latent[j][k];
      const Vec value = times(L.unembed_out[h], mixed);
      heads_out.insert(heads_out.end(), value.begin(), value.end());
    }
    out[t] = times(L.o_proj, heads_out);
  }
  return out;
}

}  // namespace nerrin::reference
