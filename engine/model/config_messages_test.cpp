// Every refusal of the configuration readers, as the exact message a user sees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/model/config_test_support.h"

namespace nerrin {
namespace {

using testing::config_json;

// One edited config and the text it must lead to. The base is a whole JSON object; config_json
// receives it together with extra, remove then takes keys away, and message is compared in full,
// prefix included. The tests fill the struct by position, so moving a field means reordering the
// rows of every test.
struct MessageCase {
  const char* label;
  // A reference, so the case doesn't own its base: the string must outlive it. The rows use the
  // shared testing constants or locals of the running test, which both do. The reference also
  // makes the struct non-assignable, which is enough for a vector that is built once and then
  // read.
  const std::string& base;
  // JSON members without the surrounding braces, such as "head_dim":7. Empty leaves the base as it
  // is. A row that needs a nested object writes that object out in full.
  std::string extra;
  // Top-level keys to drop; a key inside a nested block can't be named here.
  std::vector<std::string> remove;
  // The exact expected text, or "(accepted)" for a config that must load.
  std::string message;
};

// Turns one case into a string, so that refusals and successes can be compared in the same way.
std::string message_of(const MessageCase& c) {
  Json json = config_json(c.base, c.extra);
  // Removal comes after the extra members are handed over, so one row can swap blocks: the
  // "qwen3_vl rope type" row supplies rope_parameters and drops rope_scaling, which
  // vl_rope_parameters would otherwise pick first.
  for (const std::string& key : c.remove) json.object.erase(key);
  // Just nerrin's own Error is turned into text. Another exception type leaves this function and
  // fails the test, so a standard library exception can't pass for a proper refusal.
  try {
    // The parsed config is dropped; what counts here is whether reading it throws, and with which
    // words.
    DecoderConfig::from_json(json);
  } catch (const Error& e) {
    return e.what();
  }
  // Differs from the expected refusals, which all begin with "nerrin: ". A check that stops firing
  // therefore shows up as a mismatch against this text, and a row can also state that a limit
  // value is allowed.
  return "(accepted)";
}

void expect_messages(const std::vector<MessageCase>& cases) {
  // EXPECT_EQ carries on after a mismatch, so one run reports each changed message. All rows fail
  // on this same source line, which is why the label is added to tell them apart.
  for (const MessageCase& c : cases) EXPECT_EQ(message_of(c), c.message) << c.label;
}

// Covers how an architecture is chosen and the checks that several readers share. The
// unsupported-architecture text lists the supported names in order, so adding or reordering an
// architecture means updating both copies of the list below.
TEST(DecoderConfigMessagesTest, DispatchAndSharedChecks) {
  // No text_config here, so model_type() returns the top-level "qwen3_vl". The expected text
  // refuses that name although the list contains it: for this type, the name alone at the top
  // level is not enough to be read as a text model.
  const std::string vl_without_text =
      R"({"model_type":"qwen3_vl","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
      R"("num_hidden_layers":2,"num_attention_heads":4})";
  // The outer type is "llava" and the inner one "llama"; model_type() prefers the inner one, so
  // the config goes to the llama reader instead of being refused as an unknown architecture. The
  // sizes stand at the top level, without vocab_size, the key read_required_sizes asks for first.
  const std::string llama_in_text =
      R"({"model_type":"llava","text_config":{"model_type":"llama"},"hidden_size":32,)"
      R"("intermediate_size":48,"num_hidden_layers":2,"num_attention_heads":4})";
  // The prefix shows which level refused: "json:" for a missing key, a wrong kind or a number that
  // doesn't fit, the architecture's name for a rule of the model. The string "32" for hidden_size
  // is an error because required_int has no fallback, whereas int_or would treat a non-number as
  // absent. Zero kv heads shares its message with three, so a zero divisor is refused as well. A
  // head_dim of 7 fails since rotary embedding turns dimensions in pairs.
  expect_messages({
      {"top-level qwen3_vl", vl_without_text, "", {},
       "nerrin: unsupported architecture 'qwen3_vl'; this build supports gemma3, gemma4, llama, "
       "mistral, qwen2, qwen3, qwen3_moe, gpt_oss, glm4_moe, glm4_moe_lite, deepseek_v2, "
       "deepseek_v3, qwen3_5, qwen3_5_moe, qwen3_next, qwen3_vl, qwen3_vl_moe, qwen2_5_vl, "
       "qwen2_vl, glm_ocr and corvid_plume text models"},
      {"no model type", testing::kLlama, "", {"model_type"},
       "nerrin: unsupported architecture ''; this build supports gemma3, gemma4, llama, mistral, "
       "qwen2, qwen3, qwen3_moe, gpt_oss, glm4_moe, glm4_moe_lite, deepseek_v2, deepseek_v3, "
       "qwen3_5, qwen3_5_moe, qwen3_next, qwen3_vl, qwen3_vl_moe, qwen2_5_vl, qwen2_vl, glm_ocr "
       "and corvid_plume text models"},
      {"llama type in text_config reads the top level", llama_in_text, "", {},
       "nerrin: json: missing key 'vocab_size'"},
      {"required key of wrong kind", testing::kLlama, R"("hidden_size":"32")", {},
       "nerrin: json: expected number"},
      {"fractional integer", testing::kLlama, R"("hidden_size":32.5)", {},
       "nerrin: json: expected integer"},
      {"length mismatch", testing::kGemma3, R"("layer_types":["sliding_attention"])", {},
       "nerrin: gemma3: layer_types length mismatch"},
      {"kv heads do not divide", testing::kLlama, R"("num_key_value_heads":3)", {},
       "nerrin: llama: heads must be a multiple of kv heads"},
      {"no kv heads", testing::kLlama, R"("num_key_value_heads":0)", {},
       "nerrin: llama: heads must be a multiple of kv heads"},
      {"odd head width", testing::kLlama, R"("head_dim":7)", {},
       "nerrin: llama: head_dim must be even"},
      {"sliding without window", testing::kLlama, R"("model_type":"mistral","sliding_window":0)", {},
       "nerrin: mistral: sliding layers need a positive sliding_window"},
      {"partial rotary factor above 1", testing::kGemma4,
       R"("rope_parameters":{"full_attention":{"rope_type":"proportional","partial_rotary_factor":1.5}})",
       {}, "nerrin: gemma4: partial_rotary_factor must not exceed 1"},
  });
}

// Numbers are checked where they are read: a wrapped 64-bit size, a negative
// size, or an epsilon or theta that would make every logit NaN is refused.
TEST(DecoderConfigMessagesTest, NumberRanges) {
  // Several values are picked for what a plain cast to 32 bits would make of them: 4294967360 is
  // 2^32 + 64 and would become 64, -4294967264 would become 32, 4294967304 would become 8, and
  // 4294967296 would become 0. int32_of refuses them before its cast. Values that fit, such as -32
  // or 2147483647, get past it and meet the architecture's own limits, hence the other prefix.
  // 4097 is one above the layer limit, and the last row shows that a window of exactly 1073741824
  // is still allowed.
  expect_messages({
      {"vocab_size past 32 bits", testing::kLlama, R"("vocab_size":4294967360)", {},
       "nerrin: json: key 'vocab_size' is out of range"},
      {"hidden_size past 32 bits", testing::kLlama, R"("hidden_size":-4294967264)", {},
       "nerrin: json: key 'hidden_size' is out of range"},
      {"eos id past 32 bits", testing::kLlama, R"("eos_token_id":[1,2147483648])", {},
       "nerrin: json: key 'eos_token_id' is out of range"},
      {"q_lora_rank past 32 bits", testing::kDeepseekV3, R"("q_lora_rank":4294967304)", {},
       "nerrin: json: key 'q_lora_rank' is out of range"},
      {"mistral window past 32 bits", testing::kLlama, R"("model_type":"mistral","sliding_window":4294967296)", {},
       "nerrin: json: key 'sliding_window' is out of range"},
      // A few bytes claiming millions of layers would size every per-layer table (the config fuzzer's timeout).
      {"layers past the most", testing::kGemma4, R"("num_hidden_layers":2222222)", {},
       "nerrin: json: key 'num_hidden_layers' is out of range (at most 4096)"},
      {"layers past the most (hybrid)", testing::kCorvidPlume, R"("num_hidden_layers":4097)", {},
       "nerrin: json: key 'num_hidden_layers' is out of range (at most 4096)"},
      {"layers past the most (gemma3)", testing::kGemma3, R"("num_hidden_layers":4097)", {},
       "nerrin: json: key 'num_hidden_layers' is out of range (at most 4096)"},
      {"zero vocabulary", testing::kLlama, R"("vocab_size":0)", {}, "nerrin: llama: vocab_size must be positive"},
      {"negative hidden size", testing::kLlama, R"("hidden_size":-32)", {},
       "nerrin: llama: hidden_size must be positive"},
      {"negative intermediate size", testing::kLlama, R"("intermediate_size":-48)", {},
       "nerrin: llama: intermediate_size must not be negative"},
      {"negative layers", testing::kLlama, R"("num_hidden_layers":-2)", {},
       "nerrin: llama: num_hidden_layers must not be negative"},
      {"negative epsilon", testing::kLlama, R"("rms_norm_eps":-1e-6)", {},
       "nerrin: llama: rms_norm_eps must be a positive number"},
      {"zero epsilon", testing::kGemma3, R"("rms_norm_eps":0)", {},
       "nerrin: gemma3: rms_norm_eps must be a positive number"},
      {"negative rope theta", testing::kLlama, R"("rope_theta":-10000)", {},
       "nerrin: llama: rope_theta must be a positive number"},
      {"rope theta past float", testing::kLlama, R"("rope_theta":1e300)", {},
       "nerrin: llama: rope_theta must be a positive number"},
      {"negative local base", testing::kGemma3, R"("rope_local_base_freq":-1)", {},
       "nerrin: gemma3: rope_local_base_freq must be a positive number"},
      {"zero linear factor", testing::kLlama, R"("rope_scaling":{"rope_type":"linear","factor":0})", {},
       "nerrin: llama: rope_scaling factor must be a positive number"},
      {"huge sliding window", testing::kLlama, R"("model_type":"mistral","sliding_window":2147483647)", {},
       "nerrin: mistral: sliding_window must not exceed 1073741824"},
      {"negative softcap", testing::kGemma3, R"("final_logit_softcapping":-30)", {},
       "nerrin: gemma3: final_logit_softcapping must be a finite number that is not negative"},
      {"largest window", testing::kLlama, R"("model_type":"mistral","sliding_window":1073741824)", {}, "(accepted)"},
  });
}

// Both spellings of the scaling type have to be understood: the first row uses "rope_type", the
// second "type", the two keys rope_type_of tries in that order.
TEST(DecoderConfigMessagesTest, Gemma3) {
  // Linear scaling is a known type for gemma3, so leaving out its factor is reported as a missing
  // key, while yarn is refused by type. The removed hidden_size must be reported too, not replaced
  // by a default.
  expect_messages({
      {"yarn", testing::kGemma3, R"("rope_scaling":{"rope_type":"yarn"})", {},
       "nerrin: gemma3: rope_scaling type 'yarn' is not supported"},
      {"linear without factor", testing::kGemma3, R"("rope_scaling":{"type":"linear"})", {},
       "nerrin: json: missing key 'factor'"},
      {"activation", testing::kGemma3, R"("hidden_activation":"relu")", {},
       "nerrin: gemma3: unsupported activation relu"},
      {"missing hidden size", testing::kGemma3, "", {"hidden_size"},
       "nerrin: json: missing key 'hidden_size'"},
  });
}

// Covers the dense and expert models that share the llama-style keys. Some rows reuse kLlama and
// override model_type, as with "qwen2"; the message must then carry the new name, which shows that
// the prefix follows the config and is not fixed in the shared checks.
TEST(DecoderConfigMessagesTest, LlamaFamily) {
  // Unknown options are refused, not ignored, since running without them would give wrong logits.
  // Equal llama3 factors fail because that scaling blends between the two and divides by their
  // difference, here 4 - 4 = 0. The yarn row gives a factor but no original length, which
  // parse_yarn requires before it looks at the factor. By its label, the 0.125 row rotates a
  // single dimension, and a rotation needs pairs; 1.5 would rotate more dimensions than the head
  // has and gets the same message. Type "mrope" is refused for a plain text model.
  expect_messages({
      {"activation", testing::kLlama, R"("hidden_act":"gelu")", {},
       "nerrin: llama: unsupported activation gelu"},
      {"attention bias", testing::kLlama, R"("attention_bias":true)", {},
       "nerrin: llama: attention_bias is not supported"},
      {"mlp bias", testing::kLlama, R"("mlp_bias":true)", {}, "nerrin: llama: mlp_bias is not supported"},
      {"partial rotation", testing::kLlama, R"("partial_rotary_factor":0.5)", {},
       "nerrin: llama: partial_rotary_factor is not supported"},
      {"glm4_moe partial rotation of one dimension", testing::kGlm4Moe, R"("partial_rotary_factor":0.125)",
       {}, "nerrin: glm4_moe: partial_rotary_factor must rotate an even number of dimensions"},
      {"glm4_moe partial rotation above the head", testing::kGlm4Moe, R"("partial_rotary_factor":1.5)",
       {}, "nerrin: glm4_moe: partial_rotary_factor must rotate an even number of dimensions"},
      {"llama3 equal factors", testing::kLlama,
       R"("rope_scaling":{"rope_type":"llama3","factor":8,"low_freq_factor":4,"high_freq_factor":4})",
       {}, "nerrin: llama: llama3 rope_scaling needs high_freq_factor > low_freq_factor"},
      {"llama3 without factor", testing::kLlama, R"("rope_scaling":{"rope_type":"llama3"})", {},
       "nerrin: json: missing key 'factor'"},
      {"yarn without original length", testing::kLlama, R"("rope_scaling":{"type":"yarn","factor":4})",
       {}, "nerrin: json: missing key 'original_max_position_embeddings'"},
      {"unknown scaling", testing::kLlama, R"("rope_scaling":{"type":"dynamic"})", {},
       "nerrin: llama: rope_scaling type 'dynamic' is not supported"},
      {"mrope read directly", testing::kLlama,
       R"("model_type":"qwen2","rope_scaling":{"type":"mrope"})", {},
       "nerrin: qwen2: rope_scaling type 'mrope' is not supported"},
      {"sliding window switch", testing::kLlama, R"("model_type":"qwen2","use_sliding_window":true)",
       {}, "nerrin: qwen2: use_sliding_window is not supported"},
      {"glm4_moe softmax", testing::kGlm4Moe, R"("scoring_func":"softmax")", {},
       "nerrin: glm4_moe: only sigmoid routing is supported"},
      {"glm4_moe greedy", testing::kGlm4Moe, R"("topk_method":"greedy")", {},
       "nerrin: glm4_moe: only noaux_tc routing is supported"},
      {"glm4_moe groups", testing::kGlm4Moe, R"("n_group":3)", {},
       "nerrin: glm4_moe: invalid expert configuration"},
      {"glm4_moe group budget", testing::kGlm4Moe, R"("n_group":8,"topk_group":1)", {},
       "nerrin: glm4_moe: invalid expert configuration"},
      {"gpt_oss too many per token", testing::kGptOss, R"("num_experts_per_tok":5)", {},
       "nerrin: gpt_oss: invalid expert configuration"},
      {"gpt_oss without experts", testing::kGptOss, "", {"num_local_experts"},
       "nerrin: json: missing key 'num_local_experts'"},
      {"qwen3_moe shared experts", testing::kQwen3Moe, R"("shared_expert_intermediate_size":8)", {},
       "nerrin: qwen3_moe: shared experts are not supported"},
      {"qwen3_moe expert width", testing::kQwen3Moe, R"("moe_intermediate_size":0)", {},
       "nerrin: qwen3_moe: invalid expert configuration"},
      {"qwen3_moe sparse step", testing::kQwen3Moe, R"("decoder_sparse_step":0)", {},
       "nerrin: qwen3_moe: decoder_sparse_step must be positive"},
      {"qwen3_moe dense list", testing::kQwen3Moe, R"("mlp_only_layers":[4])", {},
       "nerrin: qwen3_moe: mlp_only_layers entry out of range"},
  });
}

// Two names are in play. With kGemma4Unified, the rules on the last layer and on per-layer inputs
// report "gemma4_unified", but a bad rope type reports "gemma4". The rows fix that difference, so
// a change to how the name is passed along will show up here.
TEST(DecoderConfigMessagesTest, Gemma4) {
  // The shared-layer row has five layers, four sliding and then one full, with
  // num_kv_shared_layers 1. The last layer must reuse the keys and values of an earlier full
  // layer, and none of the four before it is one. Sharing 5 is out of range for the same base, as
  // no layer would be left to compute its own. With five experts chosen out of four the sizes are
  // invalid. Without moe_intermediate_size the missing key is named expert_intermediate_size, the
  // way required_int_either reports its main key when the alias is absent too.
  expect_messages({
      {"attention bias", testing::kGemma4, R"("attention_bias":true)", {},
       "nerrin: gemma4: attention_bias is not supported"},
      {"bidirectional all", testing::kGemma4, R"("use_bidirectional_attention":"all")", {},
       "nerrin: gemma4: use_bidirectional_attention 'all' is not supported"},
      {"bidirectional number", testing::kGemma4, R"("use_bidirectional_attention":1)", {},
       "nerrin: gemma4: bidirectional attention is not supported"},
      {"activation", testing::kGemma4, R"("hidden_activation":"silu")", {},
       "nerrin: gemma4: unsupported activation silu"},
      {"layer count", testing::kGemma4,
       R"("layer_types":["sliding_attention","sliding_attention","full_attention"])", {},
       "nerrin: gemma4: layer_types length mismatch"},
      {"unified last layer", testing::kGemma4Unified,
       R"("layer_types":["sliding_attention","full_attention","sliding_attention",)"
       R"("full_attention","full_attention","sliding_attention"])",
       {}, "nerrin: gemma4_unified: the last layer must be full_attention"},
      {"sliding rope type", testing::kGemma4,
       R"("rope_parameters":{"sliding_attention":{"rope_type":"linear"}})", {},
       "nerrin: gemma4: sliding rope_type 'linear' is not supported"},
      {"sliding partial rotation", testing::kGemma4,
       R"("rope_parameters":{"sliding_attention":{"partial_rotary_factor":0.5}})", {},
       "nerrin: gemma4: partial rotation on sliding layers"},
      {"full rope type", testing::kGemma4, R"("rope_parameters":{"full_attention":{"rope_type":"yarn"}})",
       {}, "nerrin: gemma4: full rope_type 'yarn' is not supported"},
      {"default with partial rotation", testing::kGemma4,
       R"("rope_parameters":{"full_attention":{"rope_type":"default","partial_rotary_factor":0.25}})",
       {}, "nerrin: gemma4: default RoPE with partial rotation"},
      {"unified reports rope under gemma4", testing::kGemma4Unified,
       R"("rope_parameters":{"full_attention":{"rope_type":"yarn"}})", {},
       "nerrin: gemma4: full rope_type 'yarn' is not supported"},
      {"shared layers out of range", testing::kGemma4, R"("num_kv_shared_layers":5)", {},
       "nerrin: gemma4: num_kv_shared_layers out of range"},
      {"negative shared layers", testing::kGemma4, R"("num_kv_shared_layers":-1)", {},
       "nerrin: gemma4: num_kv_shared_layers out of range"},
      {"shared layer without an earlier one of its kind", testing::kGemma4,
       R"("layer_types":["sliding_attention","sliding_attention","sliding_attention",)"
       R"("sliding_attention","full_attention"],"num_kv_shared_layers":1)",
       {}, "nerrin: gemma4: a shared layer has no earlier layer of its kind"},
      {"expert sizes", testing::kGemma4,
       R"("enable_moe_block":true,"num_experts":4,"top_k_experts":5,"moe_intermediate_size":8)", {},
       "nerrin: gemma4: invalid mixture-of-experts sizes"},
      {"expert width from the other key", testing::kGemma4,
       R"("enable_moe_block":true,"num_experts":4,"top_k_experts":2)", {},
       "nerrin: json: missing key 'expert_intermediate_size'"},
      {"unified per-layer inputs", testing::kGemma4Unified, R"("hidden_size_per_layer_input":8)", {},
       "nerrin: gemma4_unified: per-layer inputs and experts are not part of this model"},
  });
}

// The two generations want opposite routing settings: v3 takes sigmoid scoring and refuses greedy
// selection, v2 takes softmax and refuses noaux_tc. A value that is right for one is therefore the
// failing row of the other. A config typed kimi_k2 is read as deepseek_v3 and reports that name.
TEST(DecoderConfigMessagesTest, DeepSeek) {
  // Latent attention sizes share one message, whether the rotary width is odd (3) or a rank or
  // head width is zero. For v2, group_limited_greedy is a known method, but it makes n_group a
  // required key, so the error is a missing key and not an unsupported method. The string "yes"
  // for norm_topk_prob is a wrong kind and must not count as absent. For glm4_moe_lite, the list
  // of layer kinds must match the layer count and hold "dense" or "sparse"; without a list,
  // first_k_dense_replace has to be 1.
  expect_messages({
      {"odd rope width", testing::kDeepseekV3, R"("qk_rope_head_dim":3)", {},
       "nerrin: deepseek_v3: invalid latent attention sizes"},
      {"no kv rank", testing::kDeepseekV3, R"("kv_lora_rank":0)", {},
       "nerrin: deepseek_v3: invalid latent attention sizes"},
      {"kimi reports deepseek_v3", testing::kDeepseekV3, R"("model_type":"kimi_k2","v_head_dim":0)", {},
       "nerrin: deepseek_v3: invalid latent attention sizes"},
      {"activation", testing::kDeepseekV3, R"("hidden_act":"gelu")", {},
       "nerrin: deepseek_v3: unsupported activation gelu"},
      {"attention bias", testing::kDeepseekV3, R"("attention_bias":true)", {},
       "nerrin: deepseek_v3: attention_bias is not supported"},
      {"mlp bias", testing::kDeepseekV3, R"("mlp_bias":true)", {},
       "nerrin: deepseek_v3: mlp_bias is not supported"},
      {"partial rotation", testing::kDeepseekV3, R"("partial_rotary_factor":0.5)", {},
       "nerrin: deepseek_v3: partial_rotary_factor is not supported"},
      {"llama3 scaling", testing::kDeepseekV3, R"("rope_scaling":{"type":"llama3","factor":2})", {},
       "nerrin: deepseek_v3: rope_scaling type 'llama3' is not supported"},
      {"expert frequency", testing::kDeepseekV3, R"("moe_layer_freq":2)", {},
       "nerrin: deepseek_v3: moe_layer_freq other than 1 is not supported"},
      {"v3 softmax", testing::kDeepseekV3, R"("scoring_func":"softmax")", {},
       "nerrin: deepseek_v3: only sigmoid routing is supported"},
      {"v2 sigmoid", testing::kDeepseekV2, R"("scoring_func":"sigmoid")", {},
       "nerrin: deepseek_v2: only softmax routing is supported"},
      {"v3 greedy", testing::kDeepseekV3, R"("topk_method":"greedy")", {},
       "nerrin: deepseek_v3: topk_method 'greedy' is not supported"},
      {"v2 noaux_tc", testing::kDeepseekV2, R"("topk_method":"noaux_tc")", {},
       "nerrin: deepseek_v2: topk_method 'noaux_tc' is not supported"},
      {"v2 normalised top-k", testing::kDeepseekV2, R"("norm_topk_prob":true)", {},
       "nerrin: deepseek_v2: norm_topk_prob is not supported"},
      {"normalisation of wrong kind", testing::kDeepseekV3, R"("norm_topk_prob":"yes")", {},
       "nerrin: json: expected bool"},
      {"groups required", testing::kDeepseekV2, R"("topk_method":"group_limited_greedy")", {},
       "nerrin: json: missing key 'n_group'"},
      {"groups do not divide", testing::kDeepseekV3, R"("n_group":3)", {},
       "nerrin: deepseek_v3: invalid expert configuration"},
      {"first dense layers required", testing::kDeepseekV3, "", {"first_k_dense_replace"},
       "nerrin: json: missing key 'first_k_dense_replace'"},
      {"lite layer kind", testing::kGlm4MoeLite, R"("mlp_layer_types":["dense","moe","sparse"])", {},
       "nerrin: glm4_moe_lite: mlp_layer_types entries must be dense or sparse"},
      {"lite layer count", testing::kGlm4MoeLite, R"("mlp_layer_types":["dense","sparse"])", {},
       "nerrin: glm4_moe_lite: mlp_layer_types length mismatch"},
      {"lite first dense", testing::kGlm4MoeLite, R"("first_k_dense_replace":2)", {},
       "nerrin: glm4_moe_lite: first_k_dense_replace other than 1 needs mlp_layer_types"},
  });
}

// The three families read here differ in what they allow. mlp_only_layers is refused outright for
// qwen3_5_moe but range-checked for qwen3_next, num_experts is refused for the dense qwen3_5, and
// a missing norm_topk_prob is an error for qwen3_next. Rows on one base therefore say nothing
// about the others.
TEST(DecoderConfigMessagesTest, Qwen3_5) {
  // Full attention closes each interval, so a list that starts with full_attention breaks the
  // rhythm: counted as in every_nth, index 0 is hit just with a period of 1. An interval of 1
  // would make every layer full attention and leave no linear layer, which is refused as well, and
  // 0 has a message of its own. A missing intermediate_size is reported by the model and not as a
  // missing JSON key, because the key is needed for dense layers alone. M-RoPE must be interleaved
  // and its section must have three entries, none negative.
  expect_messages({
      {"output gate off", testing::kQwen3_5, R"("attn_output_gate":false)", {},
       "nerrin: qwen3_5: attn_output_gate false is not supported"},
      {"activation", testing::kQwen3_5, R"("hidden_act":"gelu")", {},
       "nerrin: qwen3_5: unsupported activation gelu"},
      {"gate type", testing::kQwen3_5, R"("output_gate_type":"sigmoid")", {},
       "nerrin: qwen3_5: output_gate_type 'sigmoid' is not supported"},
      {"attention bias", testing::kQwen3_5, R"("attention_bias":true)", {},
       "nerrin: qwen3_5: attention_bias is not supported"},
      {"sliding window", testing::kQwen3_5, R"("use_sliding_window":true)", {},
       "nerrin: qwen3_5: use_sliding_window is not supported"},
      {"mrope rotary block", testing::kQwen3_5,
       R"("rope_parameters":{"rope_type":"mrope","rope_theta":10000})", {},
       "nerrin: qwen3_5: rope type 'mrope' is not supported"},
      {"scaled rope", testing::kQwen3_5, R"("rope_scaling":{"type":"linear","factor":2})", {},
       "nerrin: qwen3_5: rope_scaling type 'linear' is not supported"},
      {"theta required", testing::kQwen3_5, R"("rope_parameters":{"rope_type":"default"})", {},
       "nerrin: json: missing key 'rope_theta'"},
      {"odd rotation", testing::kQwen3_5, R"("partial_rotary_factor":0.0625)", {},
       "nerrin: qwen3_5: partial_rotary_factor must rotate an even number of dimensions"},
      {"rotation above the head", testing::kQwen3_5, R"("partial_rotary_factor":2)", {},
       "nerrin: qwen3_5: partial_rotary_factor must rotate an even number of dimensions"},
      {"chunked axes", testing::kQwen3_5, R"("mrope_interleaved":false)", {},
       "nerrin: qwen3_5: only interleaved M-RoPE is supported"},
      {"section of four", testing::kQwen3_5, R"("mrope_section":[1,1,1,1])", {},
       "nerrin: qwen3_5: mrope_section must have 3 entries"},
      {"negative section", testing::kQwen3_5, R"("mrope_section":[1,-1,1])", {},
       "nerrin: qwen3_5: mrope_section entries must not be negative"},
      {"interval zero", testing::kQwen3_5, R"("full_attention_interval":0)", {},
       "nerrin: qwen3_5: full_attention_interval must be positive"},
      {"no linear layers", testing::kQwen3_5, R"("full_attention_interval":1)", {},
       "nerrin: qwen3_5: expected Gated DeltaNet layers"},
      {"layer count", testing::kQwen3_5, R"("layer_types":["linear_attention"])", {},
       "nerrin: qwen3_5: layer_types length mismatch"},
      {"layer kind", testing::kQwen3_5,
       R"("layer_types":["linear_attention","linear_attention","linear_attention","sliding_attention"])",
       {}, "nerrin: qwen3_5: layer_types entries must be linear_attention or full_attention"},
      {"layer rhythm", testing::kQwen3_5,
       R"("layer_types":["full_attention","linear_attention","linear_attention","linear_attention"])",
       {}, "nerrin: qwen3_5: layer_types must place full attention every full_attention_interval layers"},
      {"value heads", testing::kQwen3_5, R"("linear_num_value_heads":3)", {},
       "nerrin: qwen3_5: linear_num_value_heads must be a multiple of linear_num_key_heads"},
      {"kernel", testing::kQwen3_5, R"("linear_conv_kernel_dim":1)", {},
       "nerrin: qwen3_5: linear_conv_kernel_dim must be at least 2"},
      {"experts on dense family", testing::kQwen3_5, R"("num_experts":64)", {},
       "nerrin: qwen3_5: num_experts needs qwen3_5_moe"},
      {"dense list on qwen3_5_moe", testing::kQwen3_5Moe, R"("mlp_only_layers":[1])", {},
       "nerrin: qwen3_5_moe: mlp_only_layers is not supported"},
      {"dense list out of range", testing::kQwen3Next, R"("mlp_only_layers":[4])", {},
       "nerrin: qwen3_next: mlp_only_layers entry out of range"},
      {"sparse step on qwen3_5_moe", testing::kQwen3_5Moe, R"("decoder_sparse_step":2)", {},
       "nerrin: qwen3_5_moe: decoder_sparse_step other than 1 is not supported"},
      {"sparse step zero on qwen3_next", testing::kQwen3Next, R"("decoder_sparse_step":0)", {},
       "nerrin: qwen3_next: decoder_sparse_step other than 1 is not supported"},
      {"unnormalised top-k", testing::kQwen3_5Moe, R"("norm_topk_prob":false)", {},
       "nerrin: qwen3_5_moe: norm_topk_prob false is not supported"},
      {"qwen3_next needs normalisation flag", testing::kQwen3Next, "", {"norm_topk_prob"},
       "nerrin: json: missing key 'norm_topk_prob'"},
      {"no shared expert", testing::kQwen3_5Moe, R"("shared_expert_intermediate_size":0)", {},
       "nerrin: qwen3_5_moe: invalid expert configuration"},
      {"dense width", testing::kQwen3_5, "", {"intermediate_size"},
       "nerrin: qwen3_5: dense layers need intermediate_size"},
  });
}

// This model states its rotary base per layer in layer_rope_theta, where 0 means that the layer
// has no rotary embedding. The rows on thetas make sense only next to the layer kinds of the base:
// sliding layers first, a full-attention layer last.
TEST(DecoderConfigMessagesTest, CorvidPlume) {
  // In [10000,0,10000,0] the second layer is sliding and has no rotation; in [10000,20000,10000,0]
  // two sliding layers disagree; in four times 10000 the full-attention layer at the end would
  // rotate. Each has its own message. A single number in place of the list gets the same text as a
  // list that is too short, but a string inside the list is a JSON error. Any rope_scaling is
  // refused, even the bare string "linear", which rope_block would skip because it is not an
  // object.
  expect_messages({
      {"attention bias", testing::kCorvidPlume, R"("attention_bias":true)", {},
       "nerrin: corvid_plume: attention_bias is not supported"},
      {"activation", testing::kCorvidPlume, R"("hidden_activation":"gelu")", {},
       "nerrin: corvid_plume: unsupported activation gelu"},
      {"rope type", testing::kCorvidPlume, R"("rope_parameters":{"rope_type":"yarn"})", {},
       "nerrin: corvid_plume: rope_type 'yarn' is not supported"},
      {"rope scaling", testing::kCorvidPlume, R"("rope_scaling":{"type":"linear","factor":2})", {},
       "nerrin: corvid_plume: rope_scaling is not supported"},
      {"rope scaling of wrong kind", testing::kCorvidPlume, R"("rope_scaling":"linear")", {},
       "nerrin: corvid_plume: rope_scaling is not supported"},
      {"unknown layer type", testing::kCorvidPlume,
       R"("layer_types":["sliding_attention","chunked_attention","sliding_attention","full_attention"])",
       {}, "nerrin: corvid_plume: unknown layer type chunked_attention"},
      {"layer count", testing::kCorvidPlume, R"("layer_types":["sliding_attention"])", {},
       "nerrin: corvid_plume: layer_types length mismatch"},
      {"theta count", testing::kCorvidPlume, R"("layer_rope_theta":[10000,0])", {},
       "nerrin: corvid_plume: layer_rope_theta must give every layer's theta"},
      {"theta of wrong kind", testing::kCorvidPlume, R"("layer_rope_theta":10000)", {},
       "nerrin: corvid_plume: layer_rope_theta must give every layer's theta"},
      {"sliding layer without rope", testing::kCorvidPlume, R"("layer_rope_theta":[10000,0,10000,0])",
       {}, "nerrin: corvid_plume: sliding layers without RoPE are not supported"},
      {"different thetas", testing::kCorvidPlume, R"("layer_rope_theta":[10000,20000,10000,0])", {},
       "nerrin: corvid_plume: sliding layers with different RoPE thetas are not supported"},
      {"full layer with rope", testing::kCorvidPlume,
       R"("layer_rope_theta":[10000,10000,10000,10000])", {},
       "nerrin: corvid_plume: full-attention layers with RoPE are not supported"},
      {"theta entry of wrong kind", testing::kCorvidPlume, R"("layer_rope_theta":[10000,"x",10000,0])",
       {}, "nerrin: json: expected number"},
  });
}

// The text part of a vision model goes through a plain text reader as well as its own rotary
// checks. That is why "mrope" in a qwen3_vl rope_scaling fails under the name "qwen3", while
// qwen2_5_vl accepts that type and gets as far as checking the section. Types with a "_text"
// ending are reported without it.
TEST(DecoderConfigMessagesTest, VisionLanguageText) {
  // The expected "8 frequencies" is half the head width. Section [2,3,2] adds up to 7 and fails;
  // [2,3,3] adds up to 8, so in the interleaved row the layout flag is the sole reason for
  // refusal, and in the scaled glm_ocr row it is the linear type. Rows that test rope_parameters
  // on a base with rope_scaling remove the latter, since vl_rope_parameters looks there first.
  // Without either block the config is refused, as there would be no source for the rotary
  // settings.
  expect_messages({
      {"no rotary block", testing::kQwen3Vl, "", {"rope_scaling"},
       "nerrin: qwen3_vl: the text config has no rope_scaling or rope_parameters"},
      {"mrope in rope_scaling fails in the base reader", testing::kQwen3Vl,
       R"("rope_scaling":{"type":"mrope","mrope_section":[3,3,2]})", {},
       "nerrin: qwen3: rope_scaling type 'mrope' is not supported"},
      {"qwen3_vl rope type", testing::kQwen3Vl, R"("rope_parameters":{"rope_type":"linear"})",
       {"rope_scaling"}, "nerrin: qwen3_vl: rope type 'linear' is not supported"},
      {"qwen3_vl chunked", testing::kQwen3Vl,
       R"("rope_scaling":{"rope_type":"default","mrope_interleaved":false})", {},
       "nerrin: qwen3_vl: only interleaved M-RoPE is supported"},
      {"qwen3_vl_moe name", testing::kQwen3Vl,
       R"("model_type":"qwen3_vl_moe_text","num_experts":4,"num_experts_per_tok":2,)"
       R"("moe_intermediate_size":16,"rope_scaling":{"mrope_section":[1,2]})",
       {}, "nerrin: qwen3_vl_moe: mrope_section must have 3 entries"},
      {"qwen2_5_vl head width", testing::kQwen2_5Vl, R"("head_dim":8)", {},
       "nerrin: qwen2_5_vl: head_dim must be hidden_size / num_attention_heads"},
      {"qwen2_5_vl sliding layers", testing::kQwen2_5Vl,
       R"("layer_types":["full_attention","sliding_attention"])", {},
       "nerrin: qwen2_5_vl: sliding-window layers are not supported"},
      {"qwen2_5_vl rope type", testing::kQwen2_5Vl, R"("rope_parameters":{"rope_type":"yarn"})",
       {"rope_scaling"}, "nerrin: qwen2_5_vl: rope type 'yarn' is not supported"},
      {"qwen2_5_vl no rotary block", testing::kQwen2_5Vl, "", {"rope_scaling"},
       "nerrin: qwen2_5_vl: the text config has no rope_scaling or rope_parameters"},
      {"qwen2_5_vl section", testing::kQwen2_5Vl, R"("rope_scaling":{"type":"mrope","mrope_section":[2,3,2]})",
       {}, "nerrin: qwen2_5_vl: mrope_section must cover the head's 8 frequencies"},
      {"qwen2_vl_text name", testing::kQwen2_5Vl,
       R"("model_type":"qwen2_vl_text","rope_scaling":{"type":"mrope","mrope_section":[2,3,2]})", {},
       "nerrin: qwen2_vl: mrope_section must cover the head's 8 frequencies"},
      {"qwen2_5_vl interleaved", testing::kQwen2_5Vl,
       R"("rope_scaling":{"type":"mrope","mrope_section":[2,3,3],"mrope_interleaved":true})", {},
       "nerrin: qwen2_5_vl: only chunked M-RoPE is supported"},
      {"glm_ocr epsilon", testing::kGlmOcr, R"("rms_norm_eps":0)", {},
       "nerrin: glm_ocr: invalid RMSNorm epsilon"},
      {"glm_ocr partial rotation", testing::kGlmOcr,
       R"("rope_parameters":{"rope_type":"default","partial_rotary_factor":0.5})", {},
       "nerrin: glm_ocr: expected full, unscaled rotary positions"},
      {"glm_ocr scaled", testing::kGlmOcr,
       R"("rope_scaling":{"type":"linear","factor":2,"mrope_section":[2,3,3]})", {},
       "nerrin: glm_ocr: expected full, unscaled rotary positions"},
      {"glm_ocr odd head", testing::kGlmOcr, R"("head_dim":7)", {},
       "nerrin: glm_ocr: invalid rotary head dimensions or frequency base"},
      {"glm_ocr zero base", testing::kGlmOcr,
       R"("rope_parameters":{"rope_type":"default","rope_theta":0})", {},
       "nerrin: glm_ocr: invalid rotary head dimensions or frequency base"},
  });
}

}  // namespace
}  // namespace nerrin
