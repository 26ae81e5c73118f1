/*
 * Builds a DecoderConfig from the JSON configuration of one decoder family and stops with
 * fail_config on settings it does not handle. The entry point at the bottom fills sizes, family
 * flags, rotary settings, window layers and lastly expert fields. The helpers above it write into
 * that same struct and read what earlier steps left there, so the order matters: rope scaling
 * needs head_dim, rotary_dim and attention_scale, and the gpt_oss expert reader replaces window
 * fields set before it.
 */
#include <cmath>
#include <string_view>

#include "engine/model/config_reading.h"

namespace nerrin {
namespace {

// With groups, the chosen groups together must hold enough candidates for one token: 128 experts
// in 8 groups with topk_group 2 leave 32, so num_experts_per_tok may be at most 32.
void check_experts(const DecoderConfig& c, bool with_groups) {
  bool ok = c.num_experts >= 1 && c.num_experts_per_tok >= 1 &&
            c.num_experts_per_tok <= c.num_experts;
  if (ok && with_groups) {
    // n_group is tested before it divides, so a zero fails the check instead of trapping. The
    // product is taken in 64 bits so that large counts cannot overflow.
    ok = c.n_group >= 1 && c.num_experts % c.n_group == 0 && c.topk_group >= 1 &&
         c.topk_group <= c.n_group &&
         int64_t{c.num_experts / c.n_group} * c.topk_group >= c.num_experts_per_tok;
  }
  if (!ok) fail_config(c.architecture, ": invalid expert configuration");
}

// The group fields must be filled before check_experts, which divides by n_group. Missing group
// keys become 1 and 1, a single group holding every expert.
void read_glm4_moe_experts(const Json& config, DecoderConfig& c) {
  const std::string& a = c.architecture;
  if (config.string_or("scoring_func", "sigmoid") != "sigmoid") {
    fail_config(a, ": only sigmoid routing is supported");
  }
  if (config.string_or("topk_method", "noaux_tc") != "noaux_tc") {
    fail_config(a, ": only noaux_tc routing is supported");
  }
  c.num_experts = required_int_either(config, "n_routed_experts", "num_local_experts");
  c.num_experts_per_tok = required_int(config, "num_experts_per_tok");
  c.moe_intermediate_size = required_int(config, "moe_intermediate_size");
  c.norm_topk_prob = flag(config, "norm_topk_prob");
  c.n_group = int_or(config, "n_group", 1);
  c.topk_group = int_or(config, "topk_group", 1);
  c.routed_scaling_factor = static_cast<float>(config.number_or("routed_scaling_factor", 1.0));
  // The shared experts are described as one wide block: two of width 1000 give 2000, and a missing
  // n_shared_experts gives 0.
  c.shared_expert_intermediate_size =
      c.moe_intermediate_size * int_or(config, "n_shared_experts", 0);
  check_experts(c, true);
  const int64_t first_dense = config.int_or("first_k_dense_replace", 0);
  // Layers below first_dense stay dense: with 4 layers and a value of 1 the entries are false,
  // true, true, true.
  for (int64_t j = 0; j < c.num_hidden_layers; ++j) c.expert_layers.push_back(j >= first_dense);
  c.routing = Routing::grouped_sigmoid;
}

// Must run after the general window handling, because it overwrites sliding_window and
// sliding_layers. It also relies on intermediate_size being read already, since that doubles as
// the expert width.
void read_gpt_oss_experts(const Json& config, DecoderConfig& c) {
  c.sliding_window = int_or(config, "sliding_window", 128);
  // Without layer_types the layers alternate, even indices sliding.
  c.sliding_layers = sliding_layers_of(config, c.num_hidden_layers, 2);
  c.num_experts = required_int(config, "num_local_experts");
  // num_experts_per_tok wins over experts_per_token, and 4 applies when neither key is present.
  c.num_experts_per_tok = int_or(config, "num_experts_per_tok", config.int_or("experts_per_token", 4));
  c.moe_intermediate_size = c.intermediate_size;
  check_experts(c, false);
  c.expert_layers.assign(static_cast<size_t>(std::max(0, c.num_hidden_layers)), true);
  c.routing = Routing::softmax_topk;
  c.router_name = "mlp.router";
  c.router_bias = true;
  c.expert_biases = true;
  c.activation = Activation::swiglu_clamped;
  c.swiglu_limit = static_cast<float>(config.number_or("swiglu_limit", 7.0));
}

// A layer gets experts only if the sparse step selects it and mlp_only_layers does not name it, so
// the list overrides the step.
void read_qwen3_moe_experts(const Json& config, DecoderConfig& c) {
  const std::string& a = c.architecture;
  if (config.int_or("shared_expert_intermediate_size", 0) != 0) {
    fail_config(a, ": shared experts are not supported");
  }
  c.num_experts = required_int_either(config, "num_experts", "num_local_experts");
  c.num_experts_per_tok = required_int(config, "num_experts_per_tok");
  c.moe_intermediate_size = required_int(config, "moe_intermediate_size");
  c.norm_topk_prob = flag(config, "norm_topk_prob");
  check_experts(c, false);
  if (c.moe_intermediate_size < 1) fail_config(a, ": invalid expert configuration");
  const int64_t step = config.int_or("decoder_sparse_step", 1);
  if (step < 1) fail_config(a, ": decoder_sparse_step must be positive");
  // The clamp to 0 keeps a negative layer count from turning into a huge size_t.
  std::vector<bool> dense(static_cast<size_t>(std::max(0, c.num_hidden_layers)), false);
  if (const Json* only = config.find("mlp_only_layers"); is_array(only)) {
    for (const Json& entry : only->as_array()) {
      const int64_t j = entry.as_int();
      // The range is checked on the 64-bit value before it is used as an index; a duplicate entry
      // merely sets the same flag again.
      if (j < 0 || j >= c.num_hidden_layers) fail_config(a, ": mlp_only_layers entry out of range");
      dense[static_cast<size_t>(j)] = true;
    }
  }
  for (int64_t j = 0; j < c.num_hidden_layers; ++j) {
    c.expert_layers.push_back(every_nth(j, step) && !dense[static_cast<size_t>(j)]);
  }
}

// Reads one factor per rotated pair and derives the magnitude correction. The original context
// length comes from the rope block if it is a number there, otherwise from the top level, where it
// is required.
void read_longrope(const Json& config, const Json& rs, DecoderConfig& c) {
  const std::string& a = c.architecture;
  c.rope_scaling.type = RopeType::longrope;
  const Json* own = rs.find("original_max_position_embeddings");
  const double original =
      is_number(own) ? own->as_number() : required_number(config, "original_max_position_embeddings");
  c.rope_scaling.original_max_position_embeddings = original;
  // rotary_dim is positive only under partial rotation, so it must be settled before this call. A
  // head_dim of 96 rotated in full needs 48 factors.
  const int64_t pairs = (c.rotary_dim > 0 ? c.rotary_dim : c.head_dim) / 2;
  // The long factors take over past the original context for the whole
  // sequence; the decoder refuses a context that would reach them.
  for (const char* key : {"short_factor", "long_factor"}) {
    const auto& factors = rs.at(key).as_array();
    // Both lists must have the right length, although only the short factors are stored.
    if (static_cast<int64_t>(factors.size()) != pairs) {
      fail_config(a, std::string(": longrope ") + key + " must have " + std::to_string(pairs) + " entries");
    }
    if (std::string_view(key) == "short_factor") {
      for (const Json& f : factors) c.rope_scaling.pair_factors.push_back(f.as_number());
    }
  }
  // An explicit factor replaces the ratio of context lengths, and an explicit attention_factor
  // replaces the derived magnitude. For 131072 over 4096 the factor is 32, and the magnitude is
  // sqrt(1 + ln 32 / ln 4096) = sqrt(1 + 5/12), about 1.19.
  double factor = config.number_or("max_position_embeddings", original) / original;
  if (const Json* f = rs.find("factor"); is_number(f)) factor = f->as_number();
  double magnitude = factor <= 1.0 ? 1.0 : std::sqrt(1.0 + std::log(factor) / std::log(original));
  if (const Json* af = rs.find("attention_factor"); is_number(af)) magnitude = af->as_number();
  c.rope_magnitude = static_cast<float>(magnitude);
  c.rope_context_limit = static_cast<int32_t>(original);
}

// Dispatches on the rope type and ends in an error for a type it does not know, so a new type
// needs its own branch here. longrope is accepted for phi3 alone, and mrope only if the caller
// allows it.
void read_rope_scaling(const Json& config, const Json& rs, bool allow_mrope, DecoderConfig& c) {
  const std::string& a = c.architecture;
  const std::string type = rope_type_of(rs);
  if (type == "llama3") {
    c.rope_scaling.type = RopeType::llama3;
    c.rope_scaling.factor = required_number(rs, "factor");
    c.rope_scaling.low_freq_factor = rs.number_or("low_freq_factor", 1.0);
    c.rope_scaling.high_freq_factor = rs.number_or("high_freq_factor", 4.0);
    c.rope_scaling.original_max_position_embeddings = rs.number_or("original_max_position_embeddings", 8192);
    // Written as a negated comparison so that a NaN is refused along with equal or reversed
    // bounds.
    if (!(c.rope_scaling.high_freq_factor > c.rope_scaling.low_freq_factor)) {
      fail_config(a, ": llama3 rope_scaling needs high_freq_factor > low_freq_factor");
    }
  } else if (type == "linear") {
    c.rope_scaling.type = RopeType::linear;
    c.rope_scaling.factor = required_number(rs, "factor");
  } else if (type == "yarn") {
    if (c.rotary_dim > 0) fail_config(a, ": yarn with partial rotation is not supported");
    // The yarn magnitude m applies to queries and keys alike, so their dot product grows by m
    // squared: m = 1.1 multiplies the scale by 1.21. attention_scale must therefore hold its base
    // value already.
    const double m = parse_yarn(config, rs, c.rope_scaling);
    c.attention_scale = static_cast<float>(static_cast<double>(c.attention_scale) * m * m);
    // Ministral 3 scales its queries by 1 + beta * log(1 + floor(position / original)):
    // exactly 1 below the original context, which the decoder is then held to.
    if (const Json* beta = rs.find("llama_4_scaling_beta"); is_number(beta) && beta->as_number() != 0) {
      if (a != "ministral3") fail_config(a, ": llama_4_scaling_beta is not supported");
      c.rope_context_limit = static_cast<int32_t>(c.rope_scaling.original_max_position_embeddings);
    }
  } else if (type == "longrope" && a == "phi3") {
    read_longrope(config, rs, c);
  } else if (type == "default" || (type == "mrope" && allow_mrope)) {
    // Nothing to change: plain frequencies, or M-RoPE read by the vision-language reader.
  } else {
    fail_config(a, ": rope_scaling type '" + type + "' is not supported");
  }
}

// SmolLM3 leaves every few layers without rotary positions (NoPE).
void read_no_rope_layers(const Json& config, DecoderConfig& c) {
  const auto layers = static_cast<size_t>(std::max(0, c.num_hidden_layers));
  if (const Json* list = config.find("no_rope_layers"); is_array(list)) {
    // 1 means the layer rotates, 0 that it does not.
    for (const Json& entry : list->as_array()) c.nope_layers.push_back(entry.as_int() == 0);
    // Without this check a short or long list would leave expert_layers-style per-layer lookups
    // out of step with the layer count.
    if (c.nope_layers.size() != layers) fail_config(c.architecture, ": no_rope_layers length mismatch");
  } else {
    const int64_t interval = config.int_or("no_rope_layer_interval", 4);
    for (size_t j = 0; j < layers; ++j) c.nope_layers.push_back(every_nth(static_cast<int64_t>(j), interval));
  }
}

}  // namespace

// An empty name means the architecture comes from the configuration's own model type; a caller
// that passes a name also changes where the rotary settings are read from below.
DecoderConfig llama_family_config(const Json& config, const std::string& name, bool allow_mrope) {
  DecoderConfig c;
  c.architecture = name.empty() ? model_type(config) : name;
  const std::string& a = c.architecture;

  read_required_sizes(config, c);
  c.num_attention_heads = required_int(config, "num_attention_heads");
  c.num_key_value_heads = int_or(config, "num_key_value_heads", c.num_attention_heads);
  c.head_dim = head_dim_or_quotient(config, c);
  c.rms_norm_eps = static_cast<float>(config.number_or("rms_norm_eps", 1e-6));

  if (a == "qwen3" || a == "qwen3_moe") {
    c.qk_norm = true;
  } else if (a == "qwen2") {
    c.attention_bias = true;
  } else if (a == "gpt_oss") {
    c.attention_bias = true;
    c.o_proj_bias = true;
    c.attention_sinks = true;
  } else if (a == "glm4_moe") {
    c.qk_norm = flag(config, "use_qk_norm");
    c.attention_bias = flag(config, "attention_bias");
  } else if (a == "phi3") {
    c.fused_qkv = true;
    c.fused_gate_up = true;
  }

  // For a head_dim of 64 this is 0.125. It has to precede read_rope_scaling, which multiplies it
  // for yarn.
  c.attention_scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  // The vision-language readers name the family and read their own rotary
  // block afterwards; only its older rope_scaling form concerns this reader then.
  const bool vl_text = !name.empty();
  const Json* rs = vl_text ? (is_object(config.find("rope_scaling")) ? config.find("rope_scaling") : nullptr)
                           : rope_block(config);
  c.rope_theta = static_cast<float>(rope_theta_of(config, rs, 10000));

  const std::string activation = config.string_or("hidden_act", "silu");
  if (activation != "silu") fail_config(a, ": unsupported activation " + activation);
  // The other families have their biases fixed by the branches above, so a true attention_bias is
  // refused for them. glm4_moe takes the value from the key, and gpt_oss has biases whatever the
  // key says.
  if (a != "gpt_oss" && a != "glm4_moe" && flag(config, "attention_bias")) {
    fail_config(a, ": attention_bias is not supported");
  }
  if (flag(config, "mlp_bias")) fail_config(a, ": mlp_bias is not supported");

  const double partial = vl_text ? config.number_or("partial_rotary_factor", 1.0) : partial_rotary_of(config, rs);
  if (partial != 1.0) {
    if (a != "glm4_moe" && a != "phi3") fail_config(a, ": partial_rotary_factor is not supported");
    // The product is truncated before the test: 0.5 of 128 gives 64 and passes, while 0.3 of 64
    // gives 19 and is refused, because dimensions rotate in pairs.
    const auto rotary = static_cast<int64_t>(partial * c.head_dim);
    if (rotary < 1 || rotary > c.head_dim || rotary % 2 != 0) {
      fail_config(a, ": partial_rotary_factor must rotate an even number of dimensions");
    }
    c.rotary_dim = static_cast<int32_t>(rotary);
  }

  if (rs) read_rope_scaling(config, *rs, allow_mrope, c);
  if (a == "smollm3") read_no_rope_layers(config, c);

  if (flag(config, "use_sliding_window")) fail_config(a, ": use_sliding_window is not supported");
  // A window counts only for these families and only when it is a number, so a null value leaves
  // every layer with full attention.
  if (const Json* window = config.find("sliding_window"); (a == "mistral" || a == "ministral3" || a == "phi3") && is_number(window)) {
    c.sliding_window = int32_of(*window, "sliding_window");
    c.sliding_layers.assign(static_cast<size_t>(std::max(0, c.num_hidden_layers)), true);
  } else {
    c.sliding_layers.assign(static_cast<size_t>(std::max(0, c.num_hidden_layers)), false);
  }
  c.eos_token_ids = eos_ids(config, config);

  // Runs last so that what a family's expert reader sets, such as the gpt_oss window layers and
  // activation, is not overwritten.
  if (a == "glm4_moe") {
    read_glm4_moe_experts(config, c);
  } else if (a == "gpt_oss") {
    read_gpt_oss_experts(config, c);
  } else if (a == "qwen3_moe") {
    read_qwen3_moe_experts(config, c);
  }
  return c;
}

}  // namespace nerrin
