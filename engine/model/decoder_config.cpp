/*
 * Turns a parsed config.json into a DecoderConfig whose numbers and per-layer tables fit together.
 * from_json picks a family reader by model type, lets it fill the fields, and passes the result
 * through check_shared, which throws on the first broken rule. The per-layer accessors answer from
 * a table when the family filled one and from the model-wide value otherwise. Their table lookups
 * are not bounds-checked, so they count on the length checks having passed; check_shared calls
 * them itself and therefore compares lengths first. The Gemma 3 reader lives here too.
 */
#include "engine/model/decoder_config.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "engine/core/error.h"
#include "engine/model/config_reading.h"
#include "engine/model_api/injection_plan.h"

namespace nerrin {
namespace {

// model_type prefers the name inside text_config, so a multimodal wrapper is matched by its text
// model. Names must match exactly: "gemma3_text" does not match "gemma3", which is why the lists
// hold both.
bool type_in(const Json& config, std::initializer_list<std::string_view> types) {
  const std::string type = model_type(config);
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool is_gemma3(const Json& c) { return type_in(c, {"gemma3", "gemma3_text"}); }
bool is_gemma4(const Json& c) {
  return type_in(c, {"gemma4", "gemma4_text", "gemma4_unified", "gemma4_unified_text"});
}
// glm4_moe belongs here, but glm4_moe_lite is in is_deepseek: its configuration carries the
// low-rank key-value sizes of that family.
bool is_llama_family(const Json& c) {
  return type_in(c, {"llama", "mistral", "qwen2", "qwen3", "qwen3_moe", "gpt_oss", "glm4_moe", "phi3",
                     "smollm3", "ministral3"});
}
bool is_deepseek(const Json& c) {
  return type_in(c, {"deepseek_v2", "deepseek_v3", "kimi_k2", "glm4_moe_lite"});
}
bool is_qwen3_5(const Json& c) {
  return type_in(c, {"qwen3_5", "qwen3_5_text", "qwen3_5_moe", "qwen3_5_moe_text", "qwen3_next"});
}
// Holds inner names only, so a wrapper is matched when its text_config names its own type.
bool is_qwen3_vl(const Json& c) { return type_in(c, {"qwen3_vl_text", "qwen3_vl_moe_text"}); }
bool is_qwen2_5_vl(const Json& c) {
  return type_in(c, {"qwen2_5_vl", "qwen2_5_vl_text", "qwen2_vl", "qwen2_vl_text"});
}
bool is_glm_ocr(const Json& c) { return type_in(c, {"glm_ocr", "glm_ocr_text"}); }
bool is_corvid_plume(const Json& c) { return type_in(c, {"corvid_plume", "corvid_plume_text"}); }

// An empty table means the family has one value for all layers. A filled one is indexed without a
// check, so layer must lie in 0..size-1, which check_shared's length rule ensures for real layer
// numbers.
template <typename T>
T entry_or(const std::vector<T>& values, int32_t layer, T fallback) {
  return values.empty() ? fallback : values[static_cast<size_t>(layer)];
}

// Unlike entry_or this accepts any index: an empty table, a negative layer or one past the end
// reads as false, so a family without the feature leaves its table empty.
bool bit(const std::vector<bool>& values, int32_t layer) {
  return layer >= 0 && static_cast<size_t>(layer) < values.size() && values[layer];
}

// Far beyond any context a model can hold, and small enough that adding a
// prefill chunk to it cannot overflow.
constexpr int32_t kMaxSlidingWindow = int32_t{1} << 30;

// Fails with "<name><rule>" for the first named value that ok refuses.
template <typename T, std::size_t N, typename Ok>
void require_each(const std::string& architecture, const std::pair<const char*, T> (&values)[N], Ok ok,
                  const char* rule) {
  // Table order decides which value is reported when several are bad. A hidden_size of 0 in a
  // llama gives "nerrin: llama: hidden_size must be positive".
  for (const auto& [name, value] : values) {
    if (!ok(value)) fail_config(architecture, std::string(": ") + name + rule);
  }
}

// The ranges of the numbers every family reads: a size below 0 would become a
// huge allocation, and an epsilon, theta or scale that is not a positive
// finite number would turn every logit into NaN.
void check_ranges(const DecoderConfig& c) {
  const std::string& a = c.architecture;
  const std::pair<const char*, int32_t> positive[] = {{"vocab_size", c.vocab_size}, {"hidden_size", c.hidden_size}};
  require_each(a, positive, [](int32_t v) { return v >= 1; }, " must be positive");
  // Zero passes here, so a field a family does not use may stay 0. head_dim and sliding_window
  // meet stricter rules in check_shared, which knows which layers use them.
  const std::pair<const char*, int32_t> counts[] = {
      {"intermediate_size", c.intermediate_size},
      {"num_hidden_layers", c.num_hidden_layers},
      {"head_dim", c.head_dim},
      {"sliding_window", c.sliding_window},
      {"per_layer_input_size", c.per_layer_input_size},
      {"num_experts", c.num_experts},
      {"num_experts_per_tok", c.num_experts_per_tok},
      {"moe_intermediate_size", c.moe_intermediate_size},
      {"shared_expert_intermediate_size", c.shared_expert_intermediate_size},
      {"kv_lora_rank", c.kv_lora_rank},
      {"q_lora_rank", c.q_lora_rank},
      {"qk_nope_head_dim", c.qk_nope_head_dim},
      {"qk_rope_head_dim", c.qk_rope_head_dim},
      {"v_head_dim", c.v_head_dim},
      {"linear_num_key_heads", c.linear_num_key_heads},
      {"linear_num_value_heads", c.linear_num_value_heads},
      {"linear_key_head_dim", c.linear_key_head_dim},
      {"linear_value_head_dim", c.linear_value_head_dim},
      {"linear_conv_kernel_dim", c.linear_conv_kernel_dim},
  };
  require_each(a, counts, [](int32_t v) { return v >= 0; }, " must not be negative");
  for (const std::vector<int32_t>* sizes : {&c.layer_head_dim, &c.layer_intermediate_size}) {
    for (int32_t value : *sizes) {
      if (value < 0) fail_config(a, ": per-layer sizes must not be negative");
    }
  }
  // The limit is 1073741824; adding up to 1073741823 more still fits in an int32_t.
  if (c.sliding_window > kMaxSlidingWindow) {
    fail_config(a, ": sliding_window must not exceed " + std::to_string(kMaxSlidingWindow));
  }
  const std::pair<const char*, double> positive_numbers[] = {
      {"rms_norm_eps", c.rms_norm_eps},
      {"rope_theta", c.rope_theta},
      {"rope_local_base_freq", c.rope_local_base_freq},
      {"latent_norm_eps", c.latent_norm_eps},
      {"rope_scaling factor", c.rope_scaling.factor},
      {"rope_scaling low_freq_factor", c.rope_scaling.low_freq_factor},
      {"rope_scaling high_freq_factor", c.rope_scaling.high_freq_factor},
      {"rope_scaling original_max_position_embeddings", c.rope_scaling.original_max_position_embeddings},
      {"rope_scaling beta_fast", c.rope_scaling.beta_fast},
      {"rope_scaling beta_slow", c.rope_scaling.beta_slow},
  };
  // v > 0 is false for NaN, and isfinite rejects infinity. This runs for every family, even one
  // that ignores a setting, so the defaults in DecoderConfig must be positive as well. An
  // rms_norm_eps of 1e-50 is refused too, as it becomes 0 when narrowed to float.
  require_each(a, positive_numbers, [](double v) { return v > 0 && std::isfinite(v); }, " must be a positive number");
  const std::pair<const char*, double> finite_numbers[] = {
      {"post_norm_eps", c.post_norm_eps},
      {"attention_scale", c.attention_scale},
      {"embed_scale", c.embed_scale},
      {"final_logit_softcapping", c.final_logit_softcapping},
      {"attn_logit_softcapping", c.attn_logit_softcapping},
      {"partial_rotary_factor", c.partial_rotary_factor},
      {"routed_scaling_factor", c.routed_scaling_factor},
      {"yarn_attention_factor", c.yarn_attention_factor},
      {"output_multiplier", c.output_multiplier},
  };
  require_each(a, finite_numbers, [](double v) { return v >= 0 && std::isfinite(v); },
               " must be a finite number that is not negative");
}

// Order matters: ranges first, then table lengths, then the per-layer loop, which indexes those
// tables through the accessors. A new per-layer table read through entry_or has to join the length
// list before the loop may use it.
void check_shared(const DecoderConfig& c) {
  check_ranges(c);
  const std::string& a = c.architecture;
  const auto layers = static_cast<size_t>(std::max(0, c.num_hidden_layers));
  // No empty case here, unlike the tables below: a reader must fill sliding_layers for every
  // layer, even when none slides.
  if (c.sliding_layers.size() != layers) fail_config(a, ": layer_types length mismatch");
  // Every non-empty per-layer vector must cover every layer, or the lookups below would overrun.
  for (size_t size : {c.layer_head_dim.size(), c.layer_kv_heads.size(),
                      c.layer_intermediate_size.size(), c.kv_source_layer.size(),
                      c.k_eq_v_layers.size(), c.expert_layers.size(), c.linear_layers.size()}) {
    if (size != 0 && size != layers) fail_config(a, ": layer_types length mismatch");
  }
  if (layers > 0) {
    // Needed on its own because 0 % kv is 0, so a model with no heads would pass the divisibility
    // test below.
    if (c.num_attention_heads < 1) fail_config(a, ": heads must be a multiple of kv heads");
    for (int32_t i = 0; i < c.num_hidden_layers; ++i) {
      const int32_t kv = c.kv_heads_of(i);
      // kv < 1 is tested first, which keeps the remainder from dividing by zero.
      if (kv < 1 || c.num_attention_heads % kv != 0) {
        fail_config(a, ": heads must be a multiple of kv heads");
      }
      const int32_t hd = c.head_dim_of(i);
      // Rotary embedding turns dimensions in pairs, so an odd width would leave one without a
      // partner.
      if (hd <= 0 || hd % 2 != 0) fail_config(a, ": head_dim must be even");
      const int32_t s = c.kv_source_of(i);
      // The range test on s comes first because the later terms use s as an index. A source must
      // be the layer itself or an earlier one, and must own its keys and values: layer 5 may read
      // from 3 only if 3 reads from itself, not from 1. Window kind, head width and key-value
      // heads must match, since the stored tensors are used as they are.
      if (s < 0 || s > i || c.kv_source_of(s) != s || c.is_sliding(s) != c.is_sliding(i) ||
          c.head_dim_of(s) != hd || c.kv_heads_of(s) != kv) {
        fail_config(a, ": layer " + std::to_string(i) +
                           " shares keys and values with an incompatible layer");
      }
    }
  }
  // A window of 0 is fine as long as no layer slides.
  if (c.sliding_window < 1 &&
      std::find(c.sliding_layers.begin(), c.sliding_layers.end(), true) != c.sliding_layers.end()) {
    fail_config(a, ": sliding layers need a positive sliding_window");
  }
  // A factor above 1 would ask for more rotary pairs than the head has.
  if (c.partial_rotary_factor > 1.0f) fail_config(a, ": partial_rotary_factor must not exceed 1");
  // bit() reads a missing entry as false, so a short table would not overrun but would quietly
  // give the last layers rotary positions.
  if (!c.nope_layers.empty() && c.nope_layers.size() != layers) fail_config(a, ": layer_types length mismatch");
  if (!(c.rope_magnitude > 0 && std::isfinite(c.rope_magnitude))) {
    fail_config(a, ": the rotary attention factor must be a positive number");
  }
  // The factors divide the rotary frequencies, so a zero would give an infinite one. An empty
  // list, as without longrope, passes.
  for (double f : c.rope_scaling.pair_factors) {
    if (!(f > 0 && std::isfinite(f))) fail_config(a, ": longrope factors must be positive numbers");
  }
}

}  // namespace

int32_t DecoderConfig::head_dim_of(int32_t layer) const {
  return entry_or(layer_head_dim, layer, head_dim);
}
int32_t DecoderConfig::kv_heads_of(int32_t layer) const {
  return entry_or(layer_kv_heads, layer, num_key_value_heads);
}
int32_t DecoderConfig::intermediate_size_of(int32_t layer) const {
  return entry_or(layer_intermediate_size, layer, intermediate_size);
}
// The fallback is the layer's own index: without a table, each layer computes its own keys and
// values.
int32_t DecoderConfig::kv_source_of(int32_t layer) const {
  return entry_or(kv_source_layer, layer, layer);
}
bool DecoderConfig::is_sliding(int32_t layer) const { return bit(sliding_layers, layer); }
bool DecoderConfig::is_linear(int32_t layer) const { return bit(linear_layers, layer); }
bool DecoderConfig::is_expert(int32_t layer) const { return bit(expert_layers, layer); }
bool DecoderConfig::is_k_eq_v(int32_t layer) const { return bit(k_eq_v_layers, layer); }
bool DecoderConfig::is_nope(int32_t layer) const { return bit(nope_layers, layer); }

InjectionRules DecoderConfig::injection_rules(int position_offset) const {
  InjectionRules rules;
  // Any mode other than causal counts as bidirectional, so a new ImageAttention value would be
  // included without a change here.
  rules.bidirectional_images = image_attention != ImageAttention::causal;
  rules.positions_follow_grids = !mrope_axes.empty();
  rules.position_offset = position_offset;
  rules.deepstack_layers = deepstack ? num_hidden_layers : 0;
  return rules;
}

// A new family needs a line here and a branch in from_json: the final else there treats whatever
// is left as a llama-family model.
bool is_supported_decoder(const Json& c) {
  return is_gemma3(c) || is_gemma4(c) || is_llama_family(c) || is_deepseek(c) || is_qwen3_5(c) ||
         is_qwen3_vl(c) || is_qwen2_5_vl(c) || is_glm_ocr(c) || is_corvid_plume(c);
}

DecoderConfig DecoderConfig::from_json(const Json& config) {
  if (!is_supported_decoder(config)) {
    fail("nerrin: unsupported architecture '" + model_type(config) +
         "'; this build supports gemma3, gemma4, llama, mistral, qwen2, qwen3, qwen3_moe, "
         "gpt_oss, glm4_moe, glm4_moe_lite, deepseek_v2, deepseek_v3, qwen3_5, qwen3_5_moe, "
         "qwen3_next, qwen3_vl, qwen3_vl_moe, qwen2_5_vl, qwen2_vl, glm_ocr and corvid_plume "
         "text models");
  }
  DecoderConfig c;
  if (is_gemma3(config)) {
    c = gemma3_config(config);
  } else if (is_gemma4(config)) {
    c = gemma4_config(config);
  } else if (is_deepseek(config)) {
    c = deepseek_config(config);
  } else if (is_qwen3_5(config)) {
    c = qwen3_5_config(config);
  } else if (is_qwen3_vl(config)) {
    c = qwen3_vl_config(config);
  } else if (is_qwen2_5_vl(config)) {
    c = qwen2_5_vl_config(config);
  } else if (is_glm_ocr(config)) {
    c = glm_ocr_text_config(config);
  } else if (is_corvid_plume(config)) {
    c = corvid_plume_config(config);
  } else {
    // A wrapper (mistral3) keeps the text model's sizes in text_config.
    c = llama_family_config(text_config_of(config), "", false);
    // Ids at the wrapper's top level replace those the reader took from text_config. A null or
    // missing key leaves the reader's ids alone, and for a plain text configuration this reads the
    // same object again.
    if (const Json* eos = config.find("eos_token_id"); eos && !is_null_or_absent(eos)) {
      c.eos_token_ids = eos_ids(config, config);
    }
  }
  // Runs after all the branches, so the readers need not repeat these rules.
  check_shared(c);
  return c;
}

DecoderConfig gemma3_config(const Json& config) {
  const Json& t = text_config_of(config);
  DecoderConfig c;
  c.architecture = "gemma3";
  c.vocab_size = int_or(t, "vocab_size", 262208);
  c.hidden_size = required_int(t, "hidden_size");
  c.intermediate_size = required_int(t, "intermediate_size");
  c.num_hidden_layers = required_layer_count(t);
  c.num_attention_heads = int_or(t, "num_attention_heads", 8);
  c.num_key_value_heads = int_or(t, "num_key_value_heads", 4);
  c.head_dim = int_or(t, "head_dim", 256);
  c.rms_norm_eps = static_cast<float>(t.number_or("rms_norm_eps", 1e-6));
  c.norm_offset = 1.0f;
  c.sandwich_norms = true;
  c.qk_norm = true;
  c.image_attention = ImageAttention::image_blocks;
  c.local_rope = true;
  // The square root is rounded to the precision of bfloat16 weights: for hidden_size 32 it is
  // 5.65685, and the nearest bfloat16 value is 5.65625.
  c.embed_scale = round_to_bf16(std::sqrt(static_cast<float>(c.hidden_size)));
  c.attention_scale =
      1.0f / std::sqrt(static_cast<float>(t.number_or("query_pre_attn_scalar", 256)));
  const Json* full = rope_block(t, "full_attention");
  c.rope_theta = static_cast<float>(rope_theta_of(t, full, 1000000));
  // The older schema keeps the local base at the top level; transformers 5
  // gives the sliding layers a rotary block of their own.
  const Json* local = is_object(t.find("rope_scaling")) ? nullptr : rope_block(t, "sliding_attention");
  // A flat rope_parameters gives the same block for both layer types. It then describes the full
  // layers only, and the sliding base comes from rope_local_base_freq; otherwise the sliding
  // layers would take over the global theta.
  if (local == full) local = nullptr;
  c.rope_local_base_freq = static_cast<float>(
      local ? local->number_or("rope_theta", 10000) : t.number_or("rope_local_base_freq", 10000));
  if (local && rope_type_of(*local) != "default") {
    fail_config(c.architecture, ": sliding rope_type '" + rope_type_of(*local) + "' is not supported");
  }
  c.sliding_window = int_or(t, "sliding_window", 4096);
  // Without a block the scaling keeps its default. With "linear" the factor is required, so a
  // missing one fails instead of leaving positions unscaled.
  if (full) {
    const std::string type = rope_type_of(*full);
    if (type == "linear") {
      c.rope_scaling.type = RopeType::linear;
      c.rope_scaling.factor = required_number(*full, "factor");
    } else if (type != "default") {
      fail_config(c.architecture, ": rope_scaling type '" + type + "' is not supported");
    }
  }
  const std::string activation = t.string_or("hidden_activation", "gelu_pytorch_tanh");
  if (activation != "gelu_pytorch_tanh") {
    fail_config(c.architecture, ": unsupported activation " + activation);
  }
  c.activation = Activation::gelu_tanh;
  // A layer_types array wins over the pattern. With the default of 6, layers 0 to 4 slide and
  // layer 5 is full. An array of the wrong length is caught later, in check_shared.
  c.sliding_layers = sliding_layers_of(t, c.num_hidden_layers, t.int_or("sliding_window_pattern", 6));
  if (const Json* v = t.find("final_logit_softcapping"); is_number(v)) {
    c.final_logit_softcapping = static_cast<float>(v->as_number());
  }
  if (const Json* v = t.find("attn_logit_softcapping"); is_number(v)) {
    c.attn_logit_softcapping = static_cast<float>(v->as_number());
  }
  // The outer configuration is asked first and the text model's is the fallback; for a plain text
  // configuration both are the same object.
  c.eos_token_ids = eos_ids(config, t);
  return c;
}

}  // namespace nerrin
