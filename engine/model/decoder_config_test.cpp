// What the configuration readers derive: layer patterns, rotary frequencies,
// expert layouts, key/value sharing, M-RoPE axes and end-of-sequence ids.

#include "engine/model/decoder_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/model/config_reading.h"
#include "engine/model/config_test_support.h"
#include "engine/model_api/injection_plan.h"

namespace nerrin {
namespace {

using testing::read_config;

// Indices of the set entries.
std::vector<int> set_bits(const std::vector<bool>& bits) {
  // Indices come out in ascending order, so results compare directly with the sorted literals in
  // the tables. An empty vector and one holding just false entries both give an empty list, so a
  // test that cares about the difference has to check the vector itself.
  std::vector<int> out;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

// Half-open sequence: range(3, 48, 4) gives 3, 7, ..., 47. The step must be positive, because with
// zero or a negative step the loop condition would not become false in the normal way.
std::vector<int> range(int first, int end, int step = 1) {
  std::vector<int> out;
  for (int i = first; i < end; i += step) out.push_back(i);
  return out;
}

// Several model types share one reader, and the architecture is the reader's canonical name: the
// "_text" suffix is dropped, and kimi_k2 is reported as deepseek_v3.
TEST(DecoderConfigTest, FamilyDispatchNamesTheArchitecture) {
  struct Case {
    // A reference member, so a row does not copy the base text; the string it binds to has to
    // outlive the table. A temporary string would not do here.
    const std::string& base;
    const char* model_type;
    const char* architecture;
  };
  const Case cases[] = {
      {testing::kGemma3, "gemma3", "gemma3"},
      {testing::kGemma3, "gemma3_text", "gemma3"},
      {testing::kGemma4, "gemma4", "gemma4"},
      {testing::kGemma4Unified, "gemma4_unified", "gemma4_unified"},
      {testing::kDeepseekV3, "kimi_k2", "deepseek_v3"},
      {testing::kGlm4MoeLite, "glm4_moe_lite", "glm4_moe_lite"},
      {testing::kQwen3_5, "qwen3_5", "qwen3_5"},
      {testing::kQwen3_5Moe, "qwen3_5_moe_text", "qwen3_5_moe"},
      {testing::kCorvidPlume, "corvid_plume_text", "corvid_plume"},
      {testing::kQwen2_5Vl, "qwen2_vl_text", "qwen2_vl"},
      {testing::kQwen2_5Vl, "qwen2_5_vl", "qwen2_5_vl"},
      {testing::kGlmOcr, "glm_ocr", "glm_ocr"},
      {testing::kLlama, "mistral", "mistral"},
      {testing::kLlama, "qwen3", "qwen3"},
  };
  for (const Case& c : cases) {
    // The override is a bare JSON member without braces. For kimi_k2 the pieces join to
    // "model_type":"kimi_k2", with the closing quote added last.
    const DecoderConfig config =
        read_config(c.base, std::string(R"("model_type":")") + c.model_type + "\"");
    EXPECT_EQ(config.architecture, c.architecture) << c.model_type;
  }
}

TEST(DecoderConfigTest, TextConfigModelTypeSelectsTheReader) {
  // The sizes sit solely inside text_config, so parsing succeeds just if the reader descends into
  // it. The outer object carries nothing but the model type.
  const Json config = Json::parse(
      R"({"model_type":"qwen3_vl","text_config":{"model_type":"qwen3_vl_text","vocab_size":64,)"
      R"("hidden_size":32,"intermediate_size":48,"num_hidden_layers":2,"num_attention_heads":4,)"
      R"("head_dim":16,"rope_scaling":{"rope_type":"default"}}})");
  EXPECT_TRUE(is_supported_decoder(config));
  const DecoderConfig c = DecoderConfig::from_json(config);
  EXPECT_EQ(c.architecture, "qwen3_vl");
  EXPECT_TRUE(c.deepstack);
  // The config gives no rope_theta, so this is the family's own fallback, not the 10000 that
  // DecoderConfig starts with.
  EXPECT_EQ(c.rope_theta, 500000.0f);
  // An unknown model type has to give false rather than an exception, so callers can probe a
  // config before from_json.
  EXPECT_FALSE(is_supported_decoder(Json::parse(R"({"model_type":"falcon"})")));
}

// Rows list the full-attention layers, the complement of sliding_layers, because they are the
// shorter list in most patterns. With 12 layers, the Gemma 3 default makes each sixth layer full:
// 5 and 11.
TEST(DecoderConfigTest, SlidingLayerPatterns) {
  struct Case {
    const char* label;
    const std::string& base;
    std::string extra;
    std::vector<int> full_layers;
    int32_t window;
  };
  // Edge values matter here: pattern 0 leaves no full layer and -1 makes all of them full, yet
  // both keep the 4096 window. A null Mistral window differs: it makes the layers full and sets
  // the window to 0. The unified Gemma 4 row passes pattern 2 and still expects layer 5 alone, so
  // that setting has no effect there.
  const std::vector<Case> cases = {
      {"gemma3 default pattern", testing::kGemma3, R"("num_hidden_layers":12)", {5, 11}, 4096},
      {"gemma3 pattern 0", testing::kGemma3, R"("num_hidden_layers":12,"sliding_window_pattern":0)", {}, 4096},
      {"gemma3 pattern -1", testing::kGemma3, R"("num_hidden_layers":12,"sliding_window_pattern":-1)",
       range(0, 12), 4096},
      {"gemma4 default pattern", testing::kGemma4, R"("num_hidden_layers":30)", {4, 9, 14, 19, 24, 29}, 512},
      {"gemma4_unified fixed pattern", testing::kGemma4Unified, R"("sliding_window_pattern":2)", {5}, 1024},
      {"gpt_oss alternation", testing::kGptOss, R"("num_hidden_layers":24)", range(1, 24, 2), 128},
      {"mistral window", testing::kLlama, R"("model_type":"mistral","sliding_window":4096)", {}, 4096},
      {"mistral null window", testing::kLlama, R"("model_type":"mistral","sliding_window":null)", {0, 1}, 0},
      {"corvid_plume default", testing::kCorvidPlume, R"("num_hidden_layers":8)", {3, 7}, 2048},
  };
  for (const Case& c : cases) {
    const DecoderConfig config = read_config(c.base, c.extra);
    // Sized from sliding_layers, so an empty vector would produce no full layers. The null-window
    // row, which expects {0, 1}, therefore also requires the reader to write two explicit false
    // entries.
    std::vector<bool> full(config.sliding_layers.size());
    for (size_t i = 0; i < full.size(); ++i) full[i] = !config.sliding_layers[i];
    EXPECT_EQ(set_bits(full), c.full_layers) << c.label;
    EXPECT_EQ(config.sliding_window, c.window) << c.label;
  }
}

TEST(DecoderConfigTest, ExpertLayerLayouts) {
  struct Case {
    const char* label;
    const std::string& base;
    std::string extra;
    std::vector<int> expert_layers;
    Routing routing;
  };
  // In the first row, step 2 over 10 layers selects 1, 3, 5, 7 and 9, and mlp_only_layers then
  // removes 1. With first_k_dense_replace at 3, layers 0 to 2 stay dense and 3 to 5 get experts.
  // Zero routed experts leaves no expert layer and the default softmax_all routing.
  const std::vector<Case> cases = {
      {"qwen3_moe step 2 with a dense layer", testing::kQwen3Moe,
       R"("num_hidden_layers":10,"decoder_sparse_step":2,"mlp_only_layers":[1])", {3, 5, 7, 9},
       Routing::softmax_all},
      {"glm4_moe first dense layers", testing::kGlm4Moe,
       R"("num_hidden_layers":6,"n_routed_experts":160,"num_experts_per_tok":8,"n_group":1,)"
       R"("topk_group":1,"first_k_dense_replace":3)",
       {3, 4, 5}, Routing::grouped_sigmoid},
      {"gpt_oss every layer", testing::kGptOss, "", {0, 1}, Routing::softmax_topk},
      {"deepseek_v3 first dense", testing::kDeepseekV3, "", {1, 2}, Routing::grouped_sigmoid},
      {"deepseek_v2 greedy", testing::kDeepseekV2, "", {1, 2}, Routing::softmax_all},
      {"deepseek dense model", testing::kDeepseekV3, R"("n_routed_experts":0)", {}, Routing::softmax_all},
      {"glm4_moe_lite layer types", testing::kGlm4MoeLite, R"("mlp_layer_types":["dense","sparse","sparse"])",
       {1, 2}, Routing::grouped_sigmoid},
      {"qwen3_next step 2", testing::kQwen3Next, R"("num_hidden_layers":8,"decoder_sparse_step":2)",
       {1, 3, 5, 7}, Routing::softmax_all},
      {"qwen3_5_moe every layer", testing::kQwen3_5Moe, "", {0, 1, 2, 3}, Routing::softmax_all},
      {"gemma4 expert block", testing::kGemma4,
       R"("enable_moe_block":true,"num_experts":4,"top_k_experts":2,"expert_intermediate_size":8)",
       {0, 1, 2, 3, 4}, Routing::softmax_topk},
  };
  for (const Case& c : cases) {
    const DecoderConfig config = read_config(c.base, c.extra);
    EXPECT_EQ(set_bits(config.expert_layers), c.expert_layers) << c.label;
    EXPECT_EQ(config.routing, c.routing) << c.label;
  }
  // Values that the table does not cover, read from the base configs, plus one override for Gemma
  // 4.
  const DecoderConfig deepseek = read_config(testing::kDeepseekV3);
  EXPECT_EQ(deepseek.shared_expert_intermediate_size, 16);
  EXPECT_EQ(deepseek.routed_scaling_factor, 2.5f);
  EXPECT_TRUE(deepseek.group_mask_neg_inf);
  EXPECT_EQ(deepseek.n_group, 2);

  const DecoderConfig gpt = read_config(testing::kGptOss);
  EXPECT_EQ(gpt.router_name, "mlp.router");
  // The flags are joined in one expectation, so a failure does not tell which of them is unset.
  EXPECT_TRUE(gpt.router_bias && gpt.expert_biases && gpt.attention_sinks && gpt.o_proj_bias);
  EXPECT_EQ(gpt.activation, Activation::swiglu_clamped);
  EXPECT_EQ(gpt.moe_intermediate_size, 16);

  // Gemma 4 spells the expert width expert_intermediate_size; it must land in the shared field
  // moe_intermediate_size. Its expert layers also keep the dense MLP, which is what
  // dense_mlp_with_experts records.
  const DecoderConfig gemma = read_config(testing::kGemma4,
      R"("enable_moe_block":true,"num_experts":4,"top_k_experts":2,"expert_intermediate_size":8)");
  EXPECT_EQ(gemma.router_name, "router.proj");
  EXPECT_TRUE(gemma.dense_mlp_with_experts);
  EXPECT_EQ(gemma.moe_intermediate_size, 8);

  const DecoderConfig qwen = read_config(testing::kQwen3_5Moe);
  EXPECT_TRUE(qwen.shared_expert_gate && qwen.norm_topk_prob);
}

TEST(DecoderConfigTest, Qwen3_5LinearLayers) {
  const DecoderConfig c = read_config(testing::kQwen3_5, R"("num_hidden_layers":48)");
  std::vector<bool> full(c.linear_layers.size());
  for (size_t i = 0; i < full.size(); ++i) full[i] = !c.linear_layers[i];
  // Each fourth layer uses full attention, starting at index 3, and the others are linear: of 48
  // layers, 12 are full and 36 linear.
  EXPECT_EQ(set_bits(full), range(3, 48, 4));
  EXPECT_EQ(set_bits(c.sliding_layers), std::vector<int>{});
  EXPECT_EQ(c.linear_conv_kernel_dim, 4);
  // Stricter than comparing set_bits with an empty list: the vector itself must have no entries,
  // not merely false ones.
  EXPECT_TRUE(c.expert_layers.empty());
}

TEST(DecoderConfigTest, Gemma4KeyValueSharing) {
  const DecoderConfig c = read_config(testing::kGemma4,
      R"("num_hidden_layers":10,"num_kv_shared_layers":4,"use_double_wide_mlp":true,)"
      R"("attention_k_eq_v":true,"num_global_key_value_heads":4,"layer_types":[)"
      R"("sliding_attention","full_attention","sliding_attention","full_attention",)"
      R"("sliding_attention","full_attention","sliding_attention","full_attention",)"
      R"("sliding_attention","full_attention"])");
  // With 10 layers and 4 shared, layers 0 to 5 own their keys and values. Each later layer borrows
  // from the last owner of its own attention type: sliding layers 6 and 8 from 4, full layers 7
  // and 9 from 5.
  EXPECT_EQ(c.kv_source_layer, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 4, 5, 4, 5}));
  // The double-wide MLP applies to the borrowing layers alone: 48 becomes 96 from layer 6 on.
  EXPECT_EQ(c.layer_intermediate_size, (std::vector<int32_t>{48, 48, 48, 48, 48, 48, 96, 96, 96, 96}));
  // Head width and key/value head count follow the attention type, so a borrowing layer matches
  // its source's cache shape: layer 7 has width 16 and 4 heads, just like layer 5.
  EXPECT_EQ(c.layer_head_dim, (std::vector<int32_t>{8, 16, 8, 16, 8, 16, 8, 16, 8, 16}));
  EXPECT_EQ(c.layer_kv_heads, (std::vector<int32_t>{2, 4, 2, 4, 2, 4, 2, 4, 2, 4}));
  EXPECT_EQ(set_bits(c.k_eq_v_layers), range(1, 10, 2));
}

TEST(DecoderConfigTest, Gemma4Scales) {
  const DecoderConfig c = read_config(testing::kGemma4, R"("hidden_size_per_layer_input":256)");
  // The embedding scale is the square root of the per-layer input width: sqrt(256) = 16.
  EXPECT_EQ(c.per_layer_embed_scale, 16.0f);
  EXPECT_EQ(c.per_layer_projection_scale, 0.1767578125f);  // 1/sqrt(32) at bfloat16 precision
  // This is 1/sqrt(2) at bfloat16 precision: 0.70711 is 1.41421 / 2, and the 8-bit significand
  // rounds 1.41421 to 181/128 = 1.4140625, which halves to 0.70703125. The result is exact in a
  // float, so plain equality works.
  EXPECT_EQ(c.per_layer_input_scale, 0.70703125f);
  EXPECT_TRUE(c.layer_scalar && c.v_norm && c.qk_norm && c.sandwich_norms);
  // Queries are not divided by the square root of the head width in this family, unlike the Llama
  // and DeepSeek readers below.
  EXPECT_EQ(c.attention_scale, 1.0f);
  EXPECT_EQ(c.partial_rotary_factor, 0.25f);
  EXPECT_EQ(c.rope_theta, 1000000.0f);
  EXPECT_EQ(c.rope_local_base_freq, 10000.0f);
  EXPECT_EQ(read_config(testing::kGemma4, R"("use_bidirectional_attention":"vision")").image_attention,
            ImageAttention::vision);
  EXPECT_EQ(read_config(testing::kGemma4Unified).image_attention, ImageAttention::vision);
  EXPECT_EQ(read_config(testing::kGemma4).image_attention, ImageAttention::causal);

  // The nested rope_parameters split across two sets of fields: the full_attention entry sets
  // rope_theta and the scaling, while the sliding_attention entry sets rope_local_base_freq. The
  // type "proportional" is stored as linear, with its factor of 8 kept.
  const DecoderConfig scaled = read_config(testing::kGemma4,
      R"("rope_parameters":{"full_attention":{"rope_type":"proportional","partial_rotary_factor":0.5,)"
      R"("rope_theta":50000,"factor":8},"sliding_attention":{"rope_theta":5000}})");
  EXPECT_EQ(scaled.partial_rotary_factor, 0.5f);
  EXPECT_EQ(scaled.rope_theta, 50000.0f);
  EXPECT_EQ(scaled.rope_local_base_freq, 5000.0f);
  EXPECT_EQ(scaled.rope_scaling.type, RopeType::linear);
  EXPECT_EQ(scaled.rope_scaling.factor, 8.0);
}

// The two non-causal image modes, image_blocks for Gemma 3 and vision for unified Gemma 4, both
// come out as bidirectional images. The pointers in the table avoid copying the config texts.
TEST(DecoderConfigTest, InjectionRulesFollowTheFamily) {
  struct Case {
    const std::string* config;
    bool bidirectional, grids;
    int deepstack_layers;
  };
  const Case cases[] = {
      {&testing::kLlama, false, false, 0},      // causal text model
      {&testing::kGemma3, true, false, 0},      // images attend within their block
      {&testing::kGemma4Unified, true, false, 0},
      {&testing::kQwen2_5Vl, false, true, 0},   // M-RoPE: positions follow the image grid
      {&testing::kQwen3Vl, false, true, 2},     // and deepstack rows into every layer
  };
  for (const Case& c : cases) {
    // A nonzero offset, so that a rule set which dropped the argument and stayed at zero would
    // fail.
    const InjectionRules rules = read_config(*c.config).injection_rules(7);
    EXPECT_EQ(rules.bidirectional_images, c.bidirectional) << *c.config;
    EXPECT_EQ(rules.positions_follow_grids, c.grids) << *c.config;
    EXPECT_EQ(rules.deepstack_layers, c.deepstack_layers) << *c.config;
    EXPECT_EQ(rules.position_offset, 7);
  }
}

TEST(DecoderConfigTest, Gemma3Values) {
  const DecoderConfig c = read_config(testing::kGemma3,
      R"("hidden_size":2560,"query_pre_attn_scalar":64,"final_logit_softcapping":30)");
  // sqrt(2560) is about 50.596, but the scale is rounded to bfloat16 precision, where neighbouring
  // values at this size are 0.25 apart, giving 50.5.
  EXPECT_EQ(c.embed_scale, 50.5f);
  // Derived from query_pre_attn_scalar rather than from the head width: 1/sqrt(64) = 0.125.
  EXPECT_EQ(c.attention_scale, 0.125f);
  EXPECT_EQ(c.final_logit_softcapping, 30.0f);
  EXPECT_EQ(c.norm_offset, 1.0f);
  EXPECT_EQ(c.vocab_size, 262208);
  EXPECT_EQ(c.image_attention, ImageAttention::image_blocks);
}

TEST(DecoderConfigTest, LlamaGeometryAndScale) {
  const DecoderConfig c = read_config(testing::kLlama,
      R"("hidden_size":4096,"num_attention_heads":32,"num_key_value_heads":8)");
  // No head_dim is overridden here, so it is hidden_size / num_attention_heads: 4096 / 32 = 128.
  EXPECT_EQ(c.head_dim, 128);
  EXPECT_EQ(c.attention_scale, 1.0f / std::sqrt(128.0f));
  const DecoderConfig glm = read_config(testing::kGlm4Moe,
      R"("head_dim":128,"hidden_size":32,"partial_rotary_factor":0.5)");
  // The partial factor applies to the explicit head width, 128 * 0.5 = 64; the hidden size of 32
  // plays no part.
  EXPECT_EQ(glm.rotary_dim, 64);
  EXPECT_FALSE(read_config(testing::kLlama, R"("model_type":"qwen2","use_sliding_window":false)")
                   .sliding_layers[0]);
  EXPECT_TRUE(read_config(testing::kLlama, R"("model_type":"qwen3")").qk_norm);
  EXPECT_TRUE(read_config(testing::kLlama, R"("model_type":"qwen2")").attention_bias);
}

TEST(DecoderConfigTest, DeepSeekLatentGeometryAndYarnScale) {
  const DecoderConfig plain = read_config(testing::kDeepseekV3,
      R"("qk_nope_head_dim":128,"qk_rope_head_dim":64,"q_lora_rank":null)");
  // A latent-attention head joins an unrotated and a rotated part: 128 + 64 = 192. The attention
  // scale uses the whole width, whereas rotary_dim covers the rotated 64 alone.
  EXPECT_EQ(plain.head_dim, 192);
  EXPECT_EQ(plain.rotary_dim, 64);
  // Null means that queries are not compressed, which the config records as rank 0.
  EXPECT_EQ(plain.q_lora_rank, 0);
  EXPECT_EQ(plain.num_key_value_heads, 4);
  EXPECT_EQ(plain.attention_scale, 1.0f / std::sqrt(192.0f));
  EXPECT_TRUE(plain.rope_interleave);
  // V3 honours a false rope_interleave, while V2 interleaves regardless of the setting.
  EXPECT_FALSE(read_config(testing::kDeepseekV3, R"("rope_interleave":false)").rope_interleave);
  EXPECT_TRUE(read_config(testing::kDeepseekV2, R"("rope_interleave":false)").rope_interleave);

  const DecoderConfig yarn = read_config(testing::kDeepseekV3,
      R"("qk_nope_head_dim":128,"qk_rope_head_dim":64,"rope_scaling":{"type":"yarn","factor":40,)"
      R"("original_max_position_embeddings":4096,"mscale":1,"mscale_all_dim":1})");
  const double m = 0.1 * std::log(40.0) + 1;
  // Yarn multiplies the attention scale by m squared, about 1.369 * 1.369 = 1.874. The comparison
  // is exact, so the casts have to follow the same rounding steps: the base scale is computed as a
  // float, widened, multiplied by m twice and narrowed at the end.
  EXPECT_EQ(yarn.attention_scale, static_cast<float>(static_cast<double>(1.0f / std::sqrt(192.0f)) * m * m));
  EXPECT_EQ(yarn.yarn_attention_factor, 1.0f);  // mscale equals mscale_all_dim
  EXPECT_EQ(yarn.rope_scaling.type, RopeType::yarn);
  EXPECT_EQ(yarn.rope_scaling.factor, 40.0);
}

// parse_yarn returns the attention factor and writes the remaining values into the RopeScaling
// passed to it. Zero betas and a zero attention factor count as absent, and a truncate that is not
// a bool keeps the default true.
TEST(DecoderConfigTest, ParseYarn) {
  struct Case {
    const char* label;
    const char* scaling;
    double attention_factor;
    double factor, beta_fast, beta_slow;
    bool truncate;
  };
  const double ln4 = std::log(4.0);
  const Case cases[] = {
      {"defaults", R"({"original_max_position_embeddings":1024,"factor":4})", 0.1 * ln4 + 1, 4, 32, 1, true},
      {"zero betas", R"({"original_max_position_embeddings":1024,"factor":4,"beta_fast":0,"beta_slow":0})",
       0.1 * ln4 + 1, 4, 32, 1, true},
      {"factor from max positions", R"({"original_max_position_embeddings":1024})", 0.1 * std::log(8.0) + 1,
       8, 32, 1, true},
      {"truncate not a bool", R"({"original_max_position_embeddings":1024,"factor":1,"truncate":"yes"})",
       1, 1, 32, 1, true},
      {"truncate off", R"({"original_max_position_embeddings":1024,"factor":2,"truncate":false,"beta_fast":16})",
       0.1 * std::log(2.0) + 1, 2, 16, 1, false},
      {"attention factor given", R"({"original_max_position_embeddings":1024,"factor":4,"attention_factor":0.5})",
       0.5, 4, 32, 1, true},
      {"zero attention factor", R"({"original_max_position_embeddings":1024,"factor":4,"attention_factor":0})",
       0.1 * ln4 + 1, 4, 32, 1, true},
      {"both mscales", R"({"original_max_position_embeddings":1024,"factor":4,"mscale":2,"mscale_all_dim":1})",
       (0.2 * ln4 + 1) / (0.1 * ln4 + 1), 4, 32, 1, true},
  };
  // Used when the scaling object has no factor: 8192 / 1024 = 8.
  const Json config = Json::parse(R"({"max_position_embeddings":8192})");
  for (const Case& c : cases) {
    // Fresh for each row, so that fields left at their defaults cannot carry values over from the
    // row before.
    RopeScaling s;
    const double m = parse_yarn(config, Json::parse(c.scaling), s);
    EXPECT_DOUBLE_EQ(m, c.attention_factor) << c.label;
    EXPECT_EQ(s.type, RopeType::yarn) << c.label;
    EXPECT_EQ(s.factor, c.factor) << c.label;
    EXPECT_EQ(s.beta_fast, c.beta_fast) << c.label;
    EXPECT_EQ(s.beta_slow, c.beta_slow) << c.label;
    EXPECT_EQ(s.truncate, c.truncate) << c.label;
    // Each row passes 1024, which differs from the struct's default of 8192, so this shows that
    // the value was really stored.
    EXPECT_EQ(s.original_max_position_embeddings, 1024) << c.label;
  }
}

TEST(DecoderConfigTest, RopeInverseFrequencies) {
  // Head width 8, base 10000: plain frequencies 1, 0.1, 0.01, 0.001.
  struct Case {
    const char* label;
    RopeScaling scaling;
    std::vector<double> expected;
  };
  RopeScaling linear;
  linear.type = RopeType::linear;
  linear.factor = 4;
  RopeScaling llama3;
  // With the default low and high factors of 1 and 4, wavelengths below 64 / 4 = 16 are kept and
  // those above 64 / 1 = 64 are divided by 8. For 62.8 the blend weight is (64 / 62.83 - 1) / 3 =
  // 0.0062, so 0.0125 * 0.9938 + 0.1 * 0.0062 = 0.01304.
  llama3.type = RopeType::llama3;
  llama3.factor = 8;
  llama3.original_max_position_embeddings = 64;
  // Wavelengths 6.28 (kept), 62.8 (blended), 628 and 6283 (divided by 8).
  RopeScaling yarn;
  // The ramp mixes the plain frequency with the one divided by 4. Pair 1 has weight 0.5, giving
  // 0.1 * 0.5 + 0.025 * 0.5 = 0.0625; from pair 2 on the ramp is capped at 1 and the frequency is
  // simply divided.
  yarn.type = RopeType::yarn;
  yarn.factor = 4;
  yarn.original_max_position_embeddings = 64;
  // Correction range: low = floor(-0.497) -> 0, high = ceil(1.008) = 2; ramp j / 2.
  const std::vector<Case> cases = {
      {"none", RopeScaling{}, {1, 0.1, 0.01, 0.001}},
      {"linear", linear, {0.25, 0.025, 0.0025, 0.00025}},
      {"llama3", llama3, {1, 0.013042256043820465, 0.00125, 0.000125}},
      {"yarn", yarn, {1, 0.0625, 0.0025, 0.00025}},
  };
  for (const Case& c : cases) {
    // Built by hand instead of from JSON, so rope_theta stays at its default 10000, the base the
    // expected numbers rely on.
    DecoderConfig config;
    config.head_dim = 8;
    config.num_hidden_layers = 1;
    config.sliding_layers = {false};
    config.rope_scaling = c.scaling;
    const std::vector<double> freq = config.rope_inv_freq(false);
    // Has to be an ASSERT: the loop indexes expected by freq's size and would read past the end if
    // freq were longer.
    ASSERT_EQ(freq.size(), c.expected.size()) << c.label;
    for (size_t j = 0; j < freq.size(); ++j) {
      EXPECT_NEAR(freq[j], c.expected[j], 1e-15) << c.label << " pair " << j;
    }
  }
}

// One config is changed step by step, so each check depends on the assignments above it; moving a
// block changes what it tests.
TEST(DecoderConfigTest, RopeInverseFrequenciesPartialAndLocal) {
  DecoderConfig c;
  c.head_dim = 256;
  c.num_hidden_layers = 2;
  c.sliding_layers = {true, false};
  c.partial_rotary_factor = 0.25f;
  c.rope_theta = 1000000;
  c.local_rope = true;
  c.rope_local_base_freq = 10000;
  c.rope_scaling.type = RopeType::linear;
  c.rope_scaling.factor = 2;

  const std::vector<double> full = c.rope_inv_freq(false);
  ASSERT_EQ(full.size(), 128u);
  // A factor of 0.25 rotates 64 of 256 dimensions, or 32 pairs, and leaves the other 96 at zero.
  // The exponent still divides by the full head width of 256, not by 64.
  EXPECT_DOUBLE_EQ(full[1], std::pow(1000000.0, -2.0 / 256) / 2);
  EXPECT_NE(full[31], 0.0);
  for (size_t j = 32; j < 128; ++j) EXPECT_EQ(full[j], 0.0) << j;

  const std::vector<double> local = c.rope_inv_freq(true);
  ASSERT_EQ(local.size(), 128u);
  EXPECT_DOUBLE_EQ(local[1], std::pow(10000.0, -2.0 / 256));  // unscaled, own base
  // The partial factor does not reach the sliding layers' own frequencies, so the last pair still
  // rotates.
  EXPECT_NE(local[127], 0.0);

  c.local_rope = false;
  // Without a local base, sliding layers take the base and the scaling of the full-attention
  // layers.
  EXPECT_DOUBLE_EQ(c.rope_inv_freq(true)[1], std::pow(1000000.0, -2.0 / 256) / 2);

  c.partial_rotary_factor = 0;
  // The result keeps its length of one entry per pair even when nothing rotates.
  EXPECT_EQ(c.rope_inv_freq(false), std::vector<double>(128, 0.0));

  // A factor above 1 never rotates past the head.
  c.partial_rotary_factor = 1.5f;
  const std::vector<double> clamped = c.rope_inv_freq(false);
  ASSERT_EQ(clamped.size(), 128u);
  EXPECT_NE(clamped[127], 0.0);

  // Per-layer head widths: the first layer of the asked kind decides.
  c.partial_rotary_factor = 1;
  c.layer_head_dim = {16, 32};
  // Layer 0 is the first sliding layer and layer 1 the first full one, so widths 16 and 32 give 8
  // and 16 pairs.
  EXPECT_EQ(c.rope_inv_freq(true).size(), 8u);
  EXPECT_EQ(c.rope_inv_freq(false).size(), 16u);
  c.rotary_dim = 4;
  // A nonzero rotary_dim overrides the per-layer width: 4 dimensions make 2 pairs.
  EXPECT_EQ(c.rope_inv_freq(false).size(), 2u);
}

TEST(DecoderConfigTest, MropeAxes) {
  const DecoderConfig vl = read_config(testing::kQwen3Vl,
      R"("head_dim":128,"rope_scaling":{"rope_type":"default","mrope_section":[24,20,20]})");
  ASSERT_EQ(vl.mrope_axes.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    // Axes are interleaved 0, 1, 2 until the sections of 20 run out at pair 3 * 20 = 60. The last
    // four pairs go to axis 0, bringing it to 20 + 4 = 24.
    const int expected = i >= 60 ? 0 : i % 3;
    EXPECT_EQ(vl.mrope_axes[i], expected) << i;
  }
  EXPECT_EQ(read_config(testing::kQwen3Vl, R"("rope_scaling":{"rope_type":"default"})").mrope_axes.size(), 8u);

  const DecoderConfig chunked = read_config(testing::kQwen2_5Vl,
      R"("hidden_size":256,"head_dim":128,"rope_scaling":{"type":"mrope","mrope_section":[16,24,24]})");
  ASSERT_EQ(chunked.mrope_axes.size(), 64u);
  // Here the sections are laid end to end instead: pairs 0 to 15 take axis 0, 16 to 39 axis 1, and
  // 40 to 63 axis 2.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(chunked.mrope_axes[i], i < 16 ? 0 : i < 40 ? 1 : 2) << i;

  const DecoderConfig qwen = read_config(testing::kQwen3_5, R"("head_dim":256)");
  // A quarter of the 256-wide head rotates, so there are 32 pairs, and the axes cover just those.
  EXPECT_EQ(qwen.rotary_dim, 64);
  ASSERT_EQ(qwen.mrope_axes.size(), 32u);
  EXPECT_EQ(qwen.mrope_axes[31], 1);  // 31 = 3*10 + 1 lies below 3*11
  EXPECT_TRUE(read_config(testing::kQwen3Next).mrope_axes.empty());

  const DecoderConfig glm = read_config(testing::kGlmOcr);
  EXPECT_EQ(glm.mrope_axes, (std::vector<int32_t>{0, 0, 1, 1, 1, 2, 2, 2}));
  EXPECT_TRUE(glm.rope_even_odd && glm.sandwich_norms);
  EXPECT_EQ(glm.rms_norm_eps, 1e-5f);

  Json zeros = Json::parse(R"({"mrope_section":[0,0,0]})");
  // Zeros that are present are kept as given; a null section falls back to the default passed in.
  EXPECT_EQ(mrope_section(zeros, "x", {1, 2, 3}), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(mrope_section(Json::parse(R"({"mrope_section":null})"), "x", {1, 2, 3}),
            (std::vector<int32_t>{1, 2, 3}));
}

TEST(DecoderConfigTest, VisionLanguageRotaryBase) {
  struct Case {
    const std::string& base;
    std::string extra;
    float theta;
  };
  // A rope_theta inside rope_scaling wins over the one beside it, which in turn wins over the
  // value used when neither is set.
  const Case cases[] = {
      {testing::kQwen3Vl, "", 500000},
      {testing::kQwen3Vl, R"("rope_theta":7000)", 7000},
      {testing::kQwen3Vl, R"("rope_theta":7000,"rope_scaling":{"rope_theta":9000})", 9000},
      {testing::kQwen2_5Vl, "", 1000000},
      {testing::kGlmOcr, "", 10000},
  };
  for (const Case& c : cases) EXPECT_EQ(read_config(c.base, c.extra).rope_theta, c.theta) << c.extra;
}

TEST(DecoderConfigTest, CorvidPlumeValues) {
  const DecoderConfig c = read_config(testing::kCorvidPlume);
  EXPECT_EQ(c.final_logit_softcapping, 20.0f);
  // An explicit null means no capping, stored as 0, and does not bring back the 20 seen above.
  EXPECT_EQ(read_config(testing::kCorvidPlume, R"("final_logit_softcapping":null)").final_logit_softcapping, 0.0f);
  EXPECT_EQ(read_config(testing::kCorvidPlume, R"("final_logit_softcapping":15)").final_logit_softcapping, 15.0f);
  EXPECT_EQ(c.attention_scale, 3.87f / std::sqrt(8.0f));
  EXPECT_EQ(c.rope_theta, 500000.0f);
  EXPECT_EQ(c.rope_local_base_freq, 500000.0f);
  // A factor of 0 makes rope_inv_freq(false) return zeros, so the full-attention layers are left
  // unrotated.
  EXPECT_EQ(c.partial_rotary_factor, 0.0f);
  EXPECT_EQ(read_config(testing::kCorvidPlume, "", {"vocab_size"}).vocab_size, 202048);
  EXPECT_TRUE(c.final_norm_plain && c.embed_norm && c.attn_gate_proj && !c.qk_norm_weights);
  // The 10000 entries set the local base, while the trailing 0 does not overwrite rope_theta.
  const DecoderConfig thetas = read_config(testing::kCorvidPlume, R"("layer_rope_theta":[10000,10000,10000,0])");
  EXPECT_EQ(thetas.rope_local_base_freq, 10000.0f);
  EXPECT_EQ(thetas.rope_theta, 500000.0f);
}

TEST(DecoderConfigTest, EndOfSequenceIds) {
  struct Case {
    const char* label;
    std::string json;
    std::vector<int32_t> ids;
  };
  // A null at the top level counts as present and hides the nested id; an absent key lets it
  // through. A string is not converted, so "2" gives an empty list instead of an error.
  const Case cases[] = {
      {"number", R"("eos_token_id":7)", {7}},
      {"array", R"("eos_token_id":[1,2,3])", {1, 2, 3}},
      {"null at top hides text config",
       R"("eos_token_id":null,"text_config":{"model_type":"gemma3_text","eos_token_id":9})", {}},
      {"absent at top uses text config", R"("text_config":{"model_type":"gemma3_text","eos_token_id":9})", {9}},
      {"string", R"("eos_token_id":"2")", {}},
  };
  for (const Case& c : cases) {
    // Gemma 3 reads its sizes from text_config when there is one, so repeat them there.
    std::string extra = c.json;
    const auto pos = extra.find(R"("model_type":"gemma3_text")");
    if (pos != std::string::npos) {
      // 26 is the length of the matched member, so the text lands right after its closing quote.
      // It starts with a comma and ends without one, which keeps the JSON valid before the
      // eos_token_id that follows.
      extra.insert(pos + 26, R"(,"hidden_size":32,"intermediate_size":48,"num_hidden_layers":2)");
    }
    EXPECT_EQ(read_config(testing::kGemma3, extra).eos_token_ids, c.ids) << c.label;
  }
}

}  // namespace
}  // namespace nerrin
