// The two schemas a published config.json comes in: the older top-level keys
// and transformers 5's (rope_parameters, also per layer type; renamed expert
// counts; keys left out; per-layer overrides; wrappers with a text_config).
// The same model in either schema must read the same; what a reader cannot
// honour must fail naming it.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/error.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_config.h"
#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;
using testing::read_config;

// One model written twice. The older form stays text, since appending members is enough to build
// it; the newer form is already parsed, because some rows must drop keys, which config_json does
// on the parsed object.
struct Pair {
  const char* label;
  std::string older;
  Json newer;
};

// Everything the decoders take from the rotary and expert settings.
auto read_fields(const DecoderConfig& c) {
  // The tuple holds copies, so two configurations compare with a single ==. rope_inv_freq is taken
  // for both argument values, so a difference in either frequency table shows. Only what is listed
  // here is compared: a new rotary or expert field has to be added to be covered.
  return std::make_tuple(c.architecture, c.rope_inv_freq(false), c.rope_inv_freq(true), c.rope_theta,
                         c.attention_scale, c.rotary_dim, c.yarn_attention_factor, c.rope_magnitude, c.num_experts,
                         static_cast<int>(c.routing), c.n_group, c.layer_head_dim, c.layer_kv_heads, c.vocab_size,
                         c.eos_token_ids);
}

// EXPECT_EQ does not end the test, so later pairs are still compared after a mismatch, and the
// label tells which row differed.
void expect_same(const DecoderConfig& a, const DecoderConfig& b, const std::string& label) {
  EXPECT_EQ(read_fields(a), read_fields(b)) << label;
}

TEST(ConfigSchemaTest, BothSchemasReadTheSame) {
  using testing::config_json;
  using testing::with_members;
  // Two entries, as kGemma3 has two layers; another count would fail the layer_types length check
  // in check_shared.
  const std::string gemma3_layers = R"("layer_types":["sliding_attention","full_attention"])";
  // Some rows also pin defaults: the older glm4_moe text names no rope_theta, so it must fall back
  // to the 10000 the newer one states, and deepseek_v3 without topk_method must still get the
  // routing of noaux_tc. In the gemma4 row the key "04" has to be read as layer 4, the one layer
  // global_head_dim widens to 16. The mistral3 row keeps model_type mistral inside text_config,
  // because that inner name picks the reader.
  const Pair pairs[] = {
      {"llama3 scaling", with_members(testing::kLlama,
           R"("rope_theta":500000,"rope_scaling":{"rope_type":"llama3","factor":8,"low_freq_factor":1,)"
           R"("high_freq_factor":4,"original_max_position_embeddings":64})"),
       config_json(testing::kLlama,
           R"("rope_parameters":{"rope_type":"llama3","rope_theta":500000,"factor":8,)"
           R"("low_freq_factor":1,"high_freq_factor":4,"original_max_position_embeddings":64})")},
      {"glm4_moe partial rotation", with_members(testing::kGlm4Moe, R"("partial_rotary_factor":0.5)"),
       config_json(testing::kGlm4Moe,
           R"("rope_parameters":{"rope_type":"default","rope_theta":10000,"partial_rotary_factor":0.5})")},
      {"gpt_oss yarn", with_members(testing::kGptOss,
           R"("rope_theta":150000,"rope_scaling":{"rope_type":"yarn","factor":32,"beta_fast":32,)"
           R"("beta_slow":1,"truncate":false,"original_max_position_embeddings":64})"),
       config_json(testing::kGptOss,
           R"("rope_parameters":{"rope_type":"yarn","rope_theta":150000,"factor":32,"beta_fast":32,)"
           R"("beta_slow":1,"truncate":false,"original_max_position_embeddings":64})")},
      {"gemma3 per layer type", with_members(testing::kGemma3,
           gemma3_layers + R"(,"rope_theta":1000000,"rope_local_base_freq":10000,)"
           R"("rope_scaling":{"rope_type":"linear","factor":8})"),
       config_json(testing::kGemma3,
           gemma3_layers + R"(,"rope_parameters":{"sliding_attention":{"rope_type":"default",)"
           R"("rope_theta":10000},"full_attention":{"rope_type":"linear","factor":8,"rope_theta":1000000}})")},
      {"qwen3_moe expert count", testing::kQwen3Moe,
       config_json(testing::kQwen3Moe, R"("num_local_experts":4)", {"num_experts"})},
      {"deepseek_v3 without topk_method", testing::kDeepseekV3,
       config_json(testing::kDeepseekV3, "", {"topk_method"})},
      {"deepseek_v3 rope_parameters", with_members(testing::kDeepseekV3, R"("rope_theta":20000)"),
       config_json(testing::kDeepseekV3, R"("rope_parameters":{"rope_type":"default","rope_theta":20000})")},
      {"gemma4 per_layer_config", with_members(testing::kGemma4, R"("global_head_dim":16)"),
       config_json(testing::kGemma4, R"("per_layer_config":{"04":{"head_dim":16}})", {"global_head_dim"})},
      {"mistral3 wrapper", with_members(testing::kLlama, R"("model_type":"mistral","eos_token_id":2)"),
       Json::parse(R"({"model_type":"mistral3","eos_token_id":2,"text_config":)" +
                   with_members(testing::kLlama, R"("model_type":"mistral")") + "}")},
  };
  for (const Pair& p : pairs) {
    // Declared ahead of the macros because the assignments happen inside them. If a read throws,
    // the failure is recorded, the config keeps its default values and the loop goes on.
    DecoderConfig older, newer;
    EXPECT_NO_THROW(older = read_config(p.older)) << p.label;
    EXPECT_NO_THROW(newer = DecoderConfig::from_json(p.newer)) << p.label;
    expect_same(older, newer, p.label);
  }
}

TEST(ConfigSchemaTest, RotarySettingsTheReaderCannotHonourFailNamingThem) {
  using testing::with_members;
  struct Case {
    const char* label;
    std::string config;
    std::string message;
  };
  // Hidden size 32 over 2 heads gives a head width of 16 and so 8 rotary pairs, the 8 that the
  // longrope message below asks for.
  const std::string phi3 =
      R"({"model_type":"phi3","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
      R"("num_hidden_layers":2,"num_attention_heads":2,"num_key_value_heads":1,)"
      R"("original_max_position_embeddings":64,"max_position_embeddings":256})";
  // A row breaks one rule on an otherwise valid text, so the expected check is the one that fires:
  // the gemma4 unknown key sits on layer 4, which exists, while the next row names layer 9 of a
  // five-layer model. The smollm3 row lists one no_rope_layers entry for two layers.
  const Case cases[] = {
      {"dynamic rope in rope_parameters",
       with_members(testing::kLlama, R"("rope_parameters":{"rope_type":"dynamic","factor":2})"),
       "nerrin: llama: rope_scaling type 'dynamic' is not supported"},
      {"partial rotation of a llama", with_members(testing::kLlama,
           R"("rope_parameters":{"rope_type":"default","partial_rotary_factor":0.5})"),
       "nerrin: llama: partial_rotary_factor is not supported"},
      {"gemma3 sliding layers scaled", with_members(testing::kGemma3,
           R"("rope_parameters":{"sliding_attention":{"rope_type":"linear","factor":2},)"
           R"("full_attention":{"rope_type":"default"}})"),
       "nerrin: gemma3: sliding rope_type 'linear' is not supported"},
      {"gemma4 override of an unknown key", with_members(testing::kGemma4,
           R"("per_layer_config":{"4":{"sliding_window":3}})"),
       "nerrin: gemma4: per_layer_config key 'sliding_window' is not supported"},
      {"gemma4 override of no layer", with_members(testing::kGemma4,
           R"("per_layer_config":{"9":{"head_dim":16}})"),
       "nerrin: gemma4: per_layer_config entry '9' names no layer"},
      {"longrope on a llama", with_members(testing::kLlama,
           R"("rope_parameters":{"rope_type":"longrope","short_factor":[1],"long_factor":[1]})"),
       "nerrin: llama: rope_scaling type 'longrope' is not supported"},
      {"longrope factors of the wrong count", with_members(phi3,
           R"("rope_parameters":{"rope_type":"longrope","short_factor":[1,1],"long_factor":[1,1]})"),
       "nerrin: phi3: longrope short_factor must have 8 entries"},
      {"smollm3 no_rope_layers of the wrong count",
       R"({"model_type":"smollm3","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
       R"("num_hidden_layers":2,"num_attention_heads":2,"no_rope_layers":[1]})",
       "nerrin: smollm3: no_rope_layers length mismatch"},
  };
  for (const Case& c : cases) {
    // Comparing the full text, not just that something threw, shows that the error names both the
    // family and the setting.
    EXPECT_EQ(error_of([&] { DecoderConfig::from_json(Json::parse(c.config)); }), c.message) << c.label;
  }
}

TEST(ConfigSchemaTest, Phi3AndSmolLM3Settings) {
  // The head width is 32 / 2 = 16, of which partial_rotary_factor 0.75 rotates 12 dimensions, or 6
  // pairs; hence six entries in each factor list.
  const DecoderConfig phi3 = DecoderConfig::from_json(Json::parse(
      R"({"model_type":"phi3","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
      R"("num_hidden_layers":2,"num_attention_heads":2,"num_key_value_heads":1,)"
      R"("max_position_embeddings":256,"rope_parameters":{"rope_type":"longrope","rope_theta":10000,)"
      R"("partial_rotary_factor":0.75,"original_max_position_embeddings":64,)"
      R"("short_factor":[1,2,1,1,1,1],"long_factor":[4,4,4,4,4,4]}})"));
  EXPECT_TRUE(phi3.fused_qkv);
  EXPECT_TRUE(phi3.fused_gate_up);
  EXPECT_EQ(phi3.rotary_dim, 12);
  EXPECT_EQ(phi3.rope_context_limit, 64);
  // sqrt(1 + ln(256 / 64) / ln(64)): the attention factor on cos and sin.
  EXPECT_FLOAT_EQ(phi3.rope_magnitude, static_cast<float>(std::sqrt(1.0 + std::log(4.0) / std::log(64.0))));
  const std::vector<double> freq = phi3.rope_inv_freq(false);
  // ASSERT ends the test here, since with fewer entries freq[1] below could read past the end.
  ASSERT_EQ(freq.size(), 6u);
  // Pair 1 alone has a short factor other than 1, so this entry shows which list was applied: 1 /
  // 10000^(2/12) is about 0.2154, halved to 0.1077, where the long factor 4 would give 0.0539.
  EXPECT_DOUBLE_EQ(freq[1], 1.0 / std::pow(10000.0, 2.0 / 12.0) / 2.0) << "short factors divide";

  const DecoderConfig smol = DecoderConfig::from_json(Json::parse(
      R"({"model_type":"smollm3","vocab_size":64,"hidden_size":32,"intermediate_size":48,)"
      R"("num_hidden_layers":8,"num_attention_heads":2,"no_rope_layer_interval":4})"));
  std::vector<bool> nope(8, false);
  // With interval 4, layer j is picked when j + 1 is a multiple of 4: indices 3 and 7 of the
  // eight.
  nope[3] = nope[7] = true;
  EXPECT_EQ(smol.nope_layers, nope) << "every fourth layer without rotary positions";
}

}  // namespace
}  // namespace nerrin
