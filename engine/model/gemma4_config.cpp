/*
 * Turns a gemma4 or gemma4_unified configuration into a DecoderConfig, failing on settings it does
 * not support. Order matters: sizes and the sliding/full map come first, because the per-layer
 * readers loop over num_hidden_layers and index sliding_layers. RoPE defaults are stored before
 * their reader may override them. The geometry reader then appends one entry per layer, and the
 * per-layer overrides replace two of those lists.
 */
#include <cmath>

#include "engine/core/error.h"
#include "engine/model/config_reading.h"

namespace nerrin {
namespace {

// Works on top of the defaults the caller has stored, so a missing rope_parameters block keeps
// them. A full_attention block without partial_rotary_factor does not: it sets the factor to 1.0,
// replacing the caller's 0.25.
void read_rope_parameters(const Json& t, DecoderConfig& c) {
  const Json* rope = t.find("rope_parameters");
  if (!is_object(rope)) return;
  if (const Json* sliding = rope->find("sliding_attention")) {
    const std::string type = sliding->string_or("rope_type", "default");
    if (type != "default") fail("nerrin: gemma4: sliding rope_type '" + type + "' is not supported");
    if (sliding->number_or("partial_rotary_factor", 1.0) != 1.0) {
      fail("nerrin: gemma4: partial rotation on sliding layers");
    }
    c.rope_local_base_freq = static_cast<float>(sliding->number_or("rope_theta", 10000));
  }
  if (const Json* full = rope->find("full_attention")) {
    const std::string type = full->string_or("rope_type", "default");
    if (type != "default" && type != "proportional") {
      fail("nerrin: gemma4: full rope_type '" + type + "' is not supported");
    }
    c.rope_theta = static_cast<float>(full->number_or("rope_theta", 1000000));
    const double partial = full->number_or("partial_rotary_factor", 1.0);
    c.partial_rotary_factor = static_cast<float>(partial);
    // Only "proportional" may carry a partial factor, so a "default" block must leave it out or
    // give 1.0.
    if (type == "default" && partial != 1.0) fail("nerrin: gemma4: default RoPE with partial rotation");
    // A factor of 1.0 leaves rope_scaling untouched; another value is stored as linear scaling.
    if (const double factor = full->number_or("factor", 1.0); factor != 1.0) {
      c.rope_scaling.type = RopeType::linear;
      c.rope_scaling.factor = factor;
    }
  }
}

// Per-layer head widths, key/value heads, key/value sharing and MLP widths.
void read_attention_geometry(const Json& t, DecoderConfig& c) {
  const int32_t global_head_dim = int_or(t, "global_head_dim", 512);
  const bool k_eq_v = flag(t, "attention_k_eq_v");
  const Json* global_kv = t.find("num_global_key_value_heads");
  const int64_t shared = t.int_or("num_kv_shared_layers", 0);
  // At least one layer must keep its own cache, so sharing all of them is refused along with
  // negative counts.
  if (shared < 0 || shared >= c.num_hidden_layers) {
    fail("nerrin: gemma4: num_kv_shared_layers out of range");
  }
  const bool double_wide = flag(t, "use_double_wide_mlp");
  // The shared layers are the last ones: with 30 layers and 10 shared, layers 0 to 19 own their
  // keys and values, and layers 20 to 29 borrow.
  const int64_t owners = c.num_hidden_layers - shared;
  for (int32_t i = 0; i < c.num_hidden_layers; ++i) {
    const bool full = !c.sliding_layers[static_cast<size_t>(i)];
    c.layer_head_dim.push_back(full ? global_head_dim : c.head_dim);
    // The global key/value head count applies only to full layers with k_eq_v set, and only if it
    // is a number; otherwise the common count holds.
    c.layer_kv_heads.push_back(full && k_eq_v && is_number(global_kv)
                                   ? int32_of(*global_kv, "num_global_key_value_heads")
                                   : c.num_key_value_heads);
    c.k_eq_v_layers.push_back(full && k_eq_v);
    int32_t source = i;
    if (shared != 0 && i >= owners) {
      source = -1;
      // Walks back from the last owner to the nearest layer of the same kind. If layer 18 is
      // sliding and 19 is full, with 20 owners, sliding borrowers read from 18 and full ones from
      // 19. A layer that owns its cache names itself as source.
      for (int64_t j = owners - 1; j >= 0; --j) {
        if (c.sliding_layers[static_cast<size_t>(j)] == !full) {
          source = static_cast<int32_t>(j);
          break;
        }
      }
      if (source < 0) fail("nerrin: gemma4: a shared layer has no earlier layer of its kind");
    }
    c.kv_source_layer.push_back(source);
    // Only borrowing layers are doubled, since source differs from i just for them: a width of
    // 8192 becomes 16384 there.
    c.layer_intermediate_size.push_back(c.intermediate_size *
                                        (double_wide && source != i ? 2 : 1));
  }
}

// Transformers 5 writes the per-layer head widths and key/value heads as
// overrides keyed by layer index; a layer it does not name keeps the globals.
void read_per_layer_config(const Json& t, DecoderConfig& c) {
  const Json* overrides = t.find("per_layer_config");
  if (!is_object(overrides)) return;
  // Both lists are rebuilt from the common values, discarding what read_attention_geometry put
  // there. A full layer without an entry therefore gets head_dim, not global_head_dim. The
  // sharing, k_eq_v and MLP width lists are kept.
  c.layer_head_dim.assign(static_cast<size_t>(c.num_hidden_layers), c.head_dim);
  c.layer_kv_heads.assign(static_cast<size_t>(c.num_hidden_layers), c.num_key_value_heads);
  for (const auto& [key, entry] : overrides->as_object()) {
    // At most six digits and no sign, so std::stoll can neither overflow nor throw. A key such as
    // "-1" or "3a" becomes layer -1 and is refused below.
    const bool digits = !key.empty() && key.size() <= 6 &&
                        key.find_first_not_of("0123456789") == std::string::npos;
    const int64_t layer = digits ? std::stoll(key) : -1;
    if (layer < 0 || layer >= c.num_hidden_layers || !is_object(&entry)) {
      fail("nerrin: gemma4: per_layer_config entry '" + key + "' names no layer");
    }
    for (const auto& [name, value] : entry.as_object()) {
      if (name == "head_dim") {
        c.layer_head_dim[static_cast<size_t>(layer)] = int32_of(value, "head_dim");
      } else if (name == "num_key_value_heads") {
        c.layer_kv_heads[static_cast<size_t>(layer)] = int32_of(value, "num_key_value_heads");
      } else {
        fail("nerrin: gemma4: per_layer_config key '" + name + "' is not supported");
      }
    }
  }
}

void read_gemma4_experts(const Json& t, DecoderConfig& c) {
  c.num_experts = required_int(t, "num_experts");
  c.num_experts_per_tok = required_int(t, "top_k_experts");
  // expert_intermediate_size is read, and then required, only when moe_intermediate_size is
  // missing or not a number.
  if (const Json* moe = t.find("moe_intermediate_size"); is_number(moe)) {
    c.moe_intermediate_size = int32_of(*moe, "moe_intermediate_size");
  } else {
    c.moe_intermediate_size = required_int(t, "expert_intermediate_size");
  }
  if (c.num_experts < 1 || c.num_experts_per_tok < 1 || c.num_experts_per_tok > c.num_experts ||
      c.moe_intermediate_size < 1) {
    fail("nerrin: gemma4: invalid mixture-of-experts sizes");
  }
  c.routing = Routing::softmax_topk;
  c.router_name = "router.proj";
  // Expert layers keep their dense MLP too, so bind_layer loads both, plus the extra norms and
  // router scales.
  c.dense_mlp_with_experts = true;
  c.expert_layers.assign(static_cast<size_t>(c.num_hidden_layers), true);
}

}  // namespace

DecoderConfig gemma4_config(const Json& config) {
  const Json& t = text_config_of(config);
  DecoderConfig c;
  const bool unified = model_type(config).starts_with("gemma4_unified");
  c.architecture = unified ? "gemma4_unified" : "gemma4";
  const std::string& a = c.architecture;

  if (flag(t, "attention_bias")) fail_config(a, ": attention_bias is not supported");
  // A missing or null key keeps this default: vision for the unified model, none for the other.
  std::string bidirectional = unified ? "vision" : "";
  if (const Json* v = t.find("use_bidirectional_attention"); v && v->kind != Json::Kind::Null) {
    if (!is_string(v)) fail_config(a, ": bidirectional attention is not supported");
    bidirectional = v->as_string();
  }
  if (!bidirectional.empty()) {
    if (bidirectional != "vision") {
      fail_config(a, ": use_bidirectional_attention '" + bidirectional + "' is not supported");
    }
    c.image_attention = ImageAttention::vision;
  }

  read_required_sizes(t, c);
  c.num_attention_heads = int_or(t, "num_attention_heads", 8);
  c.num_key_value_heads = int_or(t, "num_key_value_heads", 1);
  c.head_dim = int_or(t, "head_dim", 256);
  c.rms_norm_eps = static_cast<float>(t.number_or("rms_norm_eps", 1e-6));

  c.sandwich_norms = true;
  c.qk_norm = true;
  c.v_norm = true;
  c.attention_scale = 1.0f;
  // The root is rounded to bfloat16, which has 8 significant bits: for a hidden size of 2560,
  // 50.596 becomes 50.5.
  c.embed_scale = round_to_bf16(std::sqrt(static_cast<float>(c.hidden_size)));
  const std::string activation = t.string_or("hidden_activation", "gelu_pytorch_tanh");
  if (activation != "gelu_pytorch_tanh") fail_config(a, ": unsupported activation " + activation);
  c.activation = Activation::gelu_tanh;
  c.sliding_window = int_or(t, "sliding_window", unified ? 1024 : 512);

  c.sliding_layers = sliding_layers_of(t, c.num_hidden_layers,
                                      unified ? 6 : t.int_or("sliding_window_pattern", 5));
  // read_attention_geometry indexes this list by layer without a check of its own, so the length
  // must be right before it runs.
  if (c.sliding_layers.size() != static_cast<size_t>(std::max(0, c.num_hidden_layers))) {
    fail_config(a, ": layer_types length mismatch");
  }
  if (unified && !c.sliding_layers.empty() && c.sliding_layers.back()) {
    fail_config(a, ": the last layer must be full_attention");
  }

  c.local_rope = true;
  c.rope_local_base_freq = 10000.0f;
  c.rope_theta = 1000000.0f;
  c.partial_rotary_factor = 0.25f;
  read_rope_parameters(t, c);
  read_attention_geometry(t, c);
  read_per_layer_config(t, c);

  if (flag(t, "enable_moe_block")) read_gemma4_experts(t, c);
  c.per_layer_input_size = int_or(t, "hidden_size_per_layer_input", 0);
  if (unified && (c.per_layer_input_size != 0 || flag(t, "enable_moe_block"))) {
    fail_config(a, ": per-layer inputs and experts are not part of this model");
  }
  c.pad_token_id = int_or(t, "pad_token_id", config.int_or("pad_token_id", 0));
  c.per_layer_embed_scale =
      round_to_bf16(std::sqrt(static_cast<float>(c.per_layer_input_size)));
  c.per_layer_projection_scale =
      round_to_bf16(1.0f / std::sqrt(static_cast<float>(c.hidden_size)));
  // Equal to 181/256, which bfloat16 holds exactly, so it needs no rounding like the scales above.
  c.per_layer_input_scale = 0.70703125f;
  c.layer_scalar = true;
  if (const Json* v = t.find("final_logit_softcapping"); is_number(v)) {
    c.final_logit_softcapping = static_cast<float>(v->as_number());
  }
  c.eos_token_ids = eos_ids(config, t);
  return c;
}

}  // namespace nerrin
