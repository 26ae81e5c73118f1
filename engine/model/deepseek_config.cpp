/*
 * Turns the JSON config of DeepSeek-V2, DeepSeek-V3 and GLM-4-MoE-Lite style models into one
 * DecoderConfig. deepseek_config does the attention sizes, norms and rotary settings itself, then
 * passes the same object to read_rope_scaling and, for models with routed experts, to
 * read_experts. Both helpers read fields filled before them, such as architecture, attention_scale
 * and num_hidden_layers, so the order of the calls matters. Settings outside the supported set end
 * in fail_config rather than being dropped.
 */
#include <cmath>

#include "engine/model/config_reading.h"

namespace nerrin {
namespace {

// Without a rope block, or with type "default", nothing changes. attention_scale must already hold
// its base value, because YaRN multiplies it in place.
void read_rope_scaling(const Json& t, DecoderConfig& c) {
  const Json* rs = rope_block(t);
  if (!rs) return;
  const std::string type = rope_type_of(*rs);
  if (type == "default") return;
  if (type != "yarn") {
    fail_config(c.architecture, ": rope_scaling type '" + type + "' is not supported");
  }
  c.yarn_attention_factor = static_cast<float>(parse_yarn(t, *rs, c.rope_scaling));
  // The factor m applies to queries and keys alike, so their product takes m squared. With factor
  // 40 and mscale_all_dim 1, m is 0.1 * ln 40 + 1, about 1.369, and the scale grows by about
  // 1.874. A factor of 1 or less gives m = 1.
  if (const double all_dim = rs->number_or("mscale_all_dim", 0); all_dim != 0) {
    const double f = rs->number_or("factor", c.rope_scaling.factor);
    const double m = f <= 1 ? 1.0 : 0.1 * all_dim * std::log(f) + 1.0;
    c.attention_scale = static_cast<float>(static_cast<double>(c.attention_scale) * m * m);
  }
}

void read_experts(const Json& t, DecoderConfig& c) {
  const std::string& a = c.architecture;
  const bool v2 = a == "deepseek_v2";
  if (t.int_or("moe_layer_freq", 1) != 1) fail_config(a, ": moe_layer_freq other than 1 is not supported");
  c.num_experts = required_int_either(t, "n_routed_experts", "num_local_experts");
  c.num_experts_per_tok = required_int(t, "num_experts_per_tok");
  c.moe_intermediate_size = required_int(t, "moe_intermediate_size");
  // The shared experts are held as one MLP of their summed width: 2 experts of 1536 give 3072.
  // Zero shared experts give width 0, which bind_experts takes as no shared expert.
  c.shared_expert_intermediate_size =
      c.moe_intermediate_size * required_int(t, "n_shared_experts");
  c.routed_scaling_factor = static_cast<float>(required_number(t, "routed_scaling_factor"));
  c.norm_topk_prob = required_bool(t, "norm_topk_prob");
  // Transformers 5 leaves topk_method out: its DeepSeek-V2 routes greedily,
  // its DeepSeek-V3 and GLM-4-MoE-Lite by groups without auxiliary loss.
  const std::string method = t.string_or("topk_method", v2 ? "greedy" : "noaux_tc");

  if (v2) {
    if (t.string_or("scoring_func", "softmax") != "softmax") {
      fail_config(a, ": only softmax routing is supported");
    }
    if (method != "greedy" && method != "group_limited_greedy") {
      fail_config(a, ": topk_method '" + method + "' is not supported");
    }
    if (c.norm_topk_prob) fail_config(a, ": norm_topk_prob is not supported");
    c.routing = Routing::softmax_all;
  } else {
    if (t.string_or("scoring_func", "sigmoid") != "sigmoid") {
      fail_config(a, ": only sigmoid routing is supported");
    }
    if (method != "noaux_tc") fail_config(a, ": topk_method '" + method + "' is not supported");
    c.routing = Routing::grouped_sigmoid;
    c.group_mask_neg_inf = true;
  }
  // Greedy routing has no groups, so n_group and topk_group keep their defaults, which still go
  // through the check below.
  if (method != "greedy") {
    c.n_group = required_int(t, "n_group");
    c.topk_group = required_int(t, "topk_group");
  }
  // The order of the terms matters: n_group >= 1 is tested before the modulo and division use it.
  // The last term makes sure the chosen groups hold enough experts: 64 experts in 8 groups with
  // topk_group 1 leave 8 candidates, so 9 experts per token would fail.
  const bool valid =
      c.num_experts >= 1 && c.num_experts_per_tok >= 1 && c.num_experts_per_tok <= c.num_experts &&
      c.moe_intermediate_size >= 1 && c.shared_expert_intermediate_size >= 0 && c.n_group >= 1 &&
      c.num_experts % c.n_group == 0 && c.topk_group >= 1 && c.topk_group <= c.n_group &&
      int64_t{c.num_experts / c.n_group} * c.topk_group >= c.num_experts_per_tok;
  if (!valid) fail_config(a, ": invalid expert configuration");

  const Json* kinds = t.find("mlp_layer_types");
  if (a == "glm4_moe_lite" && is_array(kinds)) {
    for (const Json& kind : kinds->as_array()) {
      if (!is_string(&kind) || (kind.as_string() != "dense" && kind.as_string() != "sparse")) {
        fail_config(a, ": mlp_layer_types entries must be dense or sparse");
      }
      c.expert_layers.push_back(kind.as_string() == "sparse");
    }
    if (c.expert_layers.size() != static_cast<size_t>(std::max(0, c.num_hidden_layers))) {
      fail_config(a, ": mlp_layer_types length mismatch");
    }
    // The list has already filled expert_layers; going on would append a second entry for each
    // layer.
    return;
  }
  int64_t first_dense = 1;
  if (a == "glm4_moe_lite") {
    first_dense = t.int_or("first_k_dense_replace", 1);
    if (first_dense != 1) fail_config(a, ": first_k_dense_replace other than 1 needs mlp_layer_types");
  } else {
    first_dense = t.at("first_k_dense_replace").as_int();
  }
  // Layers before first_dense are dense and the rest use experts: 5 layers with first_dense 3 give
  // false, false, false, true, true.
  for (int64_t j = 0; j < c.num_hidden_layers; ++j) c.expert_layers.push_back(j >= first_dense);
}

}  // namespace

DecoderConfig deepseek_config(const Json& config) {
  const Json& t = text_config_of(config);
  DecoderConfig c;
  const std::string type = model_type(config);
  // Any other model type is treated as deepseek_v3, so later tests on the architecture see just
  // three names.
  c.architecture = type == "deepseek_v2" || type == "glm4_moe_lite" ? type : "deepseek_v3";
  const std::string& a = c.architecture;

  read_required_sizes(t, c);
  c.num_attention_heads = required_int(t, "num_attention_heads");
  c.num_key_value_heads = c.num_attention_heads;

  c.kv_lora_rank = required_int(t, "kv_lora_rank");
  // A null or missing q_lora_rank leaves the field at its default, and the check below accepts 0.
  if (const Json* q = t.find("q_lora_rank"); is_number(q)) c.q_lora_rank = int32_of(*q, "q_lora_rank");
  c.qk_nope_head_dim = required_int(t, "qk_nope_head_dim");
  c.qk_rope_head_dim = required_int(t, "qk_rope_head_dim");
  c.v_head_dim = required_int(t, "v_head_dim");
  if (c.kv_lora_rank < 1 || c.q_lora_rank < 0 || c.qk_nope_head_dim < 1 ||
      c.qk_rope_head_dim < 1 || c.qk_rope_head_dim % 2 != 0 || c.v_head_dim < 1) {
    fail_config(a, ": invalid latent attention sizes");
  }
  // Queries and keys join a plain part and a rotary part, so 128 + 64 gives 192. Only the rotary
  // part is rotated, and its size must be even because rotation works on pairs. Values have their
  // own width, v_head_dim.
  c.head_dim = c.qk_nope_head_dim + c.qk_rope_head_dim;
  c.rotary_dim = c.qk_rope_head_dim;

  c.rms_norm_eps = static_cast<float>(t.number_or("rms_norm_eps", 1e-6));
  c.rope_theta = static_cast<float>(rope_theta_of(t, rope_block(t), 10000));
  const Json* interleave = t.find("rope_interleave");
  // DeepSeek-V2 ignores the key and interleaves; elsewhere only an explicit false turns it off.
  c.rope_interleave = a == "deepseek_v2" || !is_bool(interleave) || interleave->as_bool();

  const std::string activation = t.string_or("hidden_act", "silu");
  if (activation != "silu") fail_config(a, ": unsupported activation " + activation);
  if (flag(t, "attention_bias")) fail_config(a, ": attention_bias is not supported");
  if (flag(t, "mlp_bias")) fail_config(a, ": mlp_bias is not supported");
  if (partial_rotary_of(t, rope_block(t)) != 1.0) {
    fail_config(a, ": partial_rotary_factor is not supported");
  }

  // Has to come before read_rope_scaling, which multiplies this value.
  c.attention_scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  read_rope_scaling(t, c);
  c.sliding_layers.assign(static_cast<size_t>(std::max(0, c.num_hidden_layers)), false);
  c.eos_token_ids = eos_ids(config, t);

  // num_local_experts is consulted only when n_routed_experts is not a number. A count of 0, or
  // none at all, skips read_experts and leaves expert_layers empty.
  const Json* routed = t.find("n_routed_experts");
  if (!is_number(routed)) routed = t.find("num_local_experts");
  if (is_number(routed) && routed->as_int() != 0) {
    read_experts(t, c);
  }
  return c;
}

}  // namespace nerrin
