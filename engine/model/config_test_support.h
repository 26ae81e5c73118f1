/*
 * Supplies tiny configuration texts and takes them through the same entry point as real ones.
 * with_members edits a base as text, config_json parses the result and then drops keys from the
 * parsed object, and read_config hands that to DecoderConfig::from_json, where the choice of
 * family and the shared checks run. The numbers in a text depend on each other, such as heads
 * divisible by key-value heads, or rotary sections that add up to half the head width, so changing
 * one can mean changing another.
 */
#pragma once

// Minimal valid config.json texts per family for the configuration tests, and
// a way to vary them: appended members replace earlier ones (the reader keeps
// the last of a repeated key), listed keys are removed.

#include <initializer_list>
#include <string>

#include "engine/core/json.h"
#include "engine/model/decoder_config.h"

namespace nerrin::testing {

inline const std::string kLlama =
    R"({"model_type":"llama","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2})";
// Leaves vocab_size to gemma3_config's default of 262208, but states head_dim, whose default there
// is 256 and not the quotient 32 / 4 = 8.
inline const std::string kGemma3 =
    R"({"model_type":"gemma3_text","hidden_size":32,"intermediate_size":48,"num_hidden_layers":2,)"
    R"("num_attention_heads":4,"num_key_value_heads":2,"head_dim":8})";
// Five layers reach index 4, the one layer that takes global_head_dim 16 while the others keep 8;
// the schema test overrides exactly that layer.
inline const std::string kGemma4 =
    R"({"model_type":"gemma4_text","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":5,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,)"
    R"("global_head_dim":16})";
inline const std::string kGemma4Unified =
    R"({"model_type":"gemma4_unified_text","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":6,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,)"
    R"("global_head_dim":16})";
// Four experts in two groups of two, with one group kept, leave exactly the two experts that
// num_experts_per_tok asks for. first_k_dense_replace 1 keeps layer 0 dense, so both kinds of
// layer occur.
inline const std::string kDeepseekV3 =
    R"({"model_type":"deepseek_v3","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":3,"num_attention_heads":4,"kv_lora_rank":16,"q_lora_rank":8,)"
    R"("qk_nope_head_dim":8,"qk_rope_head_dim":4,"v_head_dim":8,"n_routed_experts":4,)"
    R"("num_experts_per_tok":2,"moe_intermediate_size":16,"n_shared_experts":1,)"
    R"("routed_scaling_factor":2.5,"norm_topk_prob":true,"topk_method":"noaux_tc",)"
    R"("n_group":2,"topk_group":1,"first_k_dense_replace":1})";
// Takes the other choices from kDeepseekV3: a null q_lora_rank, so queries are not factored
// through a low rank, greedy selection without groups, unnormalised expert weights and two shared
// experts.
inline const std::string kDeepseekV2 =
    R"({"model_type":"deepseek_v2","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":3,"num_attention_heads":4,"kv_lora_rank":16,"q_lora_rank":null,)"
    R"("qk_nope_head_dim":8,"qk_rope_head_dim":4,"v_head_dim":8,"n_routed_experts":4,)"
    R"("num_experts_per_tok":2,"moe_intermediate_size":16,"n_shared_experts":2,)"
    R"("routed_scaling_factor":1.0,"norm_topk_prob":false,"topk_method":"greedy",)"
    R"("first_k_dense_replace":1})";
inline const std::string kGlm4MoeLite =
    R"({"model_type":"glm4_moe_lite","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":3,"num_attention_heads":4,"kv_lora_rank":16,"q_lora_rank":8,)"
    R"("qk_nope_head_dim":8,"qk_rope_head_dim":4,"v_head_dim":8,"n_routed_experts":4,)"
    R"("num_experts_per_tok":2,"moe_intermediate_size":16,"n_shared_experts":1,)"
    R"("routed_scaling_factor":1.8,"norm_topk_prob":true,"topk_method":"noaux_tc",)"
    R"("n_group":1,"topk_group":1})";
// Eight experts in two groups give four per group, enough for the two a token takes once one group
// is kept.
inline const std::string kGlm4Moe =
    R"({"model_type":"glm4_moe","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,)"
    R"("n_routed_experts":8,"num_experts_per_tok":2,"moe_intermediate_size":16,)"
    R"("n_shared_experts":1,"n_group":2,"topk_group":1,"first_k_dense_replace":1})";
inline const std::string kQwen3Moe =
    R"({"model_type":"qwen3_moe","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,)"
    R"("num_experts":4,"num_experts_per_tok":2,"moe_intermediate_size":16})";
// There is no moe_intermediate_size: in gpt_oss, intermediate_size is the width of each expert.
inline const std::string kGptOss =
    R"({"model_type":"gpt_oss","vocab_size":64,"hidden_size":32,"intermediate_size":16,)"
    R"("num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,)"
    R"("num_local_experts":4,"num_experts_per_tok":2})";
inline const std::string kQwen3_5 =
    R"({"model_type":"qwen3_5_text","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,)"
    R"("rope_theta":10000000,"linear_num_key_heads":2,"linear_num_value_heads":4,)"
    R"("linear_key_head_dim":8,"linear_value_head_dim":8})";
// Has no intermediate_size, as the expert layers take their widths from the moe and shared expert
// sizes; read_required_sizes can be told not to ask for it.
inline const std::string kQwen3_5Moe =
    R"({"model_type":"qwen3_5_moe","vocab_size":64,"hidden_size":32,)"
    R"("num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,)"
    R"("rope_theta":10000000,"linear_num_key_heads":2,"linear_num_value_heads":4,)"
    R"("linear_key_head_dim":8,"linear_value_head_dim":8,"num_experts":4,)"
    R"("num_experts_per_tok":2,"moe_intermediate_size":16,"shared_expert_intermediate_size":16})";
inline const std::string kQwen3Next =
    R"({"model_type":"qwen3_next","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,)"
    R"("rope_theta":10000000,"linear_num_key_heads":2,"linear_num_value_heads":4,)"
    R"("linear_key_head_dim":8,"linear_value_head_dim":8,"num_experts":4,"norm_topk_prob":true,)"
    R"("num_experts_per_tok":2,"moe_intermediate_size":16,"shared_expert_intermediate_size":16})";
inline const std::string kCorvidPlume =
    R"({"model_type":"corvid_plume","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2})";
// The sections 3 + 3 + 2 = 8 cover the 16 / 2 = 8 rotary pairs of a head.
inline const std::string kQwen3Vl =
    R"({"model_type":"qwen3_vl_text","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,)"
    R"("rope_scaling":{"rope_type":"default","mrope_section":[3,3,2],"mrope_interleaved":true}})";
// Without head_dim the width is 32 / 2 = 16, and the sections 2 + 3 + 3 fill its 8 pairs. The
// block names its kind under "type", the key rope_type_of tries second.
inline const std::string kQwen2_5Vl =
    R"({"model_type":"qwen2_5_vl","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":2,"num_attention_heads":2,"num_key_value_heads":1,)"
    R"("rope_scaling":{"type":"mrope","mrope_section":[2,3,3]}})";
inline const std::string kGlmOcr =
    R"({"model_type":"glm_ocr_text","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
    R"("num_hidden_layers":2,"num_attention_heads":2,"num_key_value_heads":1,)"
    R"("rope_parameters":{"rope_type":"default","mrope_section":[2,3,3]}})";

// `base` with the members of `extra` (text like `"a":1,"b":2`) appended.
inline std::string with_members(const std::string& base, const std::string& extra) {
  // Without this, an empty extra would leave a comma before the closing brace, which is not valid
  // JSON.
  if (extra.empty()) return base;
  // Cuts the last character, which must be the closing brace, so base may not end in whitespace
  // and needs at least one member: {"a":1} with "b":2 becomes {"a":1,"b":2}.
  return base.substr(0, base.size() - 1) + "," + extra + "}";
}

// The parsed `base` with `extra` appended and the listed top-level keys removed.
inline Json config_json(const std::string& base, const std::string& extra = "",
                        std::initializer_list<std::string> remove = {}) {
  Json json = Json::parse(with_members(base, extra));
  // Removal follows parsing, so a key goes whether it came from base or from extra; nested keys,
  // such as those inside rope_parameters, are out of reach.
  for (const std::string& key : remove) json.object.erase(key);
  return json;
}

inline DecoderConfig read_config(const std::string& base, const std::string& extra = "",
                                 std::initializer_list<std::string> remove = {}) {
  return DecoderConfig::from_json(config_json(base, extra, remove));
}

}  // namespace nerrin::testing
