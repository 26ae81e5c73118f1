/*
 * Binds the checkpoint tensors of one decoder layer to a DecoderLayer and checks their shapes
 * against the configuration. bind_layer picks one of three attention kinds (linear, latent or
 * softmax), then adds experts, a dense MLP or both, and the optional per-layer inputs. The helpers
 * all fill the same layer object. Fused matrices are cut into row slices, and biases the
 * configuration does not expect are errors, so a mismatched checkpoint fails at load.
 */
#include <cmath>

#include "engine/model/config_reading.h"
#include "engine/model/layer_tensors.h"

namespace nerrin {
namespace {

void bind_norms(const LayerTensors& t, DecoderLayer& layer, const std::string& x) {
  const DecoderConfig& c = t.config();
  const int64_t d = c.hidden_size;
  layer.input_norm = t.vec(x + ".input_layernorm", d);
  // The checkpoint name post_attention_layernorm changes meaning: here it is the norm before the
  // MLP, as in the plain case below, while in the sandwich case it follows attention.
  if (c.architecture == "glm_ocr") {
    layer.post_attention_norm = t.vec(x + ".post_self_attn_layernorm", d);
    layer.pre_mlp_norm = t.vec(x + ".post_attention_layernorm", d);
    layer.post_mlp_norm = t.vec(x + ".post_mlp_layernorm", d);
  } else if (c.sandwich_norms) {
    layer.post_attention_norm = t.vec(x + ".post_attention_layernorm", d);
    layer.pre_mlp_norm = t.vec(x + ".pre_feedforward_layernorm", d);
    layer.post_mlp_norm = t.vec(x + ".post_feedforward_layernorm", d);
  } else {
    layer.pre_mlp_norm = t.vec(x + ".post_attention_layernorm", d);
  }
}

void bind_qk_norms(const LayerTensors& t, DecoderLayer& layer, const std::string& x, int64_t h,
                   bool owns_cache) {
  const DecoderConfig& c = t.config();
  if (c.qk_norm_weights) {
    layer.q_norm = t.vec(x + ".self_attn.q_norm", h);
    // A layer that borrows another layer's keys and values computes no keys, so it has no key norm
    // to load.
    if (owns_cache) layer.k_norm = t.vec(x + ".self_attn.k_norm", h);
    return;
  }
  // Weights that are present would otherwise be ignored and give wrong logits without an error.
  if (t.has(x + ".self_attn.q_norm.weight")) {
    fail_config(x, ": unexpected q_norm for " + c.architecture);
  }
  // Weightless norms: the decoders apply (norm_offset + w), which must come out as 1.
  layer.q_norm.assign(static_cast<size_t>(h), 1.0f - c.norm_offset);
  if (owns_cache) layer.k_norm = layer.q_norm;
}

// Loads the biases the configuration announces and refuses others it finds. h is the head width of
// this layer, which may differ between layers.
void bind_biases(const LayerTensors& t, DecoderLayer& layer, const std::string& x, int64_t h,
                 int64_t kv_heads) {
  const DecoderConfig& c = t.config();
  const std::string& a = c.architecture;
  const std::string attn = x + ".self_attn.";
  if (c.attention_bias) {
    // With 8 query heads, 1 key/value head and a head width of 256, q_bias has 2048 entries and
    // k_bias and v_bias 256 each.
    layer.q_bias = t.bias(attn + "q_proj", int64_t{c.num_attention_heads} * h);
    layer.k_bias = t.bias(attn + "k_proj", kv_heads * h);
    layer.v_bias = t.bias(attn + "v_proj", kv_heads * h);
  } else {
    for (const char* proj : {"q_proj", "k_proj", "v_proj"}) {
      if (t.has(attn + proj + ".bias")) fail_config(attn + proj, ": unexpected bias for " + a);
    }
  }
  if (t.has(attn + "gate_proj.bias")) fail_config(attn + "gate_proj", ": unexpected bias for " + a);
  if (!c.o_proj_bias && t.has(attn + "o_proj.bias")) {
    fail_config(attn + "o_proj", ": unexpected bias for " + a);
  }
  for (const char* proj : {".mlp.gate_proj", ".mlp.up_proj", ".mlp.down_proj"}) {
    if (t.has(x + proj + ".bias")) fail_config(x + proj, ": unexpected bias for " + a);
  }
  if (c.o_proj_bias) layer.o_bias = t.bias(attn + "o_proj", c.hidden_size);
  if (c.attention_sinks) layer.sinks = t.raw(attn + "sinks", c.num_attention_heads);
}

void bind_softmax_attention(const LayerTensors& t, DecoderLayer& layer, const std::string& x,
                            int32_t i, int64_t h, int64_t kv_heads) {
  const DecoderConfig& c = t.config();
  const int64_t d = c.hidden_size;
  const int64_t heads = c.num_attention_heads;
  const std::string attn = x + ".self_attn.";
  if (c.fused_qkv) {
    const std::string fused = attn + "qkv_proj";
    if (t.has(fused + ".bias")) fail_config(fused, ": unexpected bias for " + c.architecture);
    const Linear qkv = t.matrix(fused);
    // The rows hold queries, then keys, then values. With 16 heads, 2 key/value heads and a width
    // of 64 there are 1280 rows: 0 to 1023 for q, 1024 to 1151 for k and 1152 to 1279 for v.
    if (!has_shape(qkv, (heads + 2 * kv_heads) * h, d)) fail_config(fused, ": shape mismatch");
    layer.q_proj = row_slice(qkv, 0, heads * h);
    layer.k_proj = row_slice(qkv, heads * h, kv_heads * h);
    layer.v_proj = row_slice(qkv, (heads + kv_heads) * h, kv_heads * h);
  } else {
    layer.q_proj = t.matrix(attn + "q_proj");
  }
  // Borrowing layers load neither k_proj nor v_proj. A k_eq_v layer loads only k_proj, so v_proj
  // stays unset and its shape is not checked.
  if (c.kv_source_of(i) == i && !c.fused_qkv) {
    layer.k_proj = t.matrix(attn + "k_proj");
    if (!c.is_k_eq_v(i)) layer.v_proj = t.matrix(attn + "v_proj");
    if (!has_shape(layer.k_proj, kv_heads * h, d) ||
        (!c.is_k_eq_v(i) && !has_shape(layer.v_proj, kv_heads * h, d))) {
      fail_config(x, ": k/v shape");
    }
  }
  layer.o_proj = t.matrix(attn + "o_proj");
  if (c.attn_gate_proj) {
    layer.attn_gate_proj = t.matrix(attn + "gate_proj");
    if (!has_shape(layer.attn_gate_proj, heads * h, d)) fail_config(x, ": gate_proj shape");
  }
  // Without a separate gate matrix, q_proj also produces the output gate and has twice the rows:
  // 16 heads of width 256 need 8192 instead of 4096.
  const int64_t packed = c.attn_output_gate && !c.attn_gate_proj ? 2 : 1;
  if (!has_shape(layer.q_proj, packed * heads * h, d)) fail_config(x, ": q_proj shape");
  if (!has_shape(layer.o_proj, d, heads * h)) fail_config(x, ": o_proj shape");
}

void bind_expert_extras(const LayerTensors& t, DecoderLayer& layer, const std::string& x) {
  const DecoderConfig& c = t.config();
  const int64_t d = c.hidden_size;
  layer.post_mlp_norm_1 = t.vec(x + ".post_feedforward_layernorm_1", d);
  layer.pre_mlp_norm_2 = t.vec(x + ".pre_feedforward_layernorm_2", d);
  layer.post_mlp_norm_2 = t.vec(x + ".post_feedforward_layernorm_2", d);
  layer.router_scale = t.raw(x + ".router.scale", d);
  // Folds the constant 1/sqrt(d) into the stored scale once, at load; for d = 2304 each entry is
  // divided by 48. Code that reads router_scale must not apply the factor again.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (float& v : layer.router_scale) v *= scale;
  layer.per_expert_scale = t.raw(x + ".router.per_expert_scale", c.num_experts);
}

void bind_dense_mlp(const LayerTensors& t, DecoderLayer& layer, const std::string& x, int64_t width) {
  const DecoderConfig& c = t.config();
  const int64_t d = c.hidden_size;
  if (c.architecture == "glm_ocr" || c.fused_gate_up) {
    const std::string fused = x + ".mlp.gate_up_proj";
    if (t.has(fused + ".bias")) fail_config(fused, ": unexpected bias");
    const Linear gate_up = t.matrix(fused);
    // The first width rows are the gate and the next width rows the up projection: for 4096, rows
    // 0 to 4095 and 4096 to 8191.
    if (!has_shape(gate_up, 2 * width, d)) fail_config(fused, ": shape mismatch");
    layer.gate_proj = row_slice(gate_up, 0, width);
    layer.up_proj = row_slice(gate_up, width, width);
  } else {
    layer.gate_proj = t.matrix(x + ".mlp.gate_proj");
    layer.up_proj = t.matrix(x + ".mlp.up_proj");
  }
  layer.down_proj = t.matrix(x + ".mlp.down_proj");
  if (!has_shape(layer.gate_proj, width, d) || !has_shape(layer.up_proj, width, d) ||
      !has_shape(layer.down_proj, d, width)) {
    fail_config(x, ": mlp shape");
  }
}

}  // namespace

// The prefix x names the layer in the checkpoint, while i selects its sizes and kind in the
// configuration, so the two must refer to the same layer. conv_kernel_middle matters only to
// linear layers.
DecoderLayer bind_layer(const DecoderWeights& weights, const std::string& x, int32_t i,
                        bool conv_kernel_middle) {
  const LayerTensors t(weights);
  const DecoderConfig& c = weights.config;
  const int64_t h = c.head_dim_of(i);
  const int64_t kv_heads = c.kv_heads_of(i);
  const int64_t width = c.intermediate_size_of(i);
  const bool linear = c.is_linear(i);
  // kv_lora_rank applies to the whole model, so linear layers are excluded first.
  const bool latent = !linear && c.kv_lora_rank > 0;

  DecoderLayer layer;
  bind_norms(t, layer, x);
  if (linear) {
    bind_linear_attention(weights, layer, x, conv_kernel_middle);
  } else if (latent) {
    bind_latent_attention(weights, layer, x);
  } else if (c.qk_norm) {
    bind_qk_norms(t, layer, x, h, c.kv_source_of(i) == i);
  }
  // Runs for every attention kind, because it also checks the MLP projections for unexpected
  // biases.
  bind_biases(t, layer, x, h, kv_heads);
  if (!linear && !latent) bind_softmax_attention(t, layer, x, i, h, kv_heads);

  const bool experts = !c.expert_layers.empty() && c.is_expert(i);
  if (experts) {
    bind_experts(weights, layer, x);
    if (c.dense_mlp_with_experts) bind_expert_extras(t, layer, x);
  }
  // Skipped only for a layer whose experts replace the dense MLP.
  if (!experts || c.dense_mlp_with_experts) bind_dense_mlp(t, layer, x, width);

  if (const int64_t p = c.per_layer_input_size; p > 0) {
    layer.per_layer_input_gate = t.matrix(x + ".per_layer_input_gate");
    layer.per_layer_projection = t.matrix(x + ".per_layer_projection");
    layer.post_per_layer_input_norm = t.vec(x + ".post_per_layer_input_norm", c.hidden_size);
    if (!has_shape(layer.per_layer_input_gate, p, c.hidden_size) ||
        !has_shape(layer.per_layer_projection, c.hidden_size, p)) {
      fail_config(x, ": per-layer input shape");
    }
  }
  // Stored as a tensor with one element.
  if (c.layer_scalar) layer.layer_scalar = t.raw(x + ".layer_scalar", 1)[0];
  return layer;
}

// Accepts two checkpoint layouts: separate qkv, z, b and a projections, or the pairs fused into
// qkvz and ba. The fused matrices are kept whole instead of being sliced.
void bind_linear_attention(const DecoderWeights& weights, DecoderLayer& layer,
                           const std::string& x, bool conv_kernel_middle) {
  const LayerTensors t(weights);
  const DecoderConfig& c = weights.config;
  const int64_t d = c.hidden_size;
  const int64_t hk = c.linear_num_key_heads, hv = c.linear_num_value_heads;
  const int64_t dk = c.linear_key_head_dim, dv = c.linear_value_head_dim;
  const int64_t k = c.linear_conv_kernel_dim;
  // Queries and keys share one size, values have their own. With 16 key heads, 32 value heads and
  // both widths 128, this is 2 * 2048 + 4096 = 8192.
  const int64_t channels = 2 * hk * dk + hv * dv;
  const std::string y = x + ".linear_attn.";

  for (const char* name : {"in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a", "in_proj_qkvz",
                           "in_proj_ba", "conv1d", "out_proj"}) {
    if (t.has(y + name + ".bias")) fail_config(y + name, ": unexpected bias for " + c.architecture);
  }
  if (t.has(y + "in_proj_qkvz.weight")) {
    layer.in_proj_qkvz = t.matrix(y + "in_proj_qkvz");
    layer.in_proj_ba = t.matrix(y + "in_proj_ba");
    // z is as wide as the values, so in the example above qkvz has 8192 + 4096 = 12288 rows, and
    // ba has 2 * 32 = 64.
    if (!has_shape(layer.in_proj_qkvz, channels + hv * dv, d) ||
        !has_shape(layer.in_proj_ba, 2 * hv, d)) {
      fail_config(x, ": in_proj_qkvz/in_proj_ba shape");
    }
  } else {
    layer.in_proj_qkv = t.matrix(y + "in_proj_qkv");
    layer.in_proj_z = t.matrix(y + "in_proj_z");
    layer.in_proj_b = t.matrix(y + "in_proj_b");
    layer.in_proj_a = t.matrix(y + "in_proj_a");
    if (!has_shape(layer.in_proj_qkv, channels, d) || !has_shape(layer.in_proj_z, hv * dv, d) ||
        !has_shape(layer.in_proj_b, hv, d) || !has_shape(layer.in_proj_a, hv, d)) {
      fail_config(x, ": in_proj shape");
    }
  }

  const std::string conv = y + "conv1d.weight";
  // The view is fetched directly to see its shape: both kernel layouts have channels * k elements,
  // so a count alone cannot tell them apart. The weight prefix must be added by hand here, unlike
  // in the calls through t.
  const TensorView& view = weights.checkpoint->get(weights.config.weight_prefix + conv);
  const std::vector<int64_t> expected =
      conv_kernel_middle ? std::vector<int64_t>{channels, k, 1} : std::vector<int64_t>{channels, 1, k};
  if (view.shape != expected) fail_config(x, ": conv1d shape");
  // One order of values serves both layouts, since moving a dimension of size 1 does not reorder
  // row-major data.
  layer.conv1d = t.raw(conv, channels * k);

  layer.a_exp = t.raw(y + "A_log", hv);
  // The checkpoint stores logarithms, and a_exp holds their exponentials: a stored 0 becomes 1.
  // The exponential is taken in double and then narrowed.
  for (float& v : layer.a_exp) v = static_cast<float>(std::exp(static_cast<double>(v)));
  layer.dt_bias = t.raw(y + "dt_bias", hv);
  layer.linear_norm = t.raw(y + "norm.weight", dv);

  layer.out_proj = t.matrix(y + "out_proj");
  if (!has_shape(layer.out_proj, d, hv * dv)) fail_config(x, ": out_proj shape");
}

// Binds attention whose keys and values pass through a compressed vector of width r. The per-head
// output matrices end up in unembed_out for either checkpoint layout, while the key side is
// embed_q in one and part of kv_b_proj in the other.
void bind_latent_attention(const DecoderWeights& weights, DecoderLayer& layer,
                           const std::string& x) {
  const LayerTensors t(weights);
  const DecoderConfig& c = weights.config;
  const int64_t d = c.hidden_size;
  const int64_t heads = c.num_attention_heads;
  const int64_t r = c.kv_lora_rank, q = c.q_lora_rank;
  const int64_t n = c.qk_nope_head_dim, p = c.qk_rope_head_dim, v = c.v_head_dim;
  const int64_t h = c.head_dim;
  const std::string z = x + ".self_attn.";

  for (const char* name :
       {"q_proj", "q_a_proj", "q_b_proj", "kv_a_proj_with_mqa", "kv_b_proj", "o_proj"}) {
    if (t.has(z + name + ".bias")) fail_config(z + name, ": unexpected bias for " + c.architecture);
  }
  // A rank below 1 means queries are not compressed. Otherwise q_proj holds the second factor,
  // q_b_proj, and takes q inputs instead of d.
  if (q < 1) {
    layer.q_proj = t.matrix(z + "q_proj");
    if (!has_shape(layer.q_proj, heads * h, d)) fail_config(x, ": q_proj shape");
  } else {
    layer.q_a_proj = t.matrix(z + "q_a_proj");
    layer.q_a_norm = t.vec(z + "q_a_layernorm", q);
    layer.q_proj = t.matrix(z + "q_b_proj");
    if (!has_shape(layer.q_a_proj, q, d) || !has_shape(layer.q_proj, heads * h, q)) {
      fail_config(x, ": q_a_proj/q_b_proj shape");
    }
  }
  layer.kv_a_proj = t.matrix(z + "kv_a_proj_with_mqa");
  // The rows give r compressed values plus p for the rotary part of the key: 512 + 64 = 576. Only
  // the first r are normalized, hence the length of kv_a_norm.
  if (!has_shape(layer.kv_a_proj, r + p, d)) fail_config(x, ": kv_a_proj_with_mqa shape");
  layer.kv_a_norm = t.vec(z + "kv_a_layernorm", r);

  if (t.has(z + "embed_q.weight")) {
    layer.embed_q = t.stacked(z + "embed_q", ".weight");
    layer.unembed_out = t.stacked(z + "unembed_out", ".weight");
    if (static_cast<int64_t>(layer.embed_q.size()) != heads) {
      fail_config(x, ": expected " + std::to_string(heads) + " heads of embed_q");
    }
    for (const Linear& m : layer.embed_q) {
      // Each matrix maps a query part of width n into the compressed space of width r, so its
      // sides are swapped compared with the key rows of kv_b_proj.
      if (!has_shape(m, r, n)) fail_config(x, ": embed_q shape");
    }
  } else {
    layer.kv_b_proj = t.matrix(z + "kv_b_proj");
    if (!has_shape(layer.kv_b_proj, heads * (n + v), r)) fail_config(x, ": kv_b_proj shape");
    for (int64_t j = 0; j < heads; ++j) {
      // Each head owns n key rows followed by v value rows. With n = v = 128, head 2 starts at row
      // 512 and its value slice covers rows 640 to 767.
      layer.unembed_out.push_back(row_slice(layer.kv_b_proj, j * (n + v) + n, v));
    }
  }
  // Matters for the stacked layout, where the count comes from the checkpoint; the loop above
  // already adds one slice per head.
  if (static_cast<int64_t>(layer.unembed_out.size()) != heads) {
    fail_config(x, ": expected " + std::to_string(heads) + " heads of unembed_out");
  }
  for (const Linear& m : layer.unembed_out) {
    if (!has_shape(m, v, r)) fail_config(x, ": unembed_out shape");
  }
  layer.o_proj = t.matrix(z + "o_proj");
  if (!has_shape(layer.o_proj, d, heads * v)) fail_config(x, ": o_proj shape");
}

}  // namespace nerrin
