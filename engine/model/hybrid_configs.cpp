// Readers of the two families that mix layer kinds in a fixed rhythm: Qwen 3.5
// (Gated DeltaNet linear attention with periodic full attention) and
// corvid_plume (sliding windows with RoPE, full attention without).

#include <algorithm>
#include <cmath>

#include "engine/model/config_reading.h"

namespace nerrin {
namespace {

// Builds the layer map from full_attention_interval alone; layer_types, when present, is only
// compared with it and cannot change it. A list that places full attention anywhere else is an
// error.
void read_qwen3_5_layer_kinds(const Json& t, DecoderConfig& c) {
  const std::string& a = c.architecture;
  const int64_t interval = t.int_or("full_attention_interval", 4);
  if (interval < 1) fail_config(a, ": full_attention_interval must be positive");
  const auto layers = static_cast<size_t>(std::max(0, c.num_hidden_layers));
  for (size_t j = 0; j < layers; ++j) c.linear_layers.push_back(!every_nth(static_cast<int64_t>(j), interval));
  if (const Json* types = t.find("layer_types"); is_array(types)) {
    const auto& entries = types->as_array();
    if (entries.size() != layers) fail_config(a, ": layer_types length mismatch");
    for (size_t j = 0; j < layers; ++j) {
      const Json& entry = entries[j];
      // An entry that is not a string matches neither kind and fails below.
      const bool linear = is_string(&entry) && entry.as_string() == "linear_attention";
      if (!linear && !(is_string(&entry) && entry.as_string() == "full_attention")) {
        fail_config(a, ": layer_types entries must be linear_attention or full_attention");
      }
      if (linear != c.linear_layers[j]) {
        fail_config(a, ": layer_types must place full attention every full_attention_interval layers");
      }
    }
  }
  // Refuses a map without a linear layer, as an interval of 1 gives. A configuration with no
  // layers ends here too, since its map is empty.
  if (std::find(c.linear_layers.begin(), c.linear_layers.end(), true) == c.linear_layers.end()) {
    fail_config(a, ": expected Gated DeltaNet layers");
  }
  // No layer has a sliding window, but the list still gets one entry per layer.
  c.sliding_layers.assign(layers, false);
}

// Reads the expert settings and marks which layers use them. The caller must have set architecture
// and num_hidden_layers, because the accepted keys depend on the first and the lists are sized by
// the second.
void read_qwen3_5_experts(const Json& t, DecoderConfig& c) {
  const std::string& a = c.architecture;
  const bool next = a == "qwen3_next";
  const int64_t n = int_or(t, "num_experts", 0);
  if (n != 0 && a == "qwen3_5") fail_config(a, ": num_experts needs qwen3_5_moe");
  const auto layers = static_cast<size_t>(std::max(0, c.num_hidden_layers));
  std::vector<bool> dense(layers, false);
  if (const Json* only = t.find("mlp_only_layers"); is_array(only)) {
    // Other architectures accept an empty list, which changes nothing; only qwen3_next may name
    // dense layers.
    if (!next && !only->as_array().empty()) fail_config(a, ": mlp_only_layers is not supported");
    for (const Json& entry : only->as_array()) {
      const int64_t j = entry.as_int();
      if (j < 0 || j >= c.num_hidden_layers) fail_config(a, ": mlp_only_layers entry out of range");
      dense[static_cast<size_t>(j)] = true;
    }
  }
  const int64_t step = t.int_or("decoder_sparse_step", 1);
  // qwen3_next takes a step of 1 or more, the others exactly 1.
  if (next ? step < 1 : step != 1) fail_config(a, ": decoder_sparse_step other than 1 is not supported");
  // Without experts, expert_layers stays empty, which qwen3_5_config reads as every layer being
  // dense. The checks above have run by then, so a bad step or layer index fails even in a dense
  // model.
  if (n < 1) return;

  c.num_experts = static_cast<int32_t>(n);
  c.num_experts_per_tok = required_int(t, "num_experts_per_tok");
  c.moe_intermediate_size = required_int(t, "moe_intermediate_size");
  c.shared_expert_intermediate_size = required_int(t, "shared_expert_intermediate_size");
  c.shared_expert_gate = true;
  if (next) {
    c.norm_topk_prob = required_bool(t, "norm_topk_prob");
  } else {
    // A missing key counts as true. Anything present other than a true boolean, null included, is
    // refused.
    if (const Json* norm = t.find("norm_topk_prob"); norm && !(is_bool(norm) && norm->as_bool())) {
      fail_config(a, ": norm_topk_prob false is not supported");
    }
    c.norm_topk_prob = true;
  }
  // The number of experts chosen per token must lie between 1 and num_experts: 8 of 64 passes, 65
  // of 64 does not.
  if (c.num_experts_per_tok < 1 || c.num_experts_per_tok > c.num_experts ||
      c.moe_intermediate_size < 1 || c.shared_expert_intermediate_size < 1) {
    fail_config(a, ": invalid expert configuration");
  }
  for (size_t j = 0; j < layers; ++j) {
    // A layer named in mlp_only_layers stays dense even where the step would give it experts.
    c.expert_layers.push_back(every_nth(static_cast<int64_t>(j), step) && !dense[j]);
  }
}

}  // namespace

// Reads three related architectures with one path, telling them apart by c.architecture. Sizes and
// head_dim come first because the attention scale and the rotary width are computed from them; the
// expert reader comes near the end, and the dense-width check needs its result.
DecoderConfig qwen3_5_config(const Json& config) {
  const Json& t = text_config_of(config);
  DecoderConfig c;
  const std::string type = model_type(config);
  // A model type not listed here is treated as plain qwen3_5, which refuses a nonzero num_experts.
  c.architecture = type == "qwen3_next"                                     ? "qwen3_next"
                   : type == "qwen3_5_moe" || type == "qwen3_5_moe_text" ? "qwen3_5_moe"
                                                                            : "qwen3_5";
  const std::string& a = c.architecture;

  read_required_sizes(t, c, false);
  c.num_attention_heads = required_int(t, "num_attention_heads");
  c.num_key_value_heads = int_or(t, "num_key_value_heads", c.num_attention_heads);
  c.head_dim = head_dim_or_quotient(t, c);
  c.rms_norm_eps = static_cast<float>(t.number_or("rms_norm_eps", 1e-6));
  c.qk_norm = true;
  c.attn_output_gate = true;
  // A head width of 256 gives 1/16.
  c.attention_scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));

  if (const Json* gate = t.find("attn_output_gate"); gate && !(is_bool(gate) && gate->as_bool())) {
    fail_config(a, ": attn_output_gate false is not supported");
  }
  const std::string activation = t.string_or("hidden_act", "silu");
  if (activation != "silu") fail_config(a, ": unsupported activation " + activation);
  const std::string gate_type = t.string_or("output_gate_type", "silu");
  if (gate_type != "silu" && gate_type != "swish") {
    fail_config(a, ": output_gate_type '" + gate_type + "' is not supported");
  }
  if (flag(t, "attention_bias")) fail_config(a, ": attention_bias is not supported");
  if (flag(t, "use_sliding_window")) fail_config(a, ": use_sliding_window is not supported");

  const Json* params = t.find("rope_parameters");
  // Older layouts keep the RoPE keys directly in the text configuration, so that is searched when
  // there is no rope_parameters object.
  const Json& rope = is_object(params) ? *params : t;
  if (const std::string type = rope_type_of(rope); type != "default") {
    fail_config(a, ": rope type '" + type + "' is not supported");
  }
  // Checked even when rope_parameters was found, so a scaling request in the other place is not
  // silently ignored.
  if (const Json* rs = t.find("rope_scaling"); is_object(rs)) {
    if (const std::string type = rope_type_of(*rs); type != "default") {
      fail_config(a, ": rope_scaling type '" + type + "' is not supported");
    }
  }
  c.rope_theta = static_cast<float>(required_number(rope, "rope_theta"));
  // The cast truncates. A head width of 256 at 0.25 rotates 64 dimensions; a width of 100 gives
  // 25, which is refused because RoPE turns dimensions in pairs.
  const auto rotary = static_cast<int64_t>(rope.number_or("partial_rotary_factor", 0.25) * c.head_dim);
  if (rotary < 1 || rotary > c.head_dim || rotary % 2 != 0) {
    fail_config(a, ": partial_rotary_factor must rotate an even number of dimensions");
  }
  c.rotary_dim = static_cast<int32_t>(rotary);
  // Depends on rotary_dim being set just above. For qwen3_next, mrope_axes keeps its default.
  if (a != "qwen3_next") c.mrope_axes = interleaved_mrope_axes(rope, a, c.rotary_dim, {11, 11, 10});

  read_qwen3_5_layer_kinds(t, c);

  c.linear_num_key_heads = required_int(t, "linear_num_key_heads");
  c.linear_num_value_heads = required_int(t, "linear_num_value_heads");
  c.linear_key_head_dim = required_int(t, "linear_key_head_dim");
  c.linear_value_head_dim = required_int(t, "linear_value_head_dim");
  c.linear_conv_kernel_dim = int_or(t, "linear_conv_kernel_dim", 4);
  // The key head count is tested before the remainder is taken, so a zero never becomes a divisor.
  // With 16 key heads, 32 value heads pass and 24 do not. The single message also covers sizes
  // below 1.
  if (c.linear_num_key_heads < 1 || c.linear_num_value_heads < 1 ||
      c.linear_num_value_heads % c.linear_num_key_heads != 0 || c.linear_key_head_dim < 1 ||
      c.linear_value_head_dim < 1) {
    fail_config(a, ": linear_num_value_heads must be a multiple of linear_num_key_heads");
  }
  if (c.linear_conv_kernel_dim < 2) fail_config(a, ": linear_conv_kernel_dim must be at least 2");

  c.eos_token_ids = eos_ids(config, t);
  // Optional at this point, because a model with experts in every layer has no dense MLP to size;
  // the check at the end requires it otherwise.
  c.intermediate_size = int_or(t, "intermediate_size", 0);
  read_qwen3_5_experts(t, c);

  // An empty expert list means all layers are dense, and a single false entry means some are.
  const bool some_dense =
      c.expert_layers.empty() ||
      std::find(c.expert_layers.begin(), c.expert_layers.end(), false) != c.expert_layers.end();
  if (some_dense && c.num_hidden_layers > 0 && c.intermediate_size < 1) {
    fail_config(a, ": dense layers need intermediate_size");
  }
  return c;
}

// Sets the fixed traits of the architecture first, then the values the JSON may change. The
// sliding/full map must be complete before layer_rope_theta is read, because each theta is judged
// by its layer's kind.
DecoderConfig corvid_plume_config(const Json& config) {
  const Json& t = text_config_of(config);
  DecoderConfig c;
  c.architecture = "corvid_plume";
  const std::string& a = c.architecture;
  if (flag(t, "attention_bias")) fail_config(a, ": attention_bias is not supported");

  c.vocab_size = int_or(t, "vocab_size", 202048);
  c.hidden_size = required_int(t, "hidden_size");
  c.intermediate_size = required_int(t, "intermediate_size");
  c.num_hidden_layers = required_layer_count(t);
  c.num_attention_heads = required_int(t, "num_attention_heads");
  c.num_key_value_heads = int_or(t, "num_key_value_heads", c.num_attention_heads);
  c.head_dim = head_dim_or_quotient(t, c);
  c.rms_norm_eps = static_cast<float>(t.number_or("rms_norm_eps", 1e-5));
  c.post_norm_eps = static_cast<float>(t.number_or("post_norm_eps", 1e-8));

  // Norm weights are stored as offsets from 1. As qk_norm_weights is off, bind_qk_norms fills the
  // query and key norms with 1 - 1 = 0, which the decoders turn back into 1.
  c.norm_offset = 1.0f;
  c.sandwich_norms = true;
  c.qk_norm = true;
  c.qk_norm_weights = false;
  c.attn_output_gate = true;
  // The output gate has its own matrix, so bind_softmax_attention expects a q_proj of single width
  // here, not the double width of the Qwen models.
  c.attn_gate_proj = true;
  c.embed_norm = true;
  c.final_norm_plain = true;
  c.activation = Activation::silu;
  c.local_rope = true;
  c.partial_rotary_factor = 0.0f;

  c.output_multiplier = static_cast<float>(t.number_or("output_multiplier", 0.19611613513818404));
  // With the default factor and a head width of 64, the scale is 3.87 / 8 = 0.48375.
  c.attention_scale = static_cast<float>(t.number_or("qk_scale_factor", 3.87)) /
                      std::sqrt(static_cast<float>(c.head_dim));
  const std::string activation = t.string_or("hidden_activation", "silu");
  if (activation != "silu") fail_config(a, ": unsupported activation " + activation);

  // Three cases: a missing key means 20, a number is used as given, and a null or another kind of
  // value leaves the field at its DecoderConfig default.
  if (const Json* cap = t.find("final_logit_softcapping"); !cap) {
    c.final_logit_softcapping = 20.0f;
  } else if (is_number(cap)) {
    c.final_logit_softcapping = static_cast<float>(cap->as_number());
  }

  double theta = t.number_or("rope_theta", 500000);
  if (const Json* params = t.find("rope_parameters"); is_object(params)) {
    const std::string type = params->string_or("rope_type", "default");
    if (type != "default") fail_config(a, ": rope_type '" + type + "' is not supported");
    // The value in rope_parameters wins over the top-level rope_theta, which wins over 500000.
    theta = params->number_or("rope_theta", theta);
  }
  if (const Json* rs = t.find("rope_scaling"); !is_null_or_absent(rs)) {
    if (!is_object(rs) || rope_type_of(*rs) != "default") {
      fail_config(a, ": rope_scaling is not supported");
    }
  }

  if (const Json* types = t.find("layer_types"); is_array(types)) {
    for (const Json& type : types->as_array()) {
      const std::string& kind = type.as_string();
      if (kind != "sliding_attention" && kind != "full_attention") {
        fail_config(a, ": unknown layer type " + kind);
      }
      c.sliding_layers.push_back(kind == "sliding_attention");
    }
  } else {
    // Without a list, every fourth layer is full: 0, 1 and 2 slide, 3 is full, 4 to 6 slide, 7 is
    // full.
    for (int32_t j = 0; j < c.num_hidden_layers; ++j) c.sliding_layers.push_back(j % 4 != 3);
  }
  if (c.sliding_layers.size() != static_cast<size_t>(std::max(0, c.num_hidden_layers))) {
    fail_config(a, ": layer_types length mismatch");
  }

  // The sliding layers use the general theta unless layer_rope_theta gives another. With layers
  // sliding, sliding, sliding, full, the list 10000, 10000, 10000, 0 sets the local base to 10000
  // and leaves rope_theta as it was.
  double local_theta = theta;
  if (const Json* thetas = t.find("layer_rope_theta"); !is_null_or_absent(thetas)) {
    if (!is_array(thetas) || thetas->as_array().size() != c.sliding_layers.size()) {
      fail_config(a, ": layer_rope_theta must give every layer's theta");
    }
    bool seen = false;
    for (size_t j = 0; j < c.sliding_layers.size(); ++j) {
      const double value = thetas->as_array()[j].as_number();
      if (!c.sliding_layers[j]) {
        if (value != 0) fail_config(a, ": full-attention layers with RoPE are not supported");
        continue;
      }
      // Written as a negation so that a NaN is refused as well as zero and negative values.
      if (!(value > 0)) fail_config(a, ": sliding layers without RoPE are not supported");
      // The first sliding layer replaces the fallback without being compared with it; later ones
      // must match the first, because the configuration holds a single local base.
      if (seen && value != local_theta) {
        fail_config(a, ": sliding layers with different RoPE thetas are not supported");
      }
      local_theta = value;
      seen = true;
    }
  }
  c.rope_local_base_freq = static_cast<float>(local_theta);
  c.rope_theta = static_cast<float>(theta);
  c.sliding_window = int_or(t, "sliding_window", 2048);
  c.eos_token_ids = eos_ids(config, t);
  return c;
}

}  // namespace nerrin
