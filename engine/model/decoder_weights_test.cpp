// Binding tiny generated checkpoints: every family binds, and each change of
// one tensor (deleted, reshaped, added) ends the load with its message.

#include "engine/model/decoder_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/model/config_test_support.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::ExpertLayout;
using testing::TempDir;
using testing::TinyModel;
using testing::with_members;

std::shared_ptr<DecoderWeights> load_model(const TinyModel& model, const TempDir& dir) {
  return testing::write_and_load(model, dir.path());
}

// Each call writes into a directory of its own, so no tensor file of an earlier case can be picked
// up by a later one.
std::string load_message(const TinyModel& model) {
  TempDir dir;
  return testing::error_of([&] { load_model(model, dir); });
}

const std::string kGemma3Small = with_members(testing::kGemma3, R"("vocab_size":64)");
// Six layers alternate sliding and full attention, and the last two own no key/value cache. With 4
// per-layer inputs for each of 6 layers, the per-layer embedding needs 4 * 6 = 24 columns, the
// number that the binding checks and the shape messages below rely on.
const std::string kGemma4PerLayer = with_members(testing::kGemma4,
    R"("num_hidden_layers":6,"hidden_size_per_layer_input":4,"num_kv_shared_layers":2,)"
    R"("attention_k_eq_v":true,"num_global_key_value_heads":1,"use_double_wide_mlp":true,)"
    R"("layer_types":["sliding_attention","full_attention","sliding_attention",)"
    R"("full_attention","sliding_attention","full_attention"])");
// Turns on the expert block beside the ordinary MLP, with four experts, so the router has four
// rows and there are four per-expert scales.
const std::string kGemma4Experts = with_members(testing::kGemma4,
    R"("enable_moe_block":true,"num_experts":4,"top_k_experts":2,"moe_intermediate_size":8)");
// Used twice: with stacked experts it has to bind, and with the fused layout the same
// configuration has to be refused.
const std::string kQwen3VlMoe = with_members(testing::kQwen3Vl,
    R"("model_type":"qwen3_vl_moe_text","num_experts":4,"num_experts_per_tok":2,"moe_intermediate_size":16)");

// Loads one tiny checkpoint per model family. The loop at the end asserts what holds for each of
// them, and a case's own check looks at the members that set its family apart.
TEST(DecoderWeightsTest, EveryFamilyBinds) {
  struct Case {
    const char* label;
    std::string config;
    ExpertLayout layout = ExpertLayout::stacked;
    bool fused_linear = false;
    // The default does nothing but must be callable: the loop invokes check without testing it,
    // and an empty std::function would throw. Cases without a check rest on the common assertions.
    std::function<void(const DecoderWeights&)> check = [](const DecoderWeights&) {};
  };
  const std::vector<Case> cases = {
      {"llama", testing::kLlama, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         // A layer with two norms keeps the second in pre_mlp_norm and leaves the post-attention
         // and post-MLP members empty, since nothing is normalized after those steps.
         EXPECT_EQ(w.layers[0].pre_mlp_norm.size(), 32u);
         EXPECT_TRUE(w.layers[0].post_attention_norm.empty());
         EXPECT_TRUE(w.layers[0].post_mlp_norm.empty());
         // Keys and values have fewer heads than queries: two heads of width 8 give 16 rows,
         // against 32 for the query.
         EXPECT_EQ(w.layers[1].v_proj.rows, 16);
       }},
      {"qwen2 with biases", with_members(testing::kLlama, R"("model_type":"qwen2")"), ExpertLayout::stacked,
       false, [](const DecoderWeights& w) { EXPECT_EQ(w.layers[0].k_bias.size(), 16u); }},
      {"qwen3 with q/k norms", with_members(testing::kLlama, R"("model_type":"qwen3")"),
       ExpertLayout::stacked, false, [](const DecoderWeights& w) { EXPECT_EQ(w.layers[0].k_norm.size(), 8u); }},
      {"gpt_oss", testing::kGptOss, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         EXPECT_EQ(w.layers[0].sinks.size(), 4u);
         EXPECT_EQ(w.layers[0].o_bias.size(), 32u);
         EXPECT_EQ(w.layers[0].router_bias.size(), 4u);
         // The biases of the experts lie end to end in one vector, 4 experts of 32 outputs each,
         // so expert e starts at e * 32.
         EXPECT_EQ(w.layers[0].expert_down_bias.size(), 4u * 32u);
         EXPECT_EQ(w.layers[0].gate_proj.rows, 0);  // experts only
       }},
      {"gpt_oss per expert", testing::kGptOss, ExpertLayout::per_expert, false,
       [](const DecoderWeights& w) { EXPECT_EQ(w.layers[1].expert_up_bias.size(), 4u * 16u); }},
      {"glm4_moe", testing::kGlm4Moe, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         // The first layer of this model is dense and the experts begin in layer 1, so the expert
         // lists must be empty in one and hold eight matrices in the other.
         EXPECT_EQ(w.layers[0].expert_gate.size(), 0u);
         EXPECT_EQ(w.layers[1].expert_gate.size(), 8u);
         EXPECT_EQ(w.layers[1].score_correction_bias.size(), 8u);
         EXPECT_EQ(w.layers[1].shared_down_proj.cols, 16);
       }},
      {"qwen3_moe", testing::kQwen3Moe, ExpertLayout::fused},
      {"gemma3", kGemma3Small, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) { EXPECT_EQ(w.layers[1].post_mlp_norm.size(), 32u); }},
      {"gemma4 with per-layer inputs and shared caches", kGemma4PerLayer, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         // 4 inputs for each of the 6 layers.
         EXPECT_EQ(w.embed_tokens_per_layer.cols, 24);
         EXPECT_EQ(w.per_layer_projection_norm.size(), 4u);
         EXPECT_EQ(w.layers[1].v_proj.rows, 0);   // keys are the values
         EXPECT_EQ(w.layers[1].k_proj.rows, 16);  // one global kv head of width 16
         // A layer that reads another's cache computes no keys, so neither its key matrix nor its
         // key norm may be bound.
         EXPECT_EQ(w.layers[4].k_proj.rows, 0);   // reads layer 2's cache
         EXPECT_TRUE(w.layers[4].k_norm.empty());
         EXPECT_EQ(w.layers[5].down_proj.cols, 96);
         EXPECT_EQ(w.layers[5].per_layer_projection.cols, 4);
       }},
      {"gemma4 with experts", kGemma4Experts, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         EXPECT_EQ(w.layers[0].per_expert_scale.size(), 4u);
         // This family runs the dense MLP and the experts in the same layer, so down_proj is bound
         // together with the router.
         EXPECT_EQ(w.layers[0].down_proj.rows, 32);
         EXPECT_EQ(w.layers[0].router.rows, 4);
       }},
      {"deepseek_v3", testing::kDeepseekV3, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         EXPECT_EQ(w.layers[0].q_a_norm.size(), 8u);
         // The four value views, one per head, are cut from kv_b_proj. embed_q stays empty because
         // this checkpoint stores the joined matrix and not the absorbed pair.
         EXPECT_EQ(w.layers[0].unembed_out.size(), 4u);
         EXPECT_TRUE(w.layers[0].embed_q.empty());
         EXPECT_EQ(w.layers[2].shared_gate_proj.rows, 16);
       }},
      {"deepseek_v2", testing::kDeepseekV2, ExpertLayout::per_expert, false,
       [](const DecoderWeights& w) { EXPECT_EQ(w.layers[0].q_proj.cols, 32); }},
      {"glm4_moe_lite", testing::kGlm4MoeLite},
      {"qwen3_5", testing::kQwen3_5, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         // 64 channels with a kernel of 4; the dimension of size 1 adds nothing.
         EXPECT_EQ(w.layers[0].conv1d.size(), 64u * 4u);
         EXPECT_EQ(w.layers[0].in_proj_qkv.rows, 64);
         EXPECT_EQ(w.layers[3].q_proj.rows, 128);  // query and output gate
         // The generated convolution has its kernel last, which leaves the norm weights one short
         // of their value.
         EXPECT_EQ(w.config.norm_offset, 1.0f);
       }},
      {"qwen3_5_moe", testing::kQwen3_5Moe, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) { EXPECT_EQ(w.layers[2].shared_expert_gate.rows, 1); }},
      {"qwen3_next fused", testing::kQwen3Next, ExpertLayout::fused, true,
       [](const DecoderWeights& w) {
         // The fused projection replaces the split ones, so in_proj_qkv has to stay unbound;
         // otherwise both forms would be present at once.
         EXPECT_EQ(w.layers[0].in_proj_qkvz.rows, 96);
         EXPECT_EQ(w.layers[0].in_proj_qkv.rows, 0);
       }},
      {"corvid_plume", testing::kCorvidPlume, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         // A norm without stored weights must scale by one. As norm_offset is 1 here, the vector
         // is filled with 1 - 1 = 0.
         EXPECT_EQ(w.layers[0].q_norm, std::vector<float>(8, 0.0f));  // weightless: 1 - offset
         EXPECT_EQ(w.layers[0].attn_gate_proj.rows, 32);
       }},
      {"qwen3_vl", testing::kQwen3Vl},
      {"qwen3_vl_moe", kQwen3VlMoe},
      {"qwen2_5_vl", testing::kQwen2_5Vl},
      {"glm_ocr", testing::kGlmOcr, ExpertLayout::stacked, false,
       [](const DecoderWeights& w) {
         EXPECT_EQ(w.layers[0].gate_proj.rows, 48);
         // Gate and up are two views into one stored matrix of 96 rows. The second half begins
         // after 48 rows of 32 F32 values, 48 * 32 * 4 = 6144 bytes in.
         EXPECT_EQ(w.layers[0].up_proj.dense, w.layers[0].gate_proj.dense + 48 * 32 * 4);
         EXPECT_EQ(w.layers[0].post_attention_norm.size(), 32u);
       }},
  };
  for (const Case& c : cases) {
    // Adds the family's label to each failure inside the loop, as the common assertions do not
    // name it.
    SCOPED_TRACE(c.label);
    TinyModel model(c.config, c.layout, c.fused_linear);
    TempDir dir;
    std::shared_ptr<DecoderWeights> w;
    // ASSERT leaves the whole test, so a family that fails to load also keeps the later ones from
    // running; going on would dereference a null pointer.
    ASSERT_NO_THROW(w = load_model(model, dir));
    // Also an ASSERT, because the checks index into layers.
    ASSERT_EQ(static_cast<int32_t>(w->layers.size()), w->config.num_hidden_layers);
    EXPECT_EQ(w->embed_tokens.rows, w->config.vocab_size);
    EXPECT_EQ(w->lm_head.rows, w->config.vocab_size);
    EXPECT_FALSE(w->tied_embeddings);
    EXPECT_FALSE(w->mtp.has_value());
    for (const DecoderLayer& layer : w->layers) {
      EXPECT_EQ(static_cast<int32_t>(layer.input_norm.size()), w->config.hidden_size);
    }
    c.check(*w);
  }
}

// One change to a tiny checkpoint and the complete message it must cause. The layout members come
// last with defaults, so only cases about another expert or projection layout name them.
struct Mutation {
  const char* label;
  std::string config;
  std::function<void(TinyModel&)> change;
  std::string message;
  ExpertLayout layout = ExpertLayout::stacked;
  bool fused_linear = false;
};

// Builds the model afresh for each case, so changes do not add up. EXPECT lets the remaining cases
// run after a mismatch, and the label tells which one failed.
void expect_mutations(const std::vector<Mutation>& cases) {
  for (const Mutation& m : cases) {
    TinyModel model(m.config, m.layout, m.fused_linear);
    m.change(model);
    EXPECT_EQ(load_message(model), m.message) << m.label;
  }
}

// These helpers return the change as a function that runs later, inside expect_mutations. They
// capture by value because their parameters are gone by then.
auto removing(std::string name) {
  return [name](TinyModel& m) { m.remove(name); };
}
auto reshaping(std::string name, std::vector<int64_t> shape) {
  return [name, shape](TinyModel& m) { m.reshape(name, shape); };
}
auto adding(std::string name, std::vector<int64_t> shape) {
  return [name, shape](TinyModel& m) { m.put(name, shape); };
}
// For cases whose configuration alone, or its expert layout, is enough to make the load fail.
auto unchanged() {
  return [](TinyModel&) {};
}

// Covers what load() checks outside the layers. The expected embedding and head are both [64, 32],
// and the cases are off in one dimension at a time. The convolution is tried with two dimensions
// and with [64, 2, 2], where no dimension is 1 and the layout cannot be told. In the last
// vocabulary case the tensor is left alone: the configuration asks for 32 rows and the table has
// 64.
TEST(DecoderWeightsTest, ModelLevelMessages) {
  expect_mutations({
      {"fp8 checkpoint", with_members(testing::kLlama, R"("quantization_config":{"quant_method":"fp8"})"),
       unchanged(), "nerrin: llama: fp8 checkpoints are not supported; convert to MLX (or BF16) first"},
      {"embedding rows", testing::kLlama, reshaping("model.embed_tokens.weight", {63, 32}),
       "nerrin: llama: embed_tokens shape mismatch"},
      {"embedding cols", testing::kLlama, reshaping("model.embed_tokens.weight", {64, 31}),
       "nerrin: llama: embed_tokens shape mismatch"},
      {"head rows", testing::kLlama, reshaping("lm_head.weight", {65, 32}),
       "nerrin: llama: lm_head shape mismatch"},
      {"head cols", testing::kLlama, reshaping("lm_head.weight", {64, 16}),
       "nerrin: llama: lm_head shape mismatch"},
      {"untied without head", with_members(testing::kLlama, R"("tie_word_embeddings":false)"),
       removing("lm_head.weight"), "nerrin: llama: tie_word_embeddings is false but the checkpoint has no lm_head"},
      {"final norm", testing::kLlama, removing("model.norm.weight"),
       "nerrin: checkpoint: missing tensor model.norm.weight"},
      {"final norm size", testing::kLlama, reshaping("model.norm.weight", {31}),
       "nerrin: model.norm.weight: expected 32 elements"},
      {"first conv layout", testing::kQwen3_5, reshaping("model.layers.0.linear_attn.conv1d.weight", {64, 4}),
       "nerrin: qwen3_5: conv1d shape"},
      {"first conv without unit dimension", testing::kQwen3_5,
       reshaping("model.layers.0.linear_attn.conv1d.weight", {64, 2, 2}), "nerrin: qwen3_5: conv1d shape"},
      {"per-layer embedding", kGemma4PerLayer, reshaping("model.embed_tokens_per_layer.weight", {64, 23}),
       "nerrin: gemma4: embed_tokens_per_layer shape mismatch"},
      {"per-layer embedding rows", with_members(kGemma4PerLayer, R"("vocab_size_per_layer_input":32)"),
       unchanged(), "nerrin: gemma4: embed_tokens_per_layer shape mismatch"},
      {"per-layer projection", kGemma4PerLayer, reshaping("model.per_layer_model_projection.weight", {24, 16}),
       "nerrin: gemma4: per_layer_model_projection shape mismatch"},
  });
}

// Two kinds of message appear here. A bias that the family does not use is reported with the full
// name of its matrix, because ignoring it would change the results without a sign; a wrong shape
// is reported with the layer's name only.
TEST(DecoderWeightsTest, AttentionMessages) {
  const std::string x = "model.layers.0";
  // The changed shapes sit close to valid ones. Keys with 24 rows would be three heads where the
  // configuration has two. The qwen3_5 query with 64 rows is a complete query without its output
  // gate, which needs 128. The fused MLP with 48 rows holds just one of the two halves that make
  // up 96.
  expect_mutations({
      {"q bias without attention_bias", testing::kLlama, adding(x + ".self_attn.q_proj.bias", {32}),
       "nerrin: model.layers.0.self_attn.q_proj: unexpected bias for llama"},
      {"v bias without attention_bias", testing::kLlama, adding(x + ".self_attn.v_proj.bias", {16}),
       "nerrin: model.layers.0.self_attn.v_proj: unexpected bias for llama"},
      {"missing bias with attention_bias", with_members(testing::kLlama, R"("model_type":"qwen2")"),
       removing(x + ".self_attn.v_proj.bias"), "nerrin: checkpoint: missing tensor model.layers.0.self_attn.v_proj.bias"},
      {"o bias", testing::kLlama, adding(x + ".self_attn.o_proj.bias", {32}),
       "nerrin: model.layers.0.self_attn.o_proj: unexpected bias for llama"},
      {"gate bias", testing::kCorvidPlume, adding(x + ".self_attn.gate_proj.bias", {32}),
       "nerrin: model.layers.0.self_attn.gate_proj: unexpected bias for corvid_plume"},
      {"mlp bias", testing::kLlama, adding(x + ".mlp.up_proj.bias", {48}),
       "nerrin: model.layers.0.mlp.up_proj: unexpected bias for llama"},
      {"q norm on weightless norms", testing::kCorvidPlume, adding(x + ".self_attn.q_norm.weight", {8}),
       "nerrin: model.layers.0: unexpected q_norm for corvid_plume"},
      {"q norm missing", with_members(testing::kLlama, R"("model_type":"qwen3")"),
       removing(x + ".self_attn.q_norm.weight"), "nerrin: checkpoint: missing tensor model.layers.0.self_attn.q_norm.weight"},
      {"k shape", testing::kLlama, reshaping(x + ".self_attn.k_proj.weight", {24, 32}), "nerrin: model.layers.0: k/v shape"},
      {"v shape", testing::kLlama, reshaping(x + ".self_attn.v_proj.weight", {16, 31}), "nerrin: model.layers.0: k/v shape"},
      {"gate shape", testing::kCorvidPlume, reshaping(x + ".self_attn.gate_proj.weight", {16, 32}),
       "nerrin: model.layers.0: gate_proj shape"},
      {"q shape", testing::kLlama, reshaping(x + ".self_attn.q_proj.weight", {16, 32}), "nerrin: model.layers.0: q_proj shape"},
      {"q without its output gate", testing::kQwen3_5, reshaping("model.layers.3.self_attn.q_proj.weight", {64, 32}),
       "nerrin: model.layers.3: q_proj shape"},
      {"o shape", testing::kLlama, reshaping(x + ".self_attn.o_proj.weight", {32, 16}), "nerrin: model.layers.0: o_proj shape"},
      {"sinks", testing::kGptOss, reshaping(x + ".self_attn.sinks", {3}),
       "nerrin: model.layers.0.self_attn.sinks: expected 4 elements"},
      {"mlp shape", testing::kLlama, reshaping(x + ".mlp.down_proj.weight", {32, 47}), "nerrin: model.layers.0: mlp shape"},
      {"fused mlp bias", testing::kGlmOcr, adding(x + ".mlp.gate_up_proj.bias", {96}),
       "nerrin: model.layers.0.mlp.gate_up_proj: unexpected bias"},
      {"fused mlp shape", testing::kGlmOcr, reshaping(x + ".mlp.gate_up_proj.weight", {48, 32}),
       "nerrin: model.layers.0.mlp.gate_up_proj: shape mismatch"},
      {"per-layer input", kGemma4PerLayer, reshaping(x + ".per_layer_input_gate.weight", {4, 16}),
       "nerrin: model.layers.0: per-layer input shape"},
      {"layer scalar", kGemma4PerLayer, removing("model.layers.5.layer_scalar"),
       "nerrin: checkpoint: missing tensor model.layers.5.layer_scalar"},
  });
}

// Linear-attention layers come with split or fused projections, and each form has its own shape
// message. Biases are refused for the convolution as well as for the projections.
TEST(DecoderWeightsTest, LinearAttentionMessages) {
  const std::string y = "model.layers.0.linear_attn.";
  // Layer 0 fixes the convolution layout for the model, so turning layer 1 to [64, 4, 1] is an
  // error even though that shape would be accepted in a model that used it throughout.
  expect_mutations({
      {"conv bias", testing::kQwen3_5, adding(y + "conv1d.bias", {64}),
       "nerrin: model.layers.0.linear_attn.conv1d: unexpected bias for qwen3_5"},
      {"projection bias", testing::kQwen3_5, adding(y + "in_proj_a.bias", {4}),
       "nerrin: model.layers.0.linear_attn.in_proj_a: unexpected bias for qwen3_5"},
      {"split projection", testing::kQwen3_5, reshaping(y + "in_proj_z.weight", {16, 32}),
       "nerrin: model.layers.0: in_proj shape"},
      {"fused projection", testing::kQwen3Next, reshaping(y + "in_proj_ba.weight", {4, 32}),
       "nerrin: model.layers.0: in_proj_qkvz/in_proj_ba shape", ExpertLayout::stacked, true},
      {"later conv in the other layout", testing::kQwen3_5,
       reshaping("model.layers.1.linear_attn.conv1d.weight", {64, 4, 1}), "nerrin: model.layers.1: conv1d shape"},
      {"out projection", testing::kQwen3_5, reshaping(y + "out_proj.weight", {32, 16}),
       "nerrin: model.layers.0: out_proj shape"},
      {"decay", testing::kQwen3_5, removing(y + "A_log"),
       "nerrin: checkpoint: missing tensor model.layers.0.linear_attn.A_log"},
  });
}

// Latent attention with 4 heads: kv_b_proj has 64 rows, 8 for the key and 8 for the value of each
// head, and reads a latent of 16. The low-rank query passes through 8 values, so a q_b_proj with 9
// columns does not fit its partner.
TEST(DecoderWeightsTest, LatentAttentionMessages) {
  const std::string z = "model.layers.0.self_attn.";
  expect_mutations({
      {"latent bias", testing::kDeepseekV3, adding(z + "kv_b_proj.bias", {64}),
       "nerrin: model.layers.0.self_attn.kv_b_proj: unexpected bias for deepseek_v3"},
      {"direct query", testing::kDeepseekV2, reshaping(z + "q_proj.weight", {47, 32}),
       "nerrin: model.layers.0: q_proj shape"},
      {"low-rank query", testing::kDeepseekV3, reshaping(z + "q_b_proj.weight", {48, 9}),
       "nerrin: model.layers.0: q_a_proj/q_b_proj shape"},
      {"compressed keys", testing::kDeepseekV3, reshaping(z + "kv_a_proj_with_mqa.weight", {16, 32}),
       "nerrin: model.layers.0: kv_a_proj_with_mqa shape"},
      {"key/value up-projection", testing::kDeepseekV3, reshaping(z + "kv_b_proj.weight", {64, 15}),
       "nerrin: model.layers.0: kv_b_proj shape"},
      {"output", testing::kDeepseekV3, reshaping(z + "o_proj.weight", {32, 16}), "nerrin: model.layers.0: o_proj shape"},
      {"absorbed heads", testing::kDeepseekV3,
       [z](TinyModel& m) {
         // The absorbed pair is added while kv_b_proj is still in the checkpoint, and the messages
         // show that the pair is what gets bound. Three heads where four are needed must be
         // reported as a count, not as a shape.
         m.put(z + "embed_q.weight", {3, 16, 8});
         m.put(z + "unembed_out.weight", {4, 8, 16});
       },
       "nerrin: model.layers.0: expected 4 heads of embed_q"},
      {"absorbed query shape", testing::kDeepseekV3,
       [z](TinyModel& m) {
         // The head count is right and the last dimension is 9 where the key width is 8, so this
         // reaches the shape check behind the count check.
         m.put(z + "embed_q.weight", {4, 16, 9});
         m.put(z + "unembed_out.weight", {4, 8, 16});
       },
       "nerrin: model.layers.0: embed_q shape"},
      {"absorbed value heads", testing::kDeepseekV3,
       [z](TinyModel& m) {
         // embed_q is valid here, so the load gets past it and the surplus fifth head of
         // unembed_out is what it reports.
         m.put(z + "embed_q.weight", {4, 16, 8});
         m.put(z + "unembed_out.weight", {5, 8, 16});
       },
       "nerrin: model.layers.0: expected 4 heads of unembed_out"},
      {"absorbed value shape", testing::kDeepseekV3,
       [z](TinyModel& m) {
         // Each value view needs 8 rows, the value width of a head; 7 must fail although the count
         // of heads and the latent width agree.
         m.put(z + "embed_q.weight", {4, 16, 8});
         m.put(z + "unembed_out.weight", {4, 7, 16});
       },
       "nerrin: model.layers.0: unembed_out shape"},
  });
}

// Goes through the expert layouts: stacked tensors of [experts, rows, columns], one tensor per
// expert, and gate and up fused into one. The cases target layer 1, except for the last two, which
// fail in layer 0.
TEST(DecoderWeightsTest, ExpertMessages) {
  const std::string x = "model.layers.1";
  // A wrong first dimension is reported as a count of experts and a wrong later one as a shape:
  // [3, 32, 16] lacks an expert, while [4, 17, 32] has a row too many. A fused tensor of [4, 16,
  // 32] has rows for just one of its halves, as gate and up take 16 each. The missing per-expert
  // matrix is that of expert 3, the last of four, so the binding has to look at the whole range.
  expect_mutations({
      {"router", testing::kQwen3Moe, reshaping(x + ".mlp.gate.weight", {3, 32}), "nerrin: model.layers.1: router shape"},
      {"router bias", testing::kGptOss, removing(x + ".mlp.router.bias"),
       "nerrin: checkpoint: missing tensor model.layers.1.mlp.router.bias"},
      {"score correction", testing::kDeepseekV3, removing(x + ".mlp.gate.e_score_correction_bias"),
       "nerrin: checkpoint: missing tensor model.layers.1.mlp.gate.e_score_correction_bias"},
      {"shared expert", testing::kGlm4Moe, reshaping(x + ".mlp.shared_experts.down_proj.weight", {32, 8}),
       "nerrin: model.layers.1: shared expert shape"},
      {"shared expert gate", testing::kQwen3_5Moe, reshaping(x + ".mlp.shared_expert_gate.weight", {2, 32}),
       "nerrin: model.layers.1: shared_expert_gate shape"},
      {"stacked expert shape", testing::kQwen3Moe, reshaping(x + ".mlp.switch_mlp.up_proj.weight", {4, 17, 32}),
       "nerrin: model.layers.1: expert shape"},
      {"stacked expert count", testing::kQwen3Moe, reshaping(x + ".mlp.switch_mlp.down_proj.weight", {3, 32, 16}),
       "nerrin: model.layers.1: expected 4 experts"},
      {"stacked not 3-D", testing::kQwen3Moe, reshaping(x + ".mlp.switch_mlp.gate_proj.weight", {64, 32}),
       "nerrin: model.layers.1.mlp.switch_mlp.gate_proj: expert weights must be 3-D"},
      {"unexpected stacked bias", testing::kQwen3Moe, adding(x + ".mlp.switch_mlp.up_proj.bias", {64}),
       "nerrin: model.layers.1: unexpected expert bias for qwen3_moe"},
      {"unexpected per-expert bias", testing::kQwen3Moe, adding(x + ".mlp.experts.0.down_proj.bias", {32}),
       "nerrin: model.layers.1: unexpected expert bias for qwen3_moe", ExpertLayout::per_expert},
      {"missing per-expert matrix", testing::kQwen3Moe, removing(x + ".mlp.experts.3.gate_proj.weight"),
       "nerrin: checkpoint: missing tensor model.layers.1.mlp.experts.3.gate_proj.weight", ExpertLayout::per_expert},
      {"fused halves", testing::kQwen3Moe, reshaping(x + ".mlp.experts.gate_up_proj", {4, 16, 32}),
       "nerrin: model.layers.1: expert shape", ExpertLayout::fused},
      {"fused count", testing::kQwen3Moe, reshaping(x + ".mlp.experts.down_proj", {5, 32, 16}),
       "nerrin: model.layers.1: expected 4 experts", ExpertLayout::fused},
      {"fused Qwen3-VL-MoE", kQwen3VlMoe, unchanged(),
       "nerrin: model.layers.0: Transformers' fused, transposed Qwen3-VL-MoE experts are not supported; "
       "convert with MLX-VLM",
       ExpertLayout::fused},
      {"expert layer with a dense MLP", kGemma4Experts, removing("model.layers.0.router.per_expert_scale"),
       "nerrin: checkpoint: missing tensor model.layers.0.router.per_expert_scale"},
  });
}

}  // namespace
}  // namespace nerrin
