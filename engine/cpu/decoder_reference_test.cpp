// The CPU decoder against a double-precision forward pass written here from
// the model's formulas, on tiny generated checkpoints of each dense family.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/json.h"
#include "engine/core/linear.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/cpu/reference_feed_forward.h"
#include "engine/cpu/reference_latent_attention.h"
#include "engine/cpu/row_kernels.h"
#include "engine/cpu/varied_weights.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/fast_path.h"
#include "engine/model/testing/quantize_tiny_model.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/model_api/sampling.h"
#include "engine/profiling/profiler.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using reference::gelu;
using reference::row_of;
using reference::rms_norm;
using reference::sigmoid;
using reference::times;
using reference::Vec;

// Gated DeltaNet over the whole sequence: convolution, unit queries and keys,
// the delta rule per value head, gated norm and output projection.
std::vector<Vec> reference_linear_attention(const DecoderConfig& c, const DecoderLayer& L, const std::vector<Vec>& x) {
  // Names for the row layout used throughout: kh key heads, vh value heads, dk and dv numbers per
  // head.
  const int n = static_cast<int>(x.size());
  const int kh = c.linear_num_key_heads, vh = c.linear_num_value_heads;
  const int dk = c.linear_key_head_dim, dv = c.linear_value_head_dim, taps = c.linear_conv_kernel_dim;
  // Each key head serves r value heads. With 2 key heads and 4 value heads r is 2, so value heads
  // 0 and 1 read key head 0, and 2 and 3 read key head 1.
  const int r = vh / kh;
  // A mixed row holds all queries (kw numbers), then all keys (kw), then all values (vh * dv). The
  // convolution and the pointer arithmetic below rely on this order.
  const int kw = kh * dk, width = 2 * kw + vh * dv;
  std::vector<Vec> mixed(n), z(n), b(n), a(n);
  for (int t = 0; t < n; ++t) {
    // The input norm is applied here, so the caller must pass rows that are not yet normalized.
    const Vec normed = rms_norm(x[t], L.input_norm, c.rms_norm_eps, c.norm_offset);
    // An empty fused matrix means the checkpoint has four separate projections, whose outputs
    // already have the layout wanted. The fused form has to be sorted into it.
    if (L.in_proj_qkvz.rows == 0) {
      mixed[t] = times(L.in_proj_qkv, normed);
      z[t] = times(L.in_proj_z, normed);
      b[t] = times(L.in_proj_b, normed);
      a[t] = times(L.in_proj_a, normed);
      continue;
    }
    const Vec fused = times(L.in_proj_qkvz, normed), ba = times(L.in_proj_ba, normed);
    mixed[t].resize(width);
    z[t].resize(vh * dv);
    b[t].resize(vh);
    a[t].resize(vh);
    // The fused output is grouped by key head: dk query numbers, dk key numbers, r * dv values, r
    // * dv gate numbers. With dk 4, dv 4 and r 2 a group is 24 long: 0-3 query, 4-7 key, 8-15
    // values, 16-23 gate.
    const int group = 2 * dk + 2 * r * dv;
    for (int g = 0; g < kh; ++g)
      for (int e = 0; e < group; ++e) {
        const double v = fused[g * group + e];
        if (e < dk) mixed[t][g * dk + e] = v;
        else if (e < 2 * dk) mixed[t][kw + g * dk + e - dk] = v;
        else if (e < 2 * dk + r * dv) mixed[t][2 * kw + g * r * dv + e - 2 * dk] = v;
        else z[t][g * r * dv + e - 2 * dk - r * dv] = v;
      }
    // Within a key head the r numbers of b come before the r of a. With r 2, ba[0..1] are b and
    // ba[2..3] are a of value heads 0 and 1, and ba[4..5] start the next key head.
    for (int g = 0; g < kh; ++g)
      for (int e = 0; e < r; ++e) {
        b[t][g * r + e] = ba[g * 2 * r + e];
        a[t][g * r + e] = ba[g * 2 * r + r + e];
      }
  }
  // One dk x dv matrix per value head, zero before the first token and carried from token to
  // token. The loop over t must therefore run in order.
  std::vector<Vec> state(vh, Vec(static_cast<size_t>(dk) * dv, 0.0));
  std::vector<Vec> out(n);
  for (int t = 0; t < n; ++t) {
    Vec y(width);
    for (int ch = 0; ch < width; ++ch) {
      double s = 0;
      for (int k = 0; k < taps; ++k) {
        // A causal convolution per channel: the last tap reads token t itself. With 4 taps and t =
        // 1 the sources are -2, -1, 0 and 1, and the two before the sequence are skipped, which
        // equals padding with zeros.
        const int source = t - (taps - 1) + k;
        if (source >= 0) s += L.conv1d[ch * taps + k] * mixed[source][ch];
      }
      // SiLU of the convolved value, applied to queries, keys and values alike.
      y[ch] = s * sigmoid(s);
    }
    for (int g = 0; g < kh; ++g)
      for (int part = 0; part < 2; ++part) {
        // Part 0 is the query and part 1 the key of head g. Both are scaled to about unit length,
        // the 1e-6 keeping a zero head from dividing by zero; the query is divided by sqrt(dk) as
        // well. Values stay as they are.
        double* head = y.data() + part * kw + g * dk;
        double sum = 0;
        for (int e = 0; e < dk; ++e) sum += head[e] * head[e];
        const double scale = (part == 0 ? 1 / std::sqrt(static_cast<double>(dk)) : 1.0) / std::sqrt(sum + 1e-6);
        for (int e = 0; e < dk; ++e) head[e] *= scale;
      }
    Vec o(static_cast<size_t>(vh) * dv);
    for (int h = 0; h < vh; ++h) {
      // Value head h uses the query and key of head h / r. The key is found by adding kw because
      // the key block follows the query block directly.
      const double* q = y.data() + (h / r) * dk;
      const double* k = q + kw;
      const double* v = y.data() + 2 * kw + h * dv;
      const double beta = sigmoid(b[t][h]);
      // The decay is exp(-softplus(a + bias) * a_exp). With a + bias = 0 and a_exp = 1, softplus
      // is ln 2 and the state is halved.
      const double decay = std::exp(-std::log1p(std::exp(a[t][h] + L.dt_bias[h])) * L.a_exp[h]);
      Vec& S = state[h];
      // The old state fades before it is read, so the delta below is measured against the decayed
      // state.
      for (double& e : S) e *= decay;
      Vec head(dv);
      for (int j = 0; j < dv; ++j) {
        // The delta rule: read is what the state now returns for this key, and the update moves it
        // towards v by the fraction beta. With a unit key, read 2, v 4 and beta 0.5 the delta is
        // 1, and the key then returns 3.
        double read = 0;
        for (int i = 0; i < dk; ++i) read += S[i * dv + j] * k[i];
        const double delta = beta * (v[j] - read);
        for (int i = 0; i < dk; ++i) S[i * dv + j] += k[i] * delta;
        // The query reads the state after the update, so a token sees its own key and value.
        // Columns j do not depend on one another, so one loop can update and read column by
        // column.
        for (int i = 0; i < dk; ++i) head[j] += S[i * dv + j] * q[i];
      }
      // This norm takes offset 0, whatever norm_offset the config has. The result is then
      // multiplied by the SiLU of the gate row z.
      head = rms_norm(head, L.linear_norm, c.rms_norm_eps, 0);
      for (int j = 0; j < dv; ++j) o[h * dv + j] = head[j] * z[t][h * dv + j] * sigmoid(z[t][h * dv + j]);
    }
    out[t] = times(L.out_proj, o);
  }
  return out;
}

// The whole sequence at once, layer by layer; returns the logits of every position.
// Image inputs of the reference: feature rows for [start, end), optional
// rotary positions (temporal, height, width) of every token and optional
// deepstack rows per layer.
struct ReferenceImage {
  // Indexed from the start of the image: rows[t - start] replaces the embedding of token t.
  std::vector<Vec> rows;
  // The range is half open, and -1 stands for no image. Text-only runs also leave rows empty,
  // which is what the embedding step tests.
  int start = -1;
  int end = -1;
  // Holds an entry for each token of the sequence, text included. When it is empty, the token
  // index is the position on all axes.
  std::vector<std::array<int, 3>> rotary;
  // deepstack[l][t - start] is added to row t after layer l has run; layers beyond its size get
  // nothing.
  std::vector<std::vector<Vec>> deepstack;
};

// What the layers of one reference pass share: the image inputs, the
// per-layer inputs and every layer's keys and values so far.
struct ReferencePass {
  // Held by reference, so the image must outlive the pass.
  const ReferenceImage& image;
  // per_layer[t] holds the inputs of all layers end to end, layer i's slice starting at i *
  // per_layer_input_size.
  std::vector<Vec> per_layer;
  // Indexed by layer, then token. A layer that shares another's keys leaves its own entry empty
  // and reads the source's, so the source layer must have run earlier in the same pass.
  std::vector<std::vector<Vec>> keys;
  std::vector<std::vector<Vec>> values;
};

// Runs layer i (weights L) over every row of x, in place.
void reference_layer(const DecoderConfig& c, const DecoderLayer& L, int i, std::vector<Vec>& x, ReferencePass& pass) {
  const ReferenceImage& image = pass.image;
  const std::vector<Vec>& injected = image.rows;
  const int image_start = image.start;
  const int image_end = image.end;
  const int n = static_cast<int>(x.size());
  const int hs = c.hidden_size;
  const double off = c.norm_offset;
  const double eps = c.rms_norm_eps;
  const int p = c.per_layer_input_size;
  const std::vector<Vec>& per_layer = pass.per_layer;
  std::vector<std::vector<Vec>>& keys = pass.keys;
  std::vector<std::vector<Vec>>& values = pass.values;
  // Applies to a run that really has image rows and a config whose image attention is not causal.
  const bool images_bidirectional = !injected.empty() && c.image_attention != ImageAttention::causal;
  const int heads = c.num_attention_heads;
  const int g = c.kv_heads_of(i);
  const int d = c.head_dim_of(i);
  const int src = c.kv_source_of(i);
  const bool sliding = c.is_sliding(i);
  // Sliding layers have their own frequency table. The reference binds to a temporary, whose
  // lifetime it extends to the end of the function.
  const Vec& freq_table = sliding ? Vec(c.rope_inv_freq(true)) : Vec(c.rope_inv_freq(false));
  // When rotary_dim is set, only the first rotary_dim numbers of a head turn; the rest pass
  // through unchanged.
  const int rotated = c.rotary_dim >= 1 ? c.rotary_dim : d;
  // Rotates one head in place by its token's position. It is applied to queries and keys but not
  // to values.
  const auto rope = [&](double* head, int t) {
    for (int j = 0; j < rotated / 2 && j < static_cast<int>(freq_table.size()); ++j) {
      // Each frequency follows one of the three axes listed in mrope_axes, and frequencies beyond
      // that list follow axis 0. Without image positions the axis makes no difference, since t is
      // used.
      const int axis = j < static_cast<int>(c.mrope_axes.size()) ? c.mrope_axes[j] : 0;
      const double a = freq_table[j] * (image.rotary.empty() ? t : image.rotary[t][axis]);
      // Which two numbers form a pair depends on the family. With rotated = 8 and j = 1, the
      // even-odd form turns numbers 2 and 3, the other form numbers 1 and 5.
      const int i0 = c.rope_even_odd ? 2 * j : j;
      const int i1 = c.rope_even_odd ? 2 * j + 1 : j + rotated / 2;
      const double x0 = head[i0], x1 = head[i1];
      head[i0] = x0 * std::cos(a) - x1 * std::sin(a);
      head[i1] = x1 * std::cos(a) + x0 * std::sin(a);
    }
  };
  const bool linear = c.is_linear(i);
  std::vector<Vec> branch(n);  // the token mixer's output rows
  // Takes the raw rows, because the function applies the input norm itself; the latent path below
  // normalizes before its call.
  if (linear) branch = reference_linear_attention(c, L, x);
  const bool latent = !linear && c.kv_lora_rank >= 1;
  if (latent) {
    std::vector<Vec> rows(n);
    for (int t = 0; t < n; ++t) rows[t] = rms_norm(x[t], L.input_norm, eps, off);
    branch = reference::latent_attention(c, L, rows);
  }
  std::vector<Vec> normed(n), q(n), gate(n);
  // Linear and latent layers have already filled branch, so both loops over tokens are skipped for
  // them and their keys and values stay empty.
  for (int t = 0; t < n && !linear && !latent; ++t) {
    normed[t] = rms_norm(x[t], L.input_norm, eps, off);
    Vec qq = times(L.q_proj, normed[t]);
    // Here q_proj is twice as wide, and each head's d query numbers are followed by its d gate
    // numbers. With d = 4, head 1 has its query at 8-11 and its gate at 12-15.
    if (c.attn_output_gate && !c.attn_gate_proj) {
      q[t].resize(static_cast<size_t>(heads) * d);
      gate[t].resize(static_cast<size_t>(heads) * d);
      for (int h = 0; h < heads; ++h)
        for (int k = 0; k < d; ++k) {
          q[t][h * d + k] = qq[h * 2 * d + k];
          gate[t][h * d + k] = qq[h * 2 * d + d + k];
        }
    } else {
      q[t] = qq;
      // The gate has its own projection and sees the same normalized row as the query.
      if (c.attn_gate_proj) gate[t] = times(L.attn_gate_proj, normed[t]);
    }
    if (c.attention_bias)
      for (size_t k = 0; k < q[t].size(); ++k) q[t][k] += L.q_bias[k];
    for (int h = 0; h < heads; ++h) {
      // Every head is normalized on its own with the shared q_norm weights, and before the
      // rotation, as the keys are below.
      if (c.qk_norm) {
        const Vec head = rms_norm(Vec(q[t].begin() + h * d, q[t].begin() + (h + 1) * d), L.q_norm, eps, off);
        std::copy(head.begin(), head.end(), q[t].begin() + h * d);
      }
      rope(q[t].data() + h * d, t);
    }
    // A layer that shares keys and values needs nothing but its queries. In the gemma4 case layer
    // 5 stops here and later reads layer 3's rows.
    if (src != i) continue;
    Vec k = times(L.k_proj, normed[t]);
    // When keys double as values, v is copied now, before k is normalized and rotated, so the
    // values carry no position.
    Vec v = c.is_k_eq_v(i) ? k : times(L.v_proj, normed[t]);
    if (c.attention_bias)
      for (size_t e = 0; e < k.size(); ++e) k[e] += L.k_bias[e], v[e] += L.v_bias[e];
    for (int h = 0; h < g; ++h) {
      if (c.qk_norm) {
        const Vec head = rms_norm(Vec(k.begin() + h * d, k.begin() + (h + 1) * d), L.k_norm, eps, off);
        std::copy(head.begin(), head.end(), k.begin() + h * d);
      }
      rope(k.data() + h * d, t);
      // The value norm has no learned weights and no offset.
      if (c.v_norm) {
        const Vec head = rms_norm(Vec(v.begin() + h * d, v.begin() + (h + 1) * d), {}, eps, 0);
        std::copy(head.begin(), head.end(), v.begin() + h * d);
      }
    }
    keys[i].push_back(k);
    values[i].push_back(v);
  }
  // With image_blocks, image tokens see their whole block in all attention layers; with the other
  // non-causal mode this holds in sliding layers alone.
  const bool wide = images_bidirectional &&
                    (c.image_attention == ImageAttention::image_blocks || sliding);
  for (int t = 0; t < n && !linear && !latent; ++t) {
    Vec out(static_cast<size_t>(heads) * d, 0.0);
    // The window includes the token itself: with a window of 4, token 9 reads positions 6 to 9.
    const int first = sliding ? std::max(0, t - c.sliding_window + 1) : 0;
    // An image token reads on to the end of its block: for a block [3, 7), token 4 sees up to 6.
    // Its later neighbours' keys are there because the loop above finished all tokens before this
    // one starts.
    const int last = wide && t >= image_start && t < image_end ? image_end - 1 : t;
    for (int h = 0; h < heads; ++h) {
      // Consecutive query heads share a key head: 14 heads over 2 make groups of 7, so heads 0-6
      // use the first and 7-13 the second.
      const int kv = h / (heads / g);
      Vec scores;
      // The largest score is subtracted before exponentiating, so no exponent is above zero and
      // the exponentials cannot overflow.
      double m = -INFINITY;
      for (int j = first; j <= last; ++j) {
        double s = 0;
        for (int e = 0; e < d; ++e) s += q[t][h * d + e] * keys[src][j][kv * d + e];
        s *= c.attention_scale;
        // The soft cap bends scores smoothly into the range between minus and plus the cap, and it
        // comes before the softmax.
        if (c.attn_logit_softcapping > 0) s = c.attn_logit_softcapping * std::tanh(s / c.attn_logit_softcapping);
        scores.push_back(s);
        m = std::max(m, s);
      }
      double sum = 0;
      // A sink is one more score per head with no value behind it. It enters the maximum and the
      // sum but adds nothing to the output: a single score of 0 beside a sink of 0 leaves that
      // token a weight of 1/2.
      if (c.attention_sinks) {
        m = std::max(m, static_cast<double>(L.sinks[h]));
        sum = std::exp(L.sinks[h] - m);
      }
      // Replaces each score by its exponential while summing; the division by sum follows in the
      // next loop.
      for (double& s : scores) sum += (s = std::exp(s - m));
      for (int j = first; j <= last; ++j)
        for (int e = 0; e < d; ++e) out[h * d + e] += scores[j - first] / sum * values[src][j][kv * d + e];
      // Each output number is scaled by the sigmoid of its gate before o_proj mixes the heads.
      if (!gate[t].empty() && c.attn_output_gate)
        for (int e = 0; e < d; ++e) out[h * d + e] *= 1 / (1 + std::exp(-gate[t][h * d + e]));
    }
    Vec o = times(L.o_proj, out);
    if (c.o_proj_bias)
      for (int e = 0; e < hs; ++e) o[e] += L.o_bias[e];
    branch[t] = o;
  }
  for (int t = 0; t < n; ++t) {
    Vec o = branch[t];
    // The norms after the branches have their own epsilon in some configs and otherwise use the
    // common one.
    const double post_eps = c.post_norm_eps > 0 ? c.post_norm_eps : eps;
    // The sandwich norm acts on the branch output before it is added, so the residual row itself
    // is not normalized.
    if (c.sandwich_norms) o = rms_norm(o, L.post_attention_norm, post_eps, off);
    for (int e = 0; e < hs; ++e) x[t][e] += o[e];

    // The feed-forward reads the row with the attention branch already added; no norm is applied
    // at this point in the caller.
    Vec down = reference::feed_forward(c, L, i, x[t]);
    if (c.sandwich_norms) down = rms_norm(down, L.post_mlp_norm, post_eps, off);
    for (int e = 0; e < hs; ++e) x[t][e] += down[e];
    // The per-layer input enters as a third residual branch: project the row down to p numbers,
    // apply GELU, multiply by this token's slice for layer i, project back, normalize and add.
    if (p > 0) {
      Vec pg = times(L.per_layer_input_gate, x[t]);
      for (int k = 0; k < p; ++k) pg[k] = gelu(pg[k]) * per_layer[t][i * p + k];
      const Vec back = rms_norm(times(L.per_layer_projection, pg), L.post_per_layer_input_norm, eps, off);
      for (int e = 0; e < hs; ++e) x[t][e] += back[e];
    }
    // The scalar multiplies the whole row, residual included. The deepstack rows come after it and
    // are therefore added unscaled.
    for (double& e : x[t]) e *= L.layer_scalar;
    if (i < static_cast<int>(image.deepstack.size()) && t >= image_start && t < image_end)
      for (int e = 0; e < hs; ++e) x[t][e] += image.deepstack[i][t - image_start][e];
  }
}

// The embedding as the first layer sees it: scaled, then normalized without weights where the
// config asks for it. The draft head uses the same function for its tokens, so both get the same
// treatment.
Vec reference_embedding(const DecoderWeights& w, int token) {
  const DecoderConfig& c = w.config;
  Vec x = row_of(w.embed_tokens, token);
  for (double& v : x) v *= c.embed_scale;
  if (c.embed_norm) x = rms_norm(x, {}, c.rms_norm_eps, 0);
  return x;
}

// final_rows, when given, receives every row after the final norm.
std::vector<Vec> reference_logits(const DecoderWeights& w, const std::vector<int>& tokens,
                                  const ReferenceImage& image = {}, std::vector<Vec>* final_rows = nullptr) {
  const std::vector<Vec>& injected = image.rows;
  const int image_start = image.start;
  const int image_end = image.end;
  const DecoderConfig& c = w.config;
  const int n = static_cast<int>(tokens.size());
  const double off = c.norm_offset;
  const double eps = c.rms_norm_eps;
  std::vector<Vec> x(n);
  for (int t = 0; t < n; ++t) {
    const bool image_row = !injected.empty() && t >= image_start && t < image_end;
    // Injected rows go in as they are, without the embedding's scale or norm.
    x[t] = image_row ? injected[t - image_start] : reference_embedding(w, tokens[t]);
  }
  const int layers = c.num_hidden_layers;
  const int p = c.per_layer_input_size;
  std::vector<Vec> per_layer(n);
  if (p > 0) {
    for (int t = 0; t < n; ++t) {
      // The projected half is computed from the row entering the first layer, so for an image
      // position it comes from the injected features.
      const Vec proj = times(w.per_layer_model_projection, x[t]);
      const bool image = !injected.empty() && t >= image_start && t < image_end;
      // An image position looks up the padding token's per-layer row instead of the row of the
      // placeholder token in the prompt.
      const Vec emb = row_of(w.embed_tokens_per_layer, image ? c.pad_token_id : tokens[t]);
      per_layer[t].resize(static_cast<size_t>(layers) * p);
      for (int l = 0; l < layers; ++l) {
        Vec v(proj.begin() + l * p, proj.begin() + (l + 1) * p);
        for (double& e : v) e *= c.per_layer_projection_scale;
        v = rms_norm(v, w.per_layer_projection_norm, eps, off);
        // Both halves are scaled on their own, then their sum once more. The result is stored by
        // layer, as reference_layer expects it at i * p.
        for (int k = 0; k < p; ++k)
          per_layer[t][l * p + k] = (v[k] + emb[l * p + k] * c.per_layer_embed_scale) * c.per_layer_input_scale;
      }
    }
  }
  ReferencePass pass{image, std::move(per_layer), {}, {}};
  // One slot per layer, since reference_layer indexes these by layer number and appends the
  // tokens.
  pass.keys.resize(static_cast<size_t>(layers));
  pass.values.resize(static_cast<size_t>(layers));
  for (int i = 0; i < layers; ++i) reference_layer(c, w.layers[i], i, x, pass);
  std::vector<Vec> logits(n);
  if (final_rows) final_rows->clear();
  for (int t = 0; t < n; ++t) {
    const Vec normed = rms_norm(x[t], w.norm, eps, off);
    // Saved after the final norm and before lm_head, which is the form the draft head takes as its
    // input.
    if (final_rows) final_rows->push_back(normed);
    logits[t] = times(w.lm_head, normed);
    // The cap squeezes the logits but keeps their order: with a cap of 3, a logit of 30 comes out
    // just under 3.
    if (const double cap = c.final_logit_softcapping; cap > 0)
      for (double& v : logits[t]) v = cap * std::tanh(v / cap);
  }
  return logits;
}

// The prediction head drafting after `tokens` from `token`, fed `drafts`
// (one per step, the last one unused): the logits of each step. Head row j
// pairs token j + 1 with the model's normalized row j.
std::vector<Vec> reference_drafts(const DecoderWeights& w, const std::vector<int>& tokens, int token,
                                  const std::vector<int>& drafts) {
  const DecoderConfig& c = w.config;
  const DecoderWeights::Mtp& head = *w.mtp;
  const double off = c.norm_offset;
  const double eps = c.rms_norm_eps;
  std::vector<Vec> finals;
  // Runs the whole model once for the sake of its normalized final rows; the logits are not used.
  reference_logits(w, tokens, {}, &finals);
  const auto head_input = [&](int next, const Vec& before) {
    // The head's input is the next token's embedding followed by the earlier hidden row, each
    // under its own norm. The order of the two halves matters, because fc is one matrix over the
    // pair.
    Vec pair = rms_norm(reference_embedding(w, next), head.pre_fc_norm_embedding, eps, off);
    const Vec second = rms_norm(before, head.pre_fc_norm_hidden, eps, off);
    pair.insert(pair.end(), second.begin(), second.end());
    return times(head.fc, pair);
  };
  std::vector<Vec> rows;
  // The rows the head has for the known text. Tokens a, b, c give the pairs (b, row of a) and (c,
  // row of b); c's own row is left for the first drafted step.
  for (size_t j = 0; j + 1 < tokens.size(); ++j) rows.push_back(head_input(tokens[j + 1], finals[j]));
  Vec before = finals.back();
  std::vector<Vec> logits;
  for (size_t step = 0; step < drafts.size(); ++step) {
    // Step 0 pairs the given token with the last model row. Later steps pair the previous draft
    // with the head's own output from the step before.
    rows.push_back(head_input(step == 0 ? token : drafts[step - 1], before));
    // A copy, because reference_layer works in place and the unprocessed rows are needed again.
    // Each step recomputes the head over all rows with empty caches, so nothing can be carried
    // over wrongly.
    std::vector<Vec> x = rows;
    const ReferenceImage text_only;
    ReferencePass pass{text_only, {}, {}, {}};
    // The head's layer is numbered after the model's last one, so the tables need one slot more.
    pass.keys.resize(static_cast<size_t>(c.num_hidden_layers) + 1);
    pass.values.resize(static_cast<size_t>(c.num_hidden_layers) + 1);
    reference_layer(c, head.layer, c.num_hidden_layers, x, pass);
    // The normalized output serves twice: for this step's logits through the model's lm_head, and
    // as the hidden row of the next step.
    before = rms_norm(x.back(), head.norm, eps, off);
    logits.push_back(times(w.lm_head, before));
  }
  return logits;
}

// The largest absolute difference over the largest absolute expected value. For expected 4 and -2
// and computed 4.1 and -2 it is 0.1 / 4 = 0.025. If all expected values are zero, the plain
// difference is returned.
double relative_error(const float* got, const Vec& want) {
  double diff = 0, scale = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, std::abs(got[i] - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return scale > 0 ? diff / scale : diff;
}

// One model variant for the comparison tests: a config, a check that the variant has the features
// it is there for, and the settings to load and run it with.
struct Family {
  const char* name;
  std::string config;
  std::function<void(const DecoderConfig&)> features;  // what the case must exercise
  int max_context = 64;
  int chunk = 64;
  // Changes to the loaded weights for features no small dense family has.
  std::function<void(DecoderWeights&)> adjust = nullptr;
  bool fused_linear = false;        // in_proj_qkvz / in_proj_ba instead of four projections
  bool conv_kernel_middle = false;  // conv1d stored [channels, kernel, 1], norms with the +1 folded in
};

// Later tests pick entries by index, [4] for gemma3 and [6] for gemma4, so inserting or moving an
// entry before those changes what they test.
std::vector<Family> families() {
  using testing::with_members;
  return {
      {"llama", testing::kLlama, [](const DecoderConfig& c) { EXPECT_GT(c.num_attention_heads, c.num_key_value_heads); }},
      {"mistral ring", with_members(testing::kLlama, R"("model_type":"mistral","sliding_window":3)"),
       [](const DecoderConfig& c) { EXPECT_TRUE(c.is_sliding(0)); }, 48, 4},
      {"qwen2", with_members(testing::kLlama, R"("model_type":"qwen2")"),
       [](const DecoderConfig& c) { EXPECT_TRUE(c.attention_bias); }},
      {"qwen3", with_members(testing::kLlama, R"("model_type":"qwen3","head_dim":16)"),
       [](const DecoderConfig& c) { EXPECT_TRUE(c.qk_norm); }},
      {"gemma3",
       with_members(testing::kGemma3,
                    R"("vocab_size":64,"sliding_window":4,"sliding_window_pattern":2,"final_logit_softcapping":3.0,)"
                    R"("attn_logit_softcapping":0.5,"query_pre_attn_scalar":8)"),
       [](const DecoderConfig& c) {
         // Layer 0 slides and layer 1 sees everything, so one run covers both attention ranges and
         // both rotary tables.
         EXPECT_TRUE(c.sandwich_norms && c.local_rope && c.is_sliding(0) && !c.is_sliding(1));
         EXPECT_GT(c.final_logit_softcapping, 0);
         EXPECT_GT(c.attn_logit_softcapping, 0);
       },
       64, 8},
      {"corvid_plume", with_members(testing::kCorvidPlume, R"("sliding_window":5)"), [](const DecoderConfig&) {}, 64, 8},
      {"gemma4",
       with_members(testing::kGemma4,
                    R"("num_hidden_layers":6,"hidden_size_per_layer_input":4,"num_kv_shared_layers":2,)"
                    R"("attention_k_eq_v":true,"num_global_key_value_heads":1,"sliding_window":4,)"
                    R"("final_logit_softcapping":5.0,"layer_types":["sliding_attention","full_attention",)"
                    R"("sliding_attention","full_attention","sliding_attention","full_attention"])"),
       [](const DecoderConfig& c) {
         // Of the six layers the last two share caches. Layer 5 attends fully and reads layer 3,
         // the nearest earlier layer of its own type.
         EXPECT_GT(c.per_layer_input_size, 0);
         EXPECT_TRUE(c.is_k_eq_v(1) && c.v_norm && c.layer_scalar);
         EXPECT_EQ(c.kv_source_of(5), 3);
       },
       64, 8},
      {"qwen3_moe", with_members(testing::kQwen3Moe, R"("mlp_only_layers":[2])"),
       [](const DecoderConfig& c) {
         // Layer 2 is dense by mlp_only_layers while layer 0 routes, so both kinds of feed-forward
         // occur in one model.
         EXPECT_TRUE(c.is_expert(0) && !c.is_expert(2) && c.routing == Routing::softmax_all && !c.norm_topk_prob);
       },
       64, 8},
      {"qwen3_moe normalized top-k", with_members(testing::kQwen3Moe, R"("norm_topk_prob":true)"),
       [](const DecoderConfig& c) { EXPECT_TRUE(c.norm_topk_prob); }, 64, 8},
      {"glm4_moe", with_members(testing::kGlm4Moe, R"("routed_scaling_factor":1.5,"norm_topk_prob":true)"),
       [](const DecoderConfig& c) {
         EXPECT_TRUE(!c.is_expert(0) && c.is_expert(1) && c.routing == Routing::grouped_sigmoid);
         EXPECT_TRUE(c.n_group == 2 && !c.group_mask_neg_inf && c.shared_expert_intermediate_size > 0);
       },
       64, 8},
      {"gpt_oss", with_members(testing::kGptOss, R"("sliding_window":4,"swiglu_limit":0.5)"),
       [](const DecoderConfig& c) {
         EXPECT_TRUE(c.is_expert(0) && c.router_bias && c.expert_biases && c.routing == Routing::softmax_topk);
         EXPECT_TRUE(c.activation == Activation::swiglu_clamped && c.is_sliding(0) && !c.is_sliding(1));
       },
       64, 8},
      {"gemma4 experts beside the dense MLP",
       with_members(testing::kGemma4,
                    R"("enable_moe_block":true,"num_experts":4,"top_k_experts":2,"moe_intermediate_size":8,)"
                    R"("sliding_window":4)"),
       [](const DecoderConfig& c) { EXPECT_TRUE(c.dense_mlp_with_experts && c.is_expert(1)); }, 64, 8},
      {"deepseek_v2", testing::kDeepseekV2,
       [](const DecoderConfig& c) {
         EXPECT_TRUE(c.q_lora_rank == 0 && c.routing == Routing::softmax_all && c.rope_interleave);
       },
       64, 8},
      {"deepseek_v3",
       with_members(testing::kDeepseekV3, R"("n_routed_experts":8,"n_group":4,"topk_group":2,"rope_interleave":false)"),
       [](const DecoderConfig& c) {
         // Eight experts in four groups leave two per group, and two groups are kept, so the group
         // selection really excludes experts.
         EXPECT_TRUE(c.q_lora_rank > 0 && c.routing == Routing::grouped_sigmoid && c.group_mask_neg_inf);
         EXPECT_FALSE(c.rope_interleave);
       },
       64, 8},
      {"deepseek_v3 yarn",
       with_members(testing::kDeepseekV3,
                    R"("rope_scaling":{"type":"yarn","factor":4.0,"original_max_position_embeddings":16,)"
                    R"("beta_fast":32,"beta_slow":1,"mscale":1.0,"mscale_all_dim":0.5})"),
       [](const DecoderConfig& c) { EXPECT_NE(c.yarn_attention_factor, 1.0f); }, 64, 8},
      {"glm4_moe_lite", testing::kGlm4MoeLite, [](const DecoderConfig& c) { EXPECT_GE(c.kv_lora_rank, 1); }, 64, 8},
      {"gpt_oss dense path",
       with_members(testing::kLlama, R"("model_type":"qwen2")"),
       [](const DecoderConfig& c) {
         // These hold because load() applies the adjustments below before the test calls this
         // check; the qwen2 config alone does not set them.
         EXPECT_TRUE(c.attention_sinks && c.attention_bias && c.activation == Activation::swiglu_clamped);
         EXPECT_TRUE(c.is_sliding(0) && !c.is_sliding(1));
       },
       64, 8,
       [](DecoderWeights& w) {
         // gpt_oss attends with learned sinks and gates its MLP with a clamped SwiGLU;
         // its experts are not part of this pass, so the dense MLP stands in for them.
         DecoderConfig& c = w.config;
         // The config is changed inside the loaded weights, which both the decoder and the
         // reference read, so the two stay in step.
         c.attention_sinks = true;
         c.activation = Activation::swiglu_clamped;
         c.swiglu_limit = 0.05f;
         c.sliding_layers = {true, false};
         c.sliding_window = 4;
         for (size_t i = 0; i < w.layers.size(); ++i) {
           w.layers[i].sinks.clear();
           // A different sink per head and layer: layer 0 gets -0.4, -0.1, 0.2 and so on, layer 1
           // the same plus 0.1. Mixing up heads or layers therefore shows in the logits.
           for (int h = 0; h < c.num_attention_heads; ++h) w.layers[i].sinks.push_back(0.3f * h - 0.4f + 0.1f * i);
         }
       }},
      {"qwen3_5 linear attention", testing::kQwen3_5,
       [](const DecoderConfig& c) {
         // More value heads than key heads make r larger than 1, so the sharing of a key head is
         // exercised.
         EXPECT_TRUE(c.is_linear(0) && c.is_linear(2) && !c.is_linear(3));
         EXPECT_GT(c.linear_num_value_heads, c.linear_num_key_heads);
       },
       64, 4},
      {"qwen3_5 fused linear attention", testing::kQwen3_5, [](const DecoderConfig&) {}, 64, 4, nullptr, true},
      {"qwen3_5 kernel-middle conv", testing::kQwen3_5,
       [](const DecoderConfig& c) { EXPECT_EQ(c.norm_offset, 0.0f); }, 64, 4, nullptr, false, true},
      {"qwen3_next", with_members(testing::kQwen3Next, R"("mlp_only_layers":[1])"),
       [](const DecoderConfig& c) {
         EXPECT_TRUE(c.is_linear(0) && c.is_expert(0) && !c.is_expert(1) && c.shared_expert_gate);
       },
       64, 4, nullptr, true},
      {"qwen3_5_moe", testing::kQwen3_5Moe,
       [](const DecoderConfig& c) { EXPECT_TRUE(c.is_linear(2) && c.is_expert(2) && !c.is_linear(3)); }, 64, 4},
  };
}

// Keeps the checkpoint directory with the weights read from it. Members are destroyed in reverse
// order, so this owner drops its weights before the directory goes.
struct Loaded {
  testing::TempDir dir;
  std::shared_ptr<DecoderWeights> weights;
};

// Builds a tiny checkpoint, varies its weights, writes it and reads it back through the normal
// loader. The adjustment comes last and touches the weights in memory, not the files.
std::unique_ptr<Loaded> load(const std::string& config,
                             const std::function<void(DecoderWeights&)>& adjust = nullptr, bool fused_linear = false,
                             bool conv_kernel_middle = false) {
  auto loaded = std::make_unique<Loaded>();
  testing::TinyModel model(config, testing::ExpertLayout::stacked, fused_linear, conv_kernel_middle);
  testing::vary_weights(model);
  loaded->weights = testing::write_and_load(model, loaded->dir.path());
  if (adjust) adjust(*loaded->weights);
  return loaded;
}

// The decoder shares the loaded weights, so several decoders with different settings can run on
// one checkpoint.
std::unique_ptr<Model> decoder(const Loaded& loaded, int max_context, int chunk, int threads = 2,
                               const char* kv_cache = "auto") {
  LoadOptions options;
  options.max_context = max_context;
  options.prefill_chunk = chunk;
  options.threads = threads;
  options.kv_cache = kv_cache;
  return make_decoder_cpu(loaded.weights, options);
}

// A fixed, scattered token sequence, always inside the vocabulary. For 64 tokens it starts 5, 22,
// 39, 56, 9, and because 17 and 64 have no common factor, no token repeats within the first 64.
std::vector<int> prompt(int n, int vocab) {
  std::vector<int> tokens;
  for (int i = 0; i < n; ++i) tokens.push_back((i * 17 + 5) % vocab);
  return tokens;
}

// A bound on relative_error, so it is measured against the largest logit of the row, not against
// each logit.
constexpr double kTolerance = 2e-5;

// Ten tokens are prefilled and six decoded. One reference run over all 16 covers them all, since
// for text the row at t depends on no later token.
TEST(DecoderCpuTest, MatchesTheDoublePrecisionReference) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    const auto loaded = load(f.config, f.adjust, f.fused_linear, f.conv_kernel_middle);
    const DecoderConfig& c = loaded->weights->config;
    // Fails when a config no longer has the feature its case is named for, which the logit
    // comparison alone would not notice.
    f.features(c);
    const int n = 10;
    const auto tokens = prompt(n + 6, c.vocab_size);
    const auto want = reference_logits(*loaded->weights, tokens);
    auto model = decoder(*loaded, f.max_context, f.chunk);
    const std::vector<int> head(tokens.begin(), tokens.begin() + n);
    const float* logits = model->prefill(head.data(), n);
    // Prefill returns the logits of its last token, so they are held against row n - 1.
    EXPECT_LT(relative_error(logits, want[n - 1]), kTolerance);
    for (int t = n; t < static_cast<int>(tokens.size()); ++t) {
      logits = model->decode(tokens[t]);
      EXPECT_LT(relative_error(logits, want[t]), kTolerance) << "decode at " << t;
    }
    EXPECT_EQ(model->position(), static_cast<int>(tokens.size()));
  }
}

// Compares the decoder with itself: 13 tokens in one pass, in passes of 3, 3, 3, 3 and 1, and as
// 12 tokens plus a decode. Both sides are single precision, so the bound is much tighter than
// against the reference.
TEST(DecoderCpuTest, ChunkedPrefillAndDecodeAgreeWithOnePass) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    const auto loaded = load(f.config, f.adjust, f.fused_linear, f.conv_kernel_middle);
    const int vocab = loaded->weights->config.vocab_size;
    const auto tokens = prompt(13, vocab);
    auto one_pass = decoder(*loaded, 64, 64);
    // These four tokens are there to leave something behind; any cache or recurrent state that
    // survives reset() would shift the logits of the full prompt.
    one_pass->prefill(tokens.data(), 4);
    one_pass->reset();  // a reused model gives the same logits as a fresh one
    const float* a = one_pass->prefill(tokens.data(), 13);
    // Copied out, so that the expected values do not depend on the model's own output buffer.
    const std::vector<float> reference(a, a + vocab);

    auto chunked = decoder(*loaded, 64, 3);
    const float* b = chunked->prefill(tokens.data(), 13);
    EXPECT_LT(relative_error(b, Vec(reference.begin(), reference.end())), 1e-6);

    auto stepped = decoder(*loaded, 64, 64);
    stepped->prefill(tokens.data(), 12);
    const float* s = stepped->decode(tokens[12]);
    EXPECT_LT(relative_error(s, Vec(reference.begin(), reference.end())), 1e-6);
  }
}

TEST(DecoderCpuTest, SlidingRingWrapsPastItsCapacity) {
  // Window 3 and chunk 2 keep 4 slots; 40 positions wrap the ring ten times.
  const auto loaded = load(testing::with_members(testing::kLlama, R"("model_type":"mistral","sliding_window":3)"));
  const auto tokens = prompt(40, 64);
  const auto want = reference_logits(*loaded->weights, tokens);
  // The context is exactly as long as the token list, so the last decode fills the final position.
  auto model = decoder(*loaded, 40, 2);
  model->prefill(tokens.data(), 5);
  for (int t = 5; t < 40; ++t) {
    const float* logits = model->decode(tokens[t]);
    ASSERT_LT(relative_error(logits, want[t]), kTolerance) << t;
  }
  // A half-precision ring: its rows are read in place, or gathered where the
  // window runs across the ring's end. Rows rounded to 11 significant bits
  // move these logits by about 1%; a wrong row would move them far more.
  auto half = decoder(*loaded, 40, 2, 2, "f16");
  half->prefill(tokens.data(), 5);
  for (int t = 5; t < 40; ++t) {
    const float* logits = half->decode(tokens[t]);
    ASSERT_LT(relative_error(logits, want[t]), 5e-2) << "half precision, " << t;
  }
}

// Twelve tokens with chunks of 8 run as passes of 8 and 4, which gives the threads both a full and
// a partial pass to divide.
TEST(DecoderCpuTest, SameLogitsOnAnyThreadCount) {
  // A dense model, and latent attention with experts.
  for (const std::string& config : {families()[6].config, testing::kDeepseekV3}) {
    const auto loaded = load(config);
    const auto tokens = prompt(12, 64);
    std::vector<float> first;
    for (int threads : {1, 2, 3, 5}) {
      auto model = decoder(*loaded, 64, 8, threads);
      const float* logits = model->prefill(tokens.data(), 12);
      std::vector<float> row(logits, logits + 64);
      // The single-threaded run comes first and sets the row that the others must equal exactly,
      // not within a tolerance.
      if (first.empty()) first = row;
      EXPECT_EQ(row, first) << threads << " threads";
    }
  }
}

TEST(DecoderCpuTest, LongContextAcrossAttentionBlocksAndThreadCounts) {
  // Attention runs over blocks of 64 positions: 600 positions span ten,
  // reached by chunked prefill and by decoding; the grown cache keeps every
  // earlier row. Plain and sliding attention (window 300 wraps its ring).
  // Single-precision sums over 600 positions drift a little further from
  // the double-precision reference than the 16 positions above.
  constexpr double kLongTolerance = 2e-4;
  for (const std::string& config :
       {families()[6].config, testing::with_members(testing::kLlama, R"("model_type":"mistral","sliding_window":300)")}) {
    const auto loaded = load(config);
    const auto tokens = prompt(600, 64);
    const auto want = reference_logits(*loaded->weights, tokens);
    std::vector<float> first;
    for (int threads : {1, 4}) {
      auto model = decoder(*loaded, 600, 64, threads);
      // 520 tokens make eight full chunks and one of 8. The decodes that follow cross position
      // 576, where a new block of 64 begins.
      const float* logits = model->prefill(tokens.data(), 520);
      EXPECT_LT(relative_error(logits, want[519]), kLongTolerance) << threads << " threads";
      for (int t = 520; t < 600; ++t) {
        logits = model->decode(tokens[t]);
        ASSERT_LT(relative_error(logits, want[t]), kLongTolerance) << "decode at " << t << ", " << threads << " threads";
      }
      std::vector<float> row(logits, logits + 64);
      // The row compared is that of the last decode, so any difference between thread counts that
      // reached the cache over the 600 positions can show here.
      if (first.empty()) first = row;
      EXPECT_EQ(row, first) << threads << " threads";
    }
  }
}

// A prompt's attention takes each tile of tokens over all its blocks at
// once where that pays, and shared rounds of partial results otherwise; its
// scores come from keys laid out by columns where the CPU has AVX-512, else
// from the rows. All give the same bits, with windows, rings, caps, sinks
// and shared caches, query groups of 1 to 7, heads of 64 and 128 numbers,
// prompts that end inside a tile and inside a block, caches of either
// precision.
TEST(DecoderCpuTest, PromptTilesGiveTheLogitsOfAttentionRounds) {
  using testing::with_members;
  std::vector<Family> cases = families();
  // Seven query heads per key head, the largest group the test covers.
  cases.push_back({"14 heads of 64 over 2",
                   with_members(testing::kLlama, R"("hidden_size":64,"num_attention_heads":14,"head_dim":64)"),
                   [](const DecoderConfig&) {}, 160, 160});
  cases.push_back({"4 heads of 128 over 4", with_members(testing::kLlama, R"("num_key_value_heads":4,"head_dim":128)"),
                   [](const DecoderConfig&) {}, 160, 160});
  // Chunks of 50 against a window of 70: 157 tokens run as 50, 50, 50 and 7, so passes end at
  // places that match neither the window nor the blocks.
  cases.push_back({"sliding 70 of 128 heads",
                   with_members(testing::kLlama, R"("model_type":"mistral","sliding_window":70,"head_dim":128)"),
                   [](const DecoderConfig&) {}, 160, 50});
  for (const Family& f : cases) {
    SCOPED_TRACE(f.name);
    const auto loaded = load(f.config, f.adjust, f.fused_linear, f.conv_kernel_middle);
    if (loaded->weights->config.kv_lora_rank > 0) continue;  // latent attention has its own kernel
    const int vocab = loaded->weights->config.vocab_size;
    // For a context of 64 this is 61, or seven tiles of 8 and 5 rows over. For 160 it is 157, two
    // blocks of 64 and 29 positions over.
    const int n = f.max_context - 3;  // a part tile and a part block
    const auto tokens = prompt(n + 1, vocab);
    for (const char* kv : {"f32", "f16"}) {
      SCOPED_TRACE(kv);
      const auto run = [&](int tiles) {
        // A static switch shared by all decoders: 1 and -1 force the two methods, and 0 is put
        // back at the end so that later tests run with the default.
        cpu_detail::DecoderCpu::attention_tiles_for_testing = tiles;
        auto model = decoder(*loaded, f.max_context, f.chunk, 3, kv);
        const float* last = model->prefill(tokens.data(), n);
        std::vector<float> logits(last, last + vocab);
        const float* next = model->decode(tokens[n]);
        // The decode is appended to the prefill's logits, so one comparison also covers the cache
        // the prefill left behind.
        logits.insert(logits.end(), next, next + vocab);
        cpu_detail::DecoderCpu::attention_tiles_for_testing = 0;
        return logits;
      };
      const std::vector<float> tiles = run(1);
      EXPECT_EQ(tiles, run(-1));
      // Also a global switch, restored right after the run. On a CPU without AVX-512 this run just
      // repeats the path already taken.
      cpu_detail::avx512_off_for_testing = true;
      EXPECT_EQ(run(1), tiles) << "on AVX2";
      cpu_detail::avx512_off_for_testing = false;
    }
  }
}

TEST(DecoderCpuTest, HalfPrecisionCacheGrowsAndStaysClose) {
  // A half-precision cache read across several attention blocks, grown from
  // nothing while prefilling and decoding; prefill in chunks of 64 and of 7
  // grows it at different points and must give the same logits.
  const auto loaded = load(families()[6].config);
  const auto tokens = prompt(600, 64);
  const auto want = reference_logits(*loaded->weights, tokens);
  // Every call makes a fresh decoder with an empty cache; only the chunk size differs.
  const auto half = [&](int chunk) {
    LoadOptions options;
    options.max_context = 600;
    options.prefill_chunk = chunk;
    options.threads = 3;
    options.kv_cache = "f16";
    return make_decoder_cpu(loaded->weights, options);
  };
  auto model = half(64);
  EXPECT_STREQ(model->kv_cache(), "f16");
  const float* logits = model->prefill(tokens.data(), 560);
  const std::vector<float> first(logits, logits + 64);
  // 560 tokens are nine passes at 64 and eighty at 7. The temporary decoder lives until the end of
  // the full expression, so its logits are still valid while relative_error reads them.
  EXPECT_LT(relative_error(half(7)->prefill(tokens.data(), 560), Vec(first.begin(), first.end())), 1e-5);
  // Keys and values rounded to 11 significant bits move these small logits
  // by about 0.5% typically (a few sharply peaked positions move further).
  std::vector<double> errors;
  for (int t = 560; t < 600; ++t) errors.push_back(relative_error(model->decode(tokens[t]), want[t]));
  // Picks the median of the 40 errors without sorting them all. A few peaked positions would make
  // a bound on the maximum either fail or be too wide to mean much.
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LT(errors[errors.size() / 2], 1e-2);
}

TEST(DecoderCpuTest, InjectedRowsReplaceTheirTokens) {
  // gemma3 lets the tokens of an image block see the whole block.
  const auto loaded = load(families()[4].config);
  const int hs = loaded->weights->config.hidden_size;
  const auto tokens = prompt(12, 64);
  std::vector<Vec> rows;
  PromptInjection injection;
  for (int p = 3; p < 7; ++p) {
    Vec row(static_cast<size_t>(hs));
    // Smooth values that differ by position and by column, so rows placed at the wrong token or
    // shifted within a row give other logits.
    for (int e = 0; e < hs; ++e) row[e] = std::sin(0.3 * p + 0.7 * e);
    rows.push_back(row);
    injection.positions.push_back(p);
    injection.feature_rows.insert(injection.feature_rows.end(), row.begin(), row.end());
  }
  // Converted to floats exactly as the decoder receives them.
  for (auto& row : rows)
    for (double& v : row) v = static_cast<float>(v);
  // The block is [3, 7), end excluded, the same convention as start and end of the reference
  // image.
  injection.blocks.emplace_back(3, 7);
  ReferenceImage image;
  image.rows = rows;
  image.start = 3;
  image.end = 7;
  const auto want = reference_logits(*loaded->weights, tokens, image);
  // With chunks of 5, a plain split would end the first pass after token 4, in the middle of the
  // block, and tokens 3 and 4 could not see 5 and 6.
  auto model = decoder(*loaded, 64, 5);  // the block must not be split across passes
  model->inject(std::move(injection));
  const float* logits = model->prefill(tokens.data(), 10);
  EXPECT_LT(relative_error(logits, want[9]), kTolerance);
  // The decode after the injection checks that the cache was filled from the injected rows and
  // that ordinary tokens follow normally.
  logits = model->decode(tokens[10]);
  EXPECT_LT(relative_error(logits, want[10]), kTolerance);
}

TEST(DecoderCpuTest, ImageGridPositionsAndDeepstackRows) {
  const auto loaded = load(testing::kQwen3Vl);
  const DecoderConfig& c = loaded->weights->config;
  ASSERT_FALSE(c.mrope_axes.empty());
  ASSERT_TRUE(c.deepstack);
  const int hs = c.hidden_size;
  const auto tokens = prompt(14, 64);
  // A 2 x 3 image at [2, 8): its tokens walk the grid from position 2 and
  // the text after it continues at 2 + max(2, 3) = 5.
  ReferenceImage image;
  image.start = 2;
  image.end = 8;
  // Two entries, so extra rows are added after layers 0 and 1.
  image.deepstack.resize(2);
  PromptInjection injection;
  for (int p = 2; p < 8; ++p) {
    Vec row(static_cast<size_t>(hs));
    // Rounded to float at once, so the reference works on exactly the numbers the decoder is
    // given.
    for (int e = 0; e < hs; ++e) row[e] = static_cast<float>(std::cos(0.5 * p - 0.2 * e));
    image.rows.push_back(row);
    injection.positions.push_back(p);
    injection.feature_rows.insert(injection.feature_rows.end(), row.begin(), row.end());
  }
  injection.deepstack.resize(2);
  for (int l = 0; l < 2; ++l)
    for (int p = 2; p < 8; ++p) {
      Vec row(static_cast<size_t>(hs));
      for (int e = 0; e < hs; ++e) row[e] = static_cast<float>(0.1 * std::sin(p + 3.0 * l + e));
      image.deepstack[l].push_back(row);
      injection.deepstack[l].insert(injection.deepstack[l].end(), row.begin(), row.end());
    }
  injection.blocks.emplace_back(2, 8);
  // Rows and columns of the image; their product, 6, is the length of the block.
  injection.grids.emplace_back(2, 3);
  // Two text tokens, then the grid: the temporal position stays 2, the height goes from 2 to 3 and
  // the width runs from 2 to 4 in each row.
  image.rotary = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {2, 2, 3}, {2, 2, 4}, {2, 3, 2}, {2, 3, 3}, {2, 3, 4}};
  // Text after the image lags its index by 3: token 8 has position 5 on all three axes.
  for (int t = 8; t < 14; ++t) image.rotary.push_back({t - 3, t - 3, t - 3});
  const auto want = reference_logits(*loaded->weights, tokens, image);

  auto model = decoder(*loaded, 64, 8);
  model->inject(std::move(injection));
  const float* logits = model->prefill(tokens.data(), 11);
  EXPECT_LT(relative_error(logits, want[10]), kTolerance);
  // These tokens come in separate passes, after the injection was used, so the shift of 3 has to
  // be remembered by the model: token 11 sits at position 8.
  for (int t = 11; t < 14; ++t) {
    logits = model->decode(tokens[t]);
    EXPECT_LT(relative_error(logits, want[t]), kTolerance) << "the offset carries into decoding, at " << t;
  }
}

class DecoderCpuMtpHeadTest : public ::testing::TestWithParam<const char*> {};

// A dense head on qwen3_5, a head with routed experts on qwen3_next.
INSTANTIATE_TEST_SUITE_P(DenseAndRouted, DecoderCpuMtpHeadTest, ::testing::Values("qwen3_5", "qwen3_next"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(DecoderCpuMtpHeadTest, DraftsMatchTheReferenceAfterPrefillDecodesAndAPartialAccept) {
  // Built by hand because load() has no step for adding the draft head to the model.
  Loaded loaded;
  const bool next = std::string(GetParam()) == "qwen3_next";
  // For qwen3_next the flag also selects the fused linear projections, so the two cases differ in
  // more than the head.
  testing::TinyModel tiny(next ? testing::kQwen3Next : testing::kQwen3_5, testing::ExpertLayout::stacked, next);
  // Added before the weights are varied, so the head's tensors are part of the model when that
  // happens.
  tiny.add_mtp_head("mtp.");
  testing::vary_weights(tiny);
  loaded.weights = testing::write_and_load(tiny, loaded.dir.path());
  const DecoderWeights& w = *loaded.weights;
  ASSERT_TRUE(w.mtp.has_value());
  // The head's layer has the index after the last model layer, as in reference_drafts, and the
  // config decides there whether it routes to experts.
  EXPECT_EQ(w.config.is_expert(w.config.num_hidden_layers), next);
  const int vocab = w.config.vocab_size;
  const auto tokens = prompt(16, vocab);
  const auto first = [&](int n) { return std::vector<int>(tokens.begin(), tokens.begin() + n); };
  auto model = decoder(loaded, 64, 4);
  ASSERT_TRUE(model->has_mtp());
  // Switched on before the first pass, because the reference head has a row for each token pair
  // from the start of the prompt.
  model->follow_mtp(true);

  // seen is the number of tokens the model has taken in; tokens[seen] is the next one, handed to
  // the head but not yet run by the model.
  const auto check = [&](int seen, const std::string& where) {
    std::vector<float> rows;
    const auto drafts = model->mtp_draft(tokens[seen], 3, &rows);
    ASSERT_EQ(drafts.size(), 3u) << where;
    ASSERT_EQ(rows.size(), 3u * vocab) << where;
    // The reference is fed the model's own drafts, so each step is compared on the same input even
    // where two tokens score almost alike.
    const auto want = reference_drafts(w, first(seen), tokens[seen], drafts);
    for (int i = 0; i < 3; ++i) {
      const float* row = rows.data() + static_cast<size_t>(i) * vocab;
      EXPECT_LT(relative_error(row, want[i]), kTolerance) << where << ", step " << i;
      // Drafts are greedy: each is the highest logit of its own row.
      EXPECT_EQ(drafts[i], argmax(row, vocab)) << where << ", step " << i;
    }
    EXPECT_EQ(model->position(), seen) << "drafting leaves the position alone";
  };
  // Three passes of at most four tokens; the model itself is unchanged by the head.
  const float* logits = model->prefill(tokens.data(), 10);
  EXPECT_LT(relative_error(logits, reference_logits(w, first(10)).back()), kTolerance);
  check(10, "after prefill");
  model->decode(tokens[10]);
  model->decode(tokens[11]);
  check(12, "after two decodes");
  check(12, "drafting again from the same place");
  // Tokens 12 to 15 are verified and two are kept, which puts the position at 14. Drafting from
  // there shows whether the rejected two left anything in the head's state.
  model->verify(tokens.data() + 12, 4);
  model->accept(2);
  check(14, "after accepting 2 of 4 verified tokens");
}

TEST(DecoderCpuTest, StoredQueryAbsorptionMatchesTheKeyUpProjection) {
  // The same weights once as kv_b_proj and once as per-head embed_q /
  // unembed_out matrices (its key rows transposed, its value rows).
  testing::TinyModel model(testing::kDeepseekV3);
  testing::vary_weights(model);
  Loaded plain;
  // Written and loaded before the tensors are rearranged below; after that the model no longer has
  // kv_b_proj.
  plain.weights = testing::write_and_load(model, plain.dir.path());
  const DecoderConfig& c = model.config();
  const int heads = c.num_attention_heads, rank = c.kv_lora_rank, nope = c.qk_nope_head_dim, v = c.v_head_dim;
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string z = "model.layers." + std::to_string(i) + ".self_attn.";
    ASSERT_TRUE(model.has(z + "kv_b_proj.weight"));
    // The matrix has rank columns and nope + v rows per head, the key rows first. With nope 4, v 4
    // and rank 8, row 2 of head 1 starts at (8 + 2) * 8 = 80.
    const std::vector<float> up = model.values(z + "kv_b_proj.weight");
    std::vector<float> embed, unembed;
    for (int h = 0; h < heads; ++h) {
      // The rank index is the outer loop here, which turns the key rows into a rank x nope matrix.
      // The value rows below keep their orientation.
      for (int k = 0; k < rank; ++k)
        for (int l = 0; l < nope; ++l) embed.push_back(up[(h * (nope + v) + l) * rank + k]);
      for (int r = 0; r < v; ++r)
        for (int k = 0; k < rank; ++k) unembed.push_back(up[(h * (nope + v) + nope + r) * rank + k]);
    }
    model.put_values(z + "embed_q.weight", {heads, rank, nope}, embed);
    model.put_values(z + "unembed_out.weight", {heads, v, rank}, unembed);
    // Removed so that the second checkpoint has the per-head matrices as its single source.
    model.remove(z + "kv_b_proj.weight");
  }
  Loaded stored;
  stored.weights = testing::write_and_load(model, stored.dir.path());
  // Without this check the test could pass by comparing the same form twice.
  ASSERT_FALSE(stored.weights->layers[0].embed_q.empty());

  const auto tokens = prompt(12, c.vocab_size);
  auto a = decoder(plain, 64, 8);
  auto b = decoder(stored, 64, 8);
  const float* from_plain = a->prefill(tokens.data(), 11);
  const std::vector<float> want(from_plain, from_plain + c.vocab_size);
  // Close but not bit-equal is asked for: the two forms may add the same products in a different
  // order.
  EXPECT_LT(relative_error(b->prefill(tokens.data(), 11), Vec(want.begin(), want.end())), 1e-5);
  from_plain = a->decode(tokens[11]);
  const std::vector<float> next(from_plain, from_plain + c.vocab_size);
  EXPECT_LT(relative_error(b->decode(tokens[11]), Vec(next.begin(), next.end())), 1e-5);
}

TEST(DecoderCpuTest, ProfilerTimesTheLatentAndExpertSteps) {
  const auto loaded = load(testing::kDeepseekV3);
  const DecoderConfig& c = loaded->weights->config;
  auto model = decoder(*loaded, 64, 8);
  Profiler profiler;
  model->profiler = &profiler;
  const auto tokens = prompt(5, c.vocab_size);
  // Five tokens fit into one chunk of 8, so a step that runs once per layer is recorded once per
  // layer.
  model->prefill(tokens.data(), 5);
  for (const char* name : {"qkv", "rope_kv", "attention", "o_proj", "router", "experts"}) {
    const ProfileSection* section = profiler.find(name);
    ASSERT_NE(section, nullptr) << name;
    EXPECT_GT(section->total_bytes, 0) << name;
  }
  // Compressed keys and absorbed queries: 4 bytes x width x tokens x (2 heads + 3), once per layer.
  const double width = c.kv_lora_rank + c.qk_rope_head_dim;
  EXPECT_EQ(profiler.find("rope_kv")->total_bytes,
            c.num_hidden_layers * 4.0 * width * 5 * (2 * c.num_attention_heads + 3));
  EXPECT_EQ(profiler.find("router")->call_count, 2u);  // the first layer is dense
}

TEST(DecoderCpuTest, QuantizedMatricesMatchTheReference) {
  // Experts, shared experts, routers and latent projections on their quantized codes.
  struct Case {
    const char* name;
    std::string config;
    // Experts are stored either as one stacked tensor or as a matrix for each expert, and both
    // layouts must reach the same kernels.
    testing::ExpertLayout layout;
    // In order: bits, group size, and whether the codes are mxfp4 instead of affine.
    testing::QuantizeOptions quantize;
  };
  const Case cases[] = {
      {"qwen3_moe 4-bit affine", testing::kQwen3Moe, testing::ExpertLayout::stacked, {4, 16, false}},
      {"deepseek_v3 8-bit affine, one matrix per expert", testing::kDeepseekV3, testing::ExpertLayout::per_expert,
       {8, 16, false}},
      {"gpt_oss mxfp4", testing::with_members(testing::kGptOss, R"("intermediate_size":32,"sliding_window":4)"),
       testing::ExpertLayout::stacked, {4, 32, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TinyModel model(k.config, k.layout);
    testing::vary_weights(model);
    // Quantized before the checkpoint is written, so the reference reads the same codes as the
    // decoder. The rounding is on both sides and cancels, which is why the tight tolerance still
    // holds.
    testing::quantize_matrices(model, k.quantize);
    Loaded loaded;
    loaded.weights = testing::write_and_load(model, loaded.dir.path());
    const DecoderConfig& c = loaded.weights->config;
    // Layer 0 if it routes, otherwise layer 1, for models that begin with a dense layer.
    const DecoderLayer& moe = loaded.weights->layers[c.is_expert(0) ? 0 : 1];
    ASSERT_FALSE(moe.expert_down.empty());
    // Makes sure that the experts and the router really are quantized; with plain floats the
    // comparison would pass without testing the codes.
    EXPECT_TRUE(moe.expert_down[0].bits != 0 && moe.router.bits != 0);
    const auto tokens = prompt(13, c.vocab_size);
    const auto want = reference_logits(*loaded.weights, tokens);
    auto decoder_model = decoder(loaded, 64, 8);
    const float* logits = decoder_model->prefill(tokens.data(), 10);
    EXPECT_LT(relative_error(logits, want[9]), kTolerance);
    for (int t = 10; t < 13; ++t)
      EXPECT_LT(relative_error(decoder_model->decode(tokens[t]), want[t]), kTolerance) << "decode at " << t;
  }
}

// Runs three decoders over the same tokens: 8-bit inputs on one thread, the same on three, and
// float inputs on three.
TEST(DecoderCpuTest, Int8DecodeInputsStayCloseAndDeterministic) {
  constexpr double kInt8Tolerance = 5e-2;
  // One-input products (decode steps, the final logits) with inputs quantized
  // per group to 8-bit integers: close to the reference, different from the
  // float path (so it was taken), and the same on any thread count. These
  // small logits move by 1-2% (max |error| over max |logit|).
  for (const int bits : {4, 8}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    testing::TinyModel model(testing::kLlama);
    testing::vary_weights(model);
    testing::quantize_matrices(model, {bits, 32, false});
    Loaded loaded;
    loaded.weights = testing::write_and_load(model, loaded.dir.path());
    // Confirms the quantization took effect, since the test is about products with quantized
    // matrices.
    ASSERT_EQ(loaded.weights->layers[0].q_proj.bits, bits);
    const auto tokens = prompt(14, loaded.weights->config.vocab_size);
    const auto want = reference_logits(*loaded.weights, tokens);
    const auto make = [&](int threads, bool int8) {
      LoadOptions options;
      options.max_context = 64;
      options.threads = threads;
      options.decode_int8 = int8;
      return make_decoder_cpu(loaded.weights, options);
    };
    auto one = make(1, true), many = make(3, true), floats = make(3, false);
    const int vocab = loaded.weights->config.vocab_size;
    const float* prefilled = one->prefill(tokens.data(), 10);
    // The wide tolerance applies to the prefill too, because its final logits are a product with a
    // single input.
    EXPECT_LT(relative_error(prefilled, want[9]), kInt8Tolerance);
    many->prefill(tokens.data(), 10);
    floats->prefill(tokens.data(), 10);
    for (int t = 10; t < 14; ++t) {
      const float* a = one->decode(tokens[t]);
      const std::vector<float> first(a, a + vocab);
      const float* b = many->decode(tokens[t]);
      // The thread count must not change a single bit, although the values themselves are rounded.
      EXPECT_TRUE(std::equal(first.begin(), first.end(), b)) << "decode at " << t;
      const float* f = floats->decode(tokens[t]);
      // A difference in at least one logit is wanted here. If the option were ignored, both
      // decoders would agree exactly and the closeness check would prove nothing.
      EXPECT_FALSE(std::equal(first.begin(), first.end(), f)) << "decode at " << t;
      const double error = relative_error(first.data(), want[t]);
      EXPECT_LT(error, kInt8Tolerance) << "decode at " << t;
    }
  }
}

TEST(DecoderCpuTest, TheServicesFastPathStaysCloseOverALongContext) {
  // The compute service's load options (8-bit inputs and a half-precision
  // cache together) on a 4-bit model, prefilled in chunks across attention
  // blocks and decoded: both roundings stay within their tolerances of the
  // double-precision reference, and the result is the same on any thread count.
  testing::TinyModel model(testing::kLlama);
  testing::vary_weights(model);
  testing::quantize_matrices(model, {4, 32, false});
  Loaded loaded;
  loaded.weights = testing::write_and_load(model, loaded.dir.path());
  const auto tokens = prompt(150, loaded.weights->config.vocab_size);
  const auto want = reference_logits(*loaded.weights, tokens);
  const auto make = [&](int threads) {
    LoadOptions options;
    options.backend = "cpu";
    options.max_context = 160;
    options.prefill_chunk = 64;
    options.threads = threads;
    // Fills in the remaining options itself, so the test follows whatever the helper sets; the
    // cache check below confirms the part that can be seen from outside.
    use_fast_path(options, loaded.weights->config);
    auto decoder = make_decoder_cpu(loaded.weights, options);
    EXPECT_STREQ(decoder->kv_cache(), "f16");
    return decoder;
  };
  auto one = make(1), many = make(3);
  const int vocab = loaded.weights->config.vocab_size;
  // 140 tokens run as 64, 64 and 12, so the attention reads across two block boundaries from a
  // half-precision cache.
  EXPECT_LT(relative_error(one->prefill(tokens.data(), 140), want[139]), 5e-2);
  many->prefill(tokens.data(), 140);
  for (int t = 140; t < 150; ++t) {
    const float* a = one->decode(tokens[t]);
    const std::vector<float> first(a, a + vocab);
    // Both models step through the same tokens together, so a difference that begins in one step
    // is reported at that step.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), many->decode(tokens[t]))) << "decode at " << t;
    EXPECT_LT(relative_error(first.data(), want[t]), 5e-2) << "decode at " << t;
  }
}

}  // namespace
}  // namespace nerrin
