// The GPU decoder against the CPU decoder on tiny generated models: the same
// greedy tokens, and logits within kLogitTolerance, for prefill in one pass
// or in chunks and for decoding. Runs on any Vulkan device; Mesa's CPU
// driver is enough.

#include "engine/gpu/decoder_gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/cpu/make_decoder_cpu.h"
#include "engine/cpu/varied_weights.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_device.h"
#include "engine/loading/load_model.h"
#include "engine/model/config_test_support.h"
#include "engine/model/testing/quantize_tiny_model.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::error_of;

// Largest difference allowed between a GPU and a CPU logit. The two sum in
// different orders (the CPU takes norms in double precision), so they agree
// to rounding, not bit for bit.
constexpr float kLogitTolerance = 2e-4f;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

const std::string kGemma4Shared = testing::with_members(
    testing::kGemma4,
    R"("num_hidden_layers":6,"hidden_size_per_layer_input":4,"num_kv_shared_layers":2,)"
    R"("attention_k_eq_v":true,"num_global_key_value_heads":1,"sliding_window":4,)"
    R"("final_logit_softcapping":5.0,"layer_types":["sliding_attention","full_attention",)"
    R"("sliding_attention","full_attention","sliding_attention","full_attention"])");

const std::string kGemma4Experts = testing::with_members(
    testing::kGemma4,
    R"("enable_moe_block":true,"num_experts":4,"top_k_experts":2,"moe_intermediate_size":8,"sliding_window":4)");

struct Family {
  const char* label;
  std::string config;
  int quant_bits;  // 0: F32 weights
  bool mxfp4 = false;
};

const Family kFamilies[] = {
    {"llama f32", testing::kLlama, 0},
    {"llama 4-bit", testing::kLlama, 4},
    {"llama 3-bit", testing::kLlama, 3},
    {"qwen2 attention biases", replaced(testing::kLlama, "llama", "qwen2"), 0},
    {"qwen3 query/key norms, 8-bit", replaced(testing::kLlama, "llama", "qwen3"), 8},
    {"mistral sliding window", testing::with_members(replaced(testing::kLlama, "llama", "mistral"), R"("sliding_window":4)"), 0},
    {"gemma3 sandwich norms, soft caps, local rotary",
     testing::with_members(testing::kGemma3,
                           R"("vocab_size":64,"sliding_window":4,"final_logit_softcapping":3.0,"attn_logit_softcapping":5.0)"),
     0},
    // Experts: softmax over all experts, each token to 2 of 4.
    {"qwen3_moe experts f32", testing::kQwen3Moe, 0},
    {"qwen3_moe experts 4-bit, renormalised", testing::with_members(testing::kQwen3Moe, R"("norm_topk_prob":true)"), 4},
    // Softmax over the chosen with a router bias, expert biases, the clamped
    // SwiGLU, attention sinks and alternating sliding windows.
    {"gpt_oss experts f32, sinks", testing::with_members(testing::kGptOss, R"("sliding_window":4)"), 0},
    {"gpt_oss experts MXFP4", testing::with_members(testing::kGptOss, R"("sliding_window":4)"), 4, true},
    // Sigmoid routing with a correction bias within the best of two groups,
    // shared experts, a dense first layer.
    {"glm4_moe grouped sigmoid, shared experts, 8-bit", testing::kGlm4Moe, 8},
    {"glm4_moe grouped sigmoid, scaled, 3 of 8", testing::with_members(testing::kGlm4Moe,
        R"("num_experts_per_tok":3,"routed_scaling_factor":2.5,"norm_topk_prob":true)"), 0},
    // Latent attention (with experts behind it): compressed queries, grouped
    // sigmoid routing, interleaved rotary pairs.
    {"deepseek_v3 latent attention f32", testing::kDeepseekV3, 0},
    {"deepseek_v3 latent attention 4-bit", testing::kDeepseekV3, 4},
    {"deepseek_v3 split rotary halves, yarn factor",
     testing::with_members(testing::kDeepseekV3,
                           R"("rope_interleave":false,"rope_scaling":{"type":"yarn","factor":4,)"
                           R"("original_max_position_embeddings":16,"beta_fast":32,"beta_slow":1,)"
                           R"("mscale":1,"mscale_all_dim":0.5})"),
     0},
    // Uncompressed queries, softmax routing over two shared experts.
    {"deepseek_v2 latent attention", testing::kDeepseekV2, 0},
    {"glm4_moe_lite latent attention 8-bit", testing::kGlm4MoeLite, 8},
    // Gated DeltaNet layers between full-attention layers with an output
    // gate and partial rotary.
    {"qwen3_5 gated delta net f32", testing::kQwen3_5, 0},
    {"qwen3_5 gated delta net 4-bit, 2 taps",
     testing::with_members(testing::kQwen3_5, R"("linear_conv_kernel_dim":2)"), 4},
    {"qwen3_5_moe gated shared expert", testing::kQwen3_5Moe, 0},
    {"qwen3_next fused projections", testing::kQwen3Next, 0},
    // The output gate from its own projection, unweighted query/key norms,
    // an embedding norm and an output multiplier.
    {"corvid_plume attention gate projection", testing::with_members(testing::kCorvidPlume, R"("sliding_window":5)"), 0},
    {"corvid_plume 4-bit", testing::kCorvidPlume, 4},
    // Per-layer inputs, layer scalars, value norms, full layers whose keys are
    // their values, and the last two layers reading earlier layers' caches.
    {"gemma4 per-layer inputs, shared caches", kGemma4Shared, 0},
    {"gemma4 per-layer inputs 4-bit", kGemma4Shared, 4},
    // Experts with their own router and norms beside the dense MLP.
    {"gemma4 experts beside the dense MLP", kGemma4Experts, 0},
};

LoadOptions options(int chunk) {
  LoadOptions o;
  o.max_context = 64;
  o.prefill_chunk = chunk;
  o.threads = 1;
  return o;
}

float max_difference(const float* a, const float* b, int n) {
  float most = 0;
  for (int i = 0; i < n; ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

int argmax(const float* v, int n) { return static_cast<int>(std::max_element(v, v + n) - v); }

// Prefill on both decoders, then `steps` greedy decoding steps: logits as
// on the CPU at every step.
void expect_prefill_and_steps(Model& cpu, Model& gpu, const std::vector<int>& prompt, int steps) {
  const int vocab = cpu.vocab_size();
  const float* want = cpu.prefill(prompt.data(), static_cast<int>(prompt.size()));
  ASSERT_LE(max_difference(gpu.prefill(prompt.data(), static_cast<int>(prompt.size())), want, vocab), kLogitTolerance);
  int token = argmax(want, vocab);
  for (int s = 0; s < steps; ++s) {
    const float* want_logits = cpu.decode(token);
    ASSERT_LE(max_difference(gpu.decode(token), want_logits, vocab), kLogitTolerance) << "step " << s;
    token = argmax(want_logits, vocab);
  }
}

class DecoderGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (metal_device_name().empty()) GTEST_SKIP() << "no Vulkan device on this machine";
  }
};

// Prefill in one pass and in chunks of 5 (the sliding families' window
// wraps in the ring), then greedy decoding: logits and tokens as on the CPU.
void expect_agreement(const std::shared_ptr<DecoderWeights>& weights) {
  const std::vector<int> prompt = {3, 9, 27, 17, 5, 60, 1, 44, 12, 9, 33, 2};
  const int steps = 16;
  const int vocab = weights->config.vocab_size;
  auto cpu = make_decoder_cpu(weights, options(16));
  const float* cpu_logits = cpu->prefill(prompt.data(), static_cast<int>(prompt.size()));
  std::vector<float> cpu_first(cpu_logits, cpu_logits + vocab);

  for (const int chunk : {16, 5}) {
    SCOPED_TRACE("prefill chunk " + std::to_string(chunk));
    auto gpu = make_decoder_metal(weights, options(chunk));
    EXPECT_STREQ(gpu->backend(), "metal");
    const float* logits = gpu->prefill(prompt.data(), static_cast<int>(prompt.size()));
    EXPECT_LE(max_difference(logits, cpu_first.data(), vocab), kLogitTolerance);
    EXPECT_EQ(gpu->position(), static_cast<int>(prompt.size()));

    auto reference = make_decoder_cpu(weights, options(16));
    const float* ref = reference->prefill(prompt.data(), static_cast<int>(prompt.size()));
    int token = argmax(ref, vocab);
    ASSERT_EQ(argmax(logits, vocab), token);
    for (int s = 0; s < steps; ++s) {
      const float* want_logits = reference->decode(token);
      const float* got = gpu->decode(token);
      ASSERT_LE(max_difference(got, want_logits, vocab), kLogitTolerance) << "step " << s;
      const int next = argmax(want_logits, vocab);
      ASSERT_EQ(argmax(got, vocab), next) << "step " << s;
      token = next;
    }
  }
}

TEST_F(DecoderGpuTest, AgreesWithTheCpuDecoderForEachFamily) {
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.label);
    testing::TempDir dir;
    testing::TinyModel tiny(family.config);
    testing::vary_weights(tiny);
    if (family.quant_bits > 0) testing::quantize_matrices(tiny, {family.quant_bits, 32, family.mxfp4});
    expect_agreement(testing::write_and_load(tiny, dir.path()));
  }
}

TEST_F(DecoderGpuTest, TiledExpertProductsAgreeWithTheCpuDecoder) {
  // Passes from 2 tokens on group the pairs by expert into tiles of up to 32;
  // a zero router sends all 48 tokens to experts 0 and 1: two tiles each,
  // the second one partial. Decoding takes the per-pair products.
  struct Case {
    const char* label;
    std::string config;
    int quant_bits;
    bool mxfp4;
    bool zero_router;
  };
  const Case cases[] = {
      {"qwen3_moe f32", testing::kQwen3Moe, 0, false, false},
      {"qwen3_moe zero router, 3-bit", testing::kQwen3Moe, 3, false, true},
      {"gpt_oss MXFP4 with expert biases", testing::kGptOss, 4, true, false},
      {"glm4_moe shared experts, 8-bit", testing::kGlm4Moe, 8, false, false},
      {"gemma4 experts beside the dense MLP", kGemma4Experts, 0, false, false},
  };
  std::vector<int> prompt;
  for (int i = 0; i < 48; ++i) prompt.push_back((i * 7 + 3) % 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    testing::TinyModel tiny(c.config);
    testing::vary_weights(tiny);
    if (c.zero_router) {
      const DecoderConfig config = DecoderConfig::from_json(Json::parse(c.config));
      for (int i = 0; i < config.num_hidden_layers; ++i) {
        const std::string router = "model.layers." + std::to_string(i) + ".mlp.gate.weight";
        ASSERT_TRUE(tiny.has(router));
        tiny.put_values(router, {config.num_experts, config.hidden_size},
                        std::vector<float>(static_cast<std::size_t>(config.num_experts * config.hidden_size), 0.0f));
      }
    }
    if (c.quant_bits > 0) testing::quantize_matrices(tiny, {c.quant_bits, 32, c.mxfp4});
    const auto weights = testing::write_and_load(tiny, dir.path());
    auto cpu = make_decoder_cpu(weights, options(48));
    LoadOptions tiled = options(48);
    tiled.tuning.moe_grouped_min_tokens = 2;
    expect_prefill_and_steps(*cpu, *make_decoder_metal(weights, tiled), prompt, 4);
  }
}

TEST_F(DecoderGpuTest, RouterTiesGoToTheLowerExperts) {
  // Zero routers give every expert the same logit: the lowest experts win,
  // and in grouped routing the lower of two equal groups is dropped.
  for (const std::string& config : {testing::kQwen3Moe, testing::kGlm4Moe}) {
    SCOPED_TRACE(config);
    testing::TempDir dir;
    testing::TinyModel tiny(config);
    testing::vary_weights(tiny);
    const DecoderConfig c = DecoderConfig::from_json(Json::parse(config));
    for (int i = 0; i < c.num_hidden_layers; ++i) {
      if (!c.is_expert(i)) continue;
      const std::string router = "model.layers." + std::to_string(i) + ".mlp.gate";
      ASSERT_TRUE(tiny.has(router + ".weight")) << router;
      tiny.put_values(router + ".weight", {c.num_experts, c.hidden_size},
                      std::vector<float>(static_cast<std::size_t>(c.num_experts * c.hidden_size), 0.0f));
      if (tiny.has(router + ".e_score_correction_bias"))
        tiny.put_values(router + ".e_score_correction_bias", {c.num_experts},
                        std::vector<float>(static_cast<std::size_t>(c.num_experts), 0.0f));
    }
    expect_agreement(testing::write_and_load(tiny, dir.path()));
  }
}

TEST_F(DecoderGpuTest, LatentAttentionFromStoredPerHeadMatrices) {
  // The up-projection stored as each head's query absorption ([rank, nope])
  // and value rows ([v, rank]), made here from a generated kv_b_proj.
  testing::TempDir dir;
  testing::TinyModel tiny(testing::kDeepseekV3);
  testing::vary_weights(tiny);
  const DecoderConfig c = DecoderConfig::from_json(Json::parse(testing::kDeepseekV3));
  const int heads = c.num_attention_heads, rank = c.kv_lora_rank, nope = c.qk_nope_head_dim, v = c.v_head_dim;
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string z = "model.layers." + std::to_string(i) + ".self_attn.";
    ASSERT_TRUE(tiny.has(z + "kv_b_proj.weight"));
    const testing::TinyTensor& kv_b = tiny.tensors().at(z + "kv_b_proj.weight");
    ASSERT_EQ(kv_b.dtype, DType::F32);
    const auto* w = reinterpret_cast<const float*>(kv_b.bytes.data());
    std::vector<float> embed, unembed;
    for (int h = 0; h < heads; ++h) {
      const float* head = w + static_cast<std::size_t>(h) * (nope + v) * rank;
      for (int r = 0; r < rank; ++r)
        for (int l = 0; l < nope; ++l) embed.push_back(head[l * rank + r]);
      unembed.insert(unembed.end(), head + nope * rank, head + (nope + v) * rank);
    }
    tiny.remove(z + "kv_b_proj.weight");
    tiny.put_values(z + "embed_q.weight", {heads, rank, nope}, embed);
    tiny.put_values(z + "unembed_out.weight", {heads, v, rank}, unembed);
  }
  const auto weights = testing::write_and_load(tiny, dir.path());
  ASSERT_FALSE(weights->layers[0].embed_q.empty());
  expect_agreement(weights);
}

// Image rows of `count` positions from `first`, distinct per row and column.
PromptInjection image_rows(int first, int count, int hidden) {
  PromptInjection injection;
  for (int p = first; p < first + count; ++p) injection.positions.push_back(p);
  for (int j = 0; j < count * hidden; ++j) injection.feature_rows.push_back(0.05f * static_cast<float>((j * 7) % 13) - 0.3f);
  return injection;
}

TEST_F(DecoderGpuTest, ImageRowsReplaceTheirTokensAsOnTheCpu) {
  // Rows 3..7 of the prompt are an image: in one pass, and split over two
  // passes by chunks of 5; then decoding goes on after it. Image rows take
  // the padding token's per-layer inputs.
  const std::vector<int> prompt = {3, 9, 27, 7, 7, 7, 7, 7, 12, 9, 33, 2};
  for (const std::string& config : {testing::kLlama, testing::kQwen3Next, kGemma4Shared}) {
    SCOPED_TRACE(config.substr(0, 60));
    testing::TempDir dir;
    testing::TinyModel tiny(config);
    testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    const int vocab = weights->config.vocab_size;
    const int h = weights->config.hidden_size;
    auto cpu = make_decoder_cpu(weights, options(16));
    cpu->inject(image_rows(3, 5, h));
    const float* cpu_logits = cpu->prefill(prompt.data(), static_cast<int>(prompt.size()));
    const std::vector<float> want(cpu_logits, cpu_logits + vocab);
    std::vector<std::vector<float>> want_steps;
    for (int s = 0, token = argmax(want.data(), vocab); s < 4; ++s) {
      const float* l = cpu->decode(token);
      want_steps.emplace_back(l, l + vocab);
      token = argmax(l, vocab);
    }
    for (const int chunk : {16, 5}) {
      SCOPED_TRACE("prefill chunk " + std::to_string(chunk));
      auto gpu = make_decoder_metal(weights, options(chunk));
      gpu->inject(image_rows(3, 5, h));
      const float* got = gpu->prefill(prompt.data(), static_cast<int>(prompt.size()));
      ASSERT_LE(max_difference(got, want.data(), vocab), kLogitTolerance);
      int token = argmax(got, vocab);
      for (const auto& step : want_steps) {
        got = gpu->decode(token);
        ASSERT_LE(max_difference(got, step.data(), vocab), kLogitTolerance);
        token = argmax(got, vocab);
      }
      // The rows serve one prefill: the next takes the tokens as they are.
      auto plain = make_decoder_metal(weights, options(chunk));
      const float* tokens_only = plain->prefill(prompt.data(), static_cast<int>(prompt.size()));
      const std::vector<float> first(tokens_only, tokens_only + vocab);
      gpu->reset();
      EXPECT_LE(max_difference(gpu->prefill(prompt.data(), static_cast<int>(prompt.size())), first.data(), vocab),
                kLogitTolerance);
    }
  }
}

TEST_F(DecoderGpuTest, RefusedImageRowsLeaveTheSequenceAsItWas) {
  struct Case {
    const char* label;
    std::string config;
    PromptInjection (*injection)(int hidden);
    const char* message;
  };
  const Case cases[] = {
      {"an image block without its grid", testing::kQwen2_5Vl,
       [](int h) {
         PromptInjection injection = image_rows(1, 2, h);
         injection.blocks.emplace_back(1, 3);
         return injection;
       },
       "nerrin: this model's positions follow each image's grid: give one grid per image block"},
      {"an image block longer than a chunk", testing::with_members(testing::kGemma3, R"("vocab_size":64)"),
       [](int h) {
         PromptInjection injection = image_rows(0, 4, h);
         injection.blocks.emplace_back(0, 4);
         return injection;
       },
       "nerrin: an image's 4 tokens do not fit one prefill chunk of 3"},
      {"rows of the wrong width", testing::kLlama, [](int h) { return image_rows(1, 2, h + 1); },
       "nerrin: injected rows must be hidden_size wide"},
  };
  const std::vector<int> prompt = {1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const auto weights = testing::write_and_load(testing::TinyModel(c.config), dir.path());
    auto gpu = make_decoder_metal(weights, options(3));
    gpu->inject(c.injection(weights->config.hidden_size));
    EXPECT_EQ(error_of([&] { gpu->prefill(prompt.data(), 4); }), c.message);
    EXPECT_EQ(gpu->position(), 0);
    gpu->prefill(prompt.data(), 4);  // the refused rows are gone
    EXPECT_EQ(gpu->position(), 4);
  }
}

LoadOptions sequences(int chunk, int count) {
  LoadOptions o = options(chunk);
  o.max_sequences = count;
  return o;
}

TEST_F(DecoderGpuTest, ImageBlocksGridPositionsAndDeepstackAgreeWithTheCpu) {
  // Sequence 0 reads 4 text tokens, then a prompt whose positions 6..11 are
  // one image of 2 x 3 cells; sequence 1 reads text in between, and sequence
  // 0 decodes on (its positions after the image keep their offset). Chunks
  // of 16 take the image prompt in one pass; chunks of 8 end the first pass
  // before the image where its tokens see one another, and split it where
  // they do not.
  struct Case {
    const char* label;
    std::string config;
    bool grid;
    int deepstack_layers;
  };
  const Case cases[] = {
      // A full layer after a sliding one: the image rows' first-layer outputs reach the last rows.
      {"gemma3 image blocks seen both ways",
       testing::with_members(testing::kGemma3, R"("vocab_size":64,"sliding_window":4,"sliding_window_pattern":2)"), false,
       0},
      {"gemma4_unified both ways on sliding layers", testing::with_members(testing::kGemma4Unified, R"("sliding_window":4)"),
       false, 0},
      {"qwen3_vl grid positions and deepstack", testing::kQwen3Vl, true, 2},
      {"qwen2_5_vl grid positions", testing::kQwen2_5Vl, true, 0},
      {"glm_ocr grid positions", testing::kGlmOcr, true, 0},
      {"qwen3_5 grid positions beside delta-net layers", testing::kQwen3_5, true, 0},
  };
  const std::vector<int> text = {3, 9, 27, 17};
  const std::vector<int> prompt = {5, 60, 7, 7, 7, 7, 7, 7, 1, 44, 12, 9};
  const std::vector<int> other = {2, 8, 40};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    testing::TinyModel tiny(c.config);
    testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    const int vocab = weights->config.vocab_size;
    const int h = weights->config.hidden_size;
    const auto image = [&] {
      PromptInjection injection = image_rows(6, 6, h);
      injection.blocks.emplace_back(6, 12);
      if (c.grid) injection.grids.emplace_back(2, 3);
      for (int l = 0; l < c.deepstack_layers; ++l) {
        std::vector<float> rows = injection.feature_rows;
        for (float& v : rows) v = 0.5f * v + 0.1f * static_cast<float>(l + 1);
        injection.deepstack.push_back(std::move(rows));
      }
      return injection;
    };
    // The logits of the image prompt and of each decoding step after it.
    const auto run = [&](Model& m) {
      std::vector<std::vector<float>> rows;
      m.select_sequence(0);
      m.prefill(text.data(), static_cast<int>(text.size()));
      m.inject(image());
      const float* l = m.prefill(prompt.data(), static_cast<int>(prompt.size()));
      rows.emplace_back(l, l + vocab);
      m.select_sequence(1);
      m.prefill(other.data(), static_cast<int>(other.size()));
      m.select_sequence(0);
      int token = argmax(rows.back().data(), vocab);
      for (int s = 0; s < 4; ++s) {
        l = m.decode(token);
        rows.emplace_back(l, l + vocab);
        token = (argmax(l, vocab) + s) % vocab;
      }
      return rows;
    };
    const auto want = run(*make_decoder_cpu(weights, sequences(16, 2)));
    for (const int chunk : {16, 8}) {
      SCOPED_TRACE("prefill chunk " + std::to_string(chunk));
      const auto got = run(*make_decoder_metal(weights, sequences(chunk, 2)));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t r = 0; r < want.size(); ++r)
        EXPECT_LE(max_difference(got[r].data(), want[r].data(), vocab), kLogitTolerance) << "row " << r;
    }
  }
}

TEST_F(DecoderGpuTest, BatchedDecodeMatchesTheCpuDecoder) {
  // Three sequences of different lengths, stepped in batches that change
  // order and leave one out: one pass for all rows, each row attending over
  // (and writing) its own sequence's cache, convolution history and
  // delta-rule state. Chunks of 2 rows split a batch of 3 into two passes.
  struct Case {
    const char* label;
    std::string config;
    int chunk;
  };
  const Case cases[] = {
      {"llama", testing::kLlama, 8},
      {"llama, two rows a pass", testing::kLlama, 2},
      {"qwen3_5 delta-net states", testing::kQwen3_5, 8},
      {"deepseek_v3 latent caches", testing::kDeepseekV3, 8},
      {"gemma4 shared caches, per-layer inputs", kGemma4Shared, 8},
      {"gemma3 sliding rings", testing::with_members(testing::kGemma3, R"("vocab_size":64,"sliding_window":4)"), 8},
  };
  const std::vector<std::vector<int>> prompts = {{3, 9, 27, 17}, {5, 60, 1, 44, 12, 9, 33}, {2, 8}};
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 0, 1}, {1, 2}, {0, 2, 1}, {2, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    testing::TinyModel tiny(c.config);
    testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    const int vocab = weights->config.vocab_size;
    auto cpu = make_decoder_cpu(weights, sequences(8, 3));
    auto gpu = make_decoder_metal(weights, sequences(c.chunk, 3));
    ASSERT_EQ(gpu->max_sequences(), 3);
    std::vector<int> last(prompts.size());
    for (int s = 0; s < 3; ++s) {
      cpu->select_sequence(s);
      gpu->select_sequence(s);
      const auto& p = prompts[static_cast<std::size_t>(s)];
      const float* want = cpu->prefill(p.data(), static_cast<int>(p.size()));
      ASSERT_LE(max_difference(gpu->prefill(p.data(), static_cast<int>(p.size())), want, vocab), kLogitTolerance);
      last[static_cast<std::size_t>(s)] = argmax(want, vocab);
    }
    for (const auto& order : orders) {
      std::vector<BatchStep> steps;
      for (const int s : order) steps.push_back({s, last[static_cast<std::size_t>(s)], SamplingParams{}, 0});
      const std::vector<int> want = cpu->decode_batch(steps);
      EXPECT_EQ(gpu->decode_batch(steps), want);
      EXPECT_EQ(gpu->sequence(), cpu->sequence());
      for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_LE(max_difference(gpu->batch_logits() + i * vocab, cpu->batch_logits() + i * vocab, vocab),
                  kLogitTolerance)
            << "row " << i;
        last[static_cast<std::size_t>(steps[i].sequence)] = want[i];
      }
    }
    // Resetting one sequence leaves the others where they were.
    gpu->select_sequence(1);
    cpu->select_sequence(1);
    gpu->reset();
    cpu->reset();
    EXPECT_EQ(gpu->position(), 0);
    gpu->select_sequence(0);
    cpu->select_sequence(0);
    EXPECT_EQ(gpu->position(), cpu->position());
    EXPECT_LE(max_difference(gpu->decode(last[0]), cpu->decode(last[0]), vocab), kLogitTolerance);
  }
}

TEST_F(DecoderGpuTest, RefusedBatchesChangeNothing) {
  testing::TempDir dir;
  const auto weights = testing::write_and_load(testing::TinyModel(testing::kLlama), dir.path());
  LoadOptions o = sequences(4, 2);
  o.max_context = 4;
  auto gpu = make_decoder_metal(weights, o);
  const int prompt[4] = {1, 2, 3, 4};
  gpu->prefill(prompt, 3);
  gpu->select_sequence(1);
  gpu->prefill(prompt, 4);
  gpu->select_sequence(0);
  struct Case {
    const char* label;
    std::vector<BatchStep> steps;
    const char* message;
  };
  const Case cases[] = {
      {"sequence out of range", {{0, 1, {}, 0}, {2, 1, {}, 0}}, "nerrin: metal: sequence 2 is out of range"},
      {"negative sequence", {{-1, 1, {}, 0}}, "nerrin: metal: sequence -1 is out of range"},
      {"a sequence twice", {{0, 1, {}, 0}, {0, 2, {}, 0}}, "nerrin: metal: a batch names a sequence twice"},
      {"token out of range", {{0, 64, {}, 0}}, "nerrin: token id out of range"},
      {"a full sequence", {{0, 1, {}, 0}, {1, 1, {}, 0}}, "nerrin: context length exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of([&] { gpu->decode_batch(c.steps); }), c.message);
    EXPECT_EQ(gpu->sequence(), 0);
    EXPECT_EQ(gpu->position(), 3);
  }
  EXPECT_EQ(error_of([&] { gpu->select_sequence(2); }), "nerrin: metal: sequence 2 is out of range");
  EXPECT_EQ(gpu->decode_batch({{0, 1, {}, 0}}).size(), 1u);
  EXPECT_EQ(gpu->position(), 4);
}

TEST_F(DecoderGpuTest, ChunkedDeltaRuleAgreesWithTheTokenByTokenRule) {
  // Passes of gdn_chunk_min_rows rows or more run the delta rule over chunks
  // of 8 tokens: 21 prompt rows are two whole chunks and a partial one, and
  // decoding reads the state the chunks left. Key widths outside 16..256 or
  // value heads not a multiple of 8 wide keep the token-by-token rule.
  struct Case {
    const char* label;
    std::string config;
    int quant_bits;
    bool zero_decay;  // decay rates so large that every decay is 0
  };
  const Case cases[] = {
      {"keys 16 wide, values 8", testing::with_members(testing::kQwen3_5, R"("linear_key_head_dim":16)"), 0, false},
      {"keys 32 wide, values 16, 4-bit",
       testing::with_members(testing::kQwen3_5, R"("linear_key_head_dim":32,"linear_value_head_dim":16)"), 4, false},
      {"fused projections", testing::with_members(testing::kQwen3Next, R"("linear_key_head_dim":16)"), 0, false},
      {"decays of 0", testing::with_members(testing::kQwen3_5, R"("linear_key_head_dim":16)"), 0, true},
      {"keys 8 wide: token by token", testing::kQwen3_5, 0, false},
      {"values 12 wide: token by token",
       testing::with_members(testing::kQwen3_5, R"("linear_key_head_dim":16,"linear_value_head_dim":12)"), 0, false},
  };
  std::vector<int> prompt;
  for (int i = 0; i < 21; ++i) prompt.push_back((i * 11 + 5) % 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    testing::TinyModel tiny(c.config);
    testing::vary_weights(tiny);
    if (c.zero_decay) {
      std::vector<std::pair<std::string, std::vector<std::int64_t>>> rates;
      for (const auto& [name, tensor] : tiny.tensors())
        if (name.ends_with("A_log")) rates.emplace_back(name, tensor.shape);
      ASSERT_FALSE(rates.empty());
      for (const auto& [name, shape] : rates) tiny.put_values(name, shape, std::vector<float>(shape[0], 100.0f));
    }
    if (c.quant_bits > 0) testing::quantize_matrices(tiny, {c.quant_bits, 32, false});
    const auto weights = testing::write_and_load(tiny, dir.path());
    const int vocab = weights->config.vocab_size;
    auto cpu = make_decoder_cpu(weights, options(32));
    LoadOptions chunked = options(32);
    chunked.tuning.gdn_chunk_min_rows = 2;
    auto gpu = make_decoder_metal(weights, chunked);
    expect_prefill_and_steps(*cpu, *gpu, prompt, 4);
    // A short pass at the knob's edge goes on from that state.
    const int tail[2] = {7, 9};
    EXPECT_LE(max_difference(gpu->prefill(tail, 2), cpu->prefill(tail, 2), vocab), kLogitTolerance);
  }
}

TEST_F(DecoderGpuTest, GreedyGenerationMatchesAndResetStartsOver) {
  // The delta-net family keeps a convolution history and a state that reset
  // must clear, beside the cache that position 0 makes unread.
  for (const std::string& config : {testing::kLlama, testing::kQwen3_5}) {
    SCOPED_TRACE(config);
    testing::TempDir dir;
    testing::TinyModel tiny(config);
    testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    const std::vector<int> prompt = {1, 2, 3, 4, 5};
    const auto want =
        make_decoder_cpu(weights, options(8))->generate(prompt, 20, SamplingParams{}, false, nullptr, nullptr);
    auto gpu = make_decoder_metal(weights, options(8));
    EXPECT_EQ(gpu->generate(prompt, 20, SamplingParams{}, false, nullptr, nullptr), want);
    gpu->reset();
    EXPECT_EQ(gpu->position(), 0);
    EXPECT_EQ(gpu->generate(prompt, 20, SamplingParams{}, false, nullptr, nullptr), want);
  }
}

TEST_F(DecoderGpuTest, RefusalsLeaveTheSequenceAsItWas) {
  testing::TempDir dir;
  testing::TinyModel tiny(testing::kLlama);
  const auto weights = testing::write_and_load(tiny, dir.path());
  LoadOptions o = options(4);
  o.max_context = 8;
  auto gpu = make_decoder_metal(weights, o);
  const int tokens[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(error_of([&] { gpu->prefill(tokens, 0); }), "nerrin: prefill requires at least one token");
  EXPECT_EQ(error_of([&] { gpu->prefill(tokens, 9); }), "nerrin: context length exceeded");
  const int bad[2] = {1, 64};
  EXPECT_EQ(error_of([&] { gpu->prefill(bad, 2); }), "nerrin: token id out of range");
  EXPECT_EQ(gpu->position(), 0);
  gpu->prefill(tokens, 1);
  for (const int token : {-1, 64})
    EXPECT_EQ(error_of([&] { gpu->decode(token); }), "nerrin: token id out of range") << token;
  EXPECT_EQ(gpu->position(), 1);
  gpu->reset();
  gpu->prefill(tokens, 8);
  EXPECT_EQ(error_of([&] { gpu->decode(1); }), "nerrin: context length exceeded");
  EXPECT_EQ(error_of([&] { gpu->decode(-1); }), "nerrin: context length exceeded");
  EXPECT_EQ(gpu->position(), 8);
  EXPECT_EQ(error_of([&] { gpu->select_sequence(1); }), "nerrin: metal: sequence 1 is out of range");
  EXPECT_EQ(error_of([&] { gpu->accept(1); }), "nerrin: accept needs 1 to n tokens of the last verify");
  EXPECT_EQ(error_of([&] { gpu->verify(tokens, 0); }), "nerrin: verify takes 1 to prefill_chunk tokens");
  EXPECT_EQ(error_of([&] { gpu->verify(tokens, 5); }), "nerrin: verify takes 1 to prefill_chunk tokens");
  EXPECT_EQ(error_of([&] { gpu->mtp_draft(1, 1, nullptr); }), "nerrin: the MTP head drafts once it has followed a pass");
  EXPECT_EQ(error_of([&] { gpu->follow_mtp(true); }), "nerrin: llama: this checkpoint has no multi-token prediction head");
  gpu->reset();
  gpu->prefill(tokens, 6);
  EXPECT_EQ(error_of([&] { gpu->verify(tokens, 3); }), "nerrin: context length exceeded");
  EXPECT_EQ(error_of([&] { gpu->verify(bad, 2); }), "nerrin: token id out of range");
  EXPECT_EQ(gpu->position(), 6);
  gpu->verify(tokens, 2);
  EXPECT_EQ(error_of([&] { gpu->accept(3); }), "nerrin: accept needs 1 to n tokens of the last verify");
  gpu->accept(1);
  EXPECT_EQ(gpu->position(), 7);
  EXPECT_EQ(error_of([&] { gpu->accept(1); }), "nerrin: accept needs 1 to n tokens of the last verify");
}

TEST_F(DecoderGpuTest, VerifyAndAcceptMatchTheCpuDecoder) {
  // A verify scores drafted tokens in one pass; accept keeps a prefix, and
  // the delta-net layers replay only that prefix.
  struct Case {
    const char* label;
    std::string config;
    int kept;
  };
  const Case cases[] = {
      {"llama all kept", testing::kLlama, 5},         {"llama two kept", testing::kLlama, 2},
      {"qwen3_5 all kept", testing::kQwen3_5, 5},     {"qwen3_5 one kept", testing::kQwen3_5, 1},
      {"qwen3_5 three kept", testing::kQwen3_5, 3},   {"deepseek_v3 two kept", testing::kDeepseekV3, 2},
      {"gemma4 shared caches, two kept", kGemma4Shared, 2},
  };
  const std::vector<int> prompt = {3, 9, 27, 17, 5, 60, 1};
  const std::vector<int> draft = {5, 9, 2, 40, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    testing::TinyModel tiny(c.config);
    testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    const int vocab = weights->config.vocab_size;
    auto cpu = make_decoder_cpu(weights, options(8));
    auto gpu = make_decoder_metal(weights, options(8));
    cpu->prefill(prompt.data(), static_cast<int>(prompt.size()));
    gpu->prefill(prompt.data(), static_cast<int>(prompt.size()));
    const float* want = cpu->verify(draft.data(), 5);
    const float* got = gpu->verify(draft.data(), 5);
    EXPECT_EQ(gpu->position(), static_cast<int>(prompt.size()) + 5);
    for (int row = 0; row < 5; ++row)
      EXPECT_LE(max_difference(got + row * vocab, want + row * vocab, vocab), kLogitTolerance) << "row " << row;
    cpu->accept(c.kept);
    gpu->accept(c.kept);
    EXPECT_EQ(gpu->position(), static_cast<int>(prompt.size()) + c.kept);
    int token = 11;
    for (int s = 0; s < 4; ++s) {
      const float* want_logits = cpu->decode(token);
      const float* got_logits = gpu->decode(token);
      ASSERT_LE(max_difference(got_logits, want_logits, vocab), kLogitTolerance) << "step " << s;
      token = argmax(want_logits, vocab);
    }
  }
}

TEST_F(DecoderGpuTest, MtpHeadFollowsAndDraftsAsOnTheCpu) {
  for (const std::string& config : {testing::kQwen3_5, testing::kQwen3_5Moe}) {
    SCOPED_TRACE(config);
    testing::TempDir dir;
    testing::TinyModel tiny(config);
    tiny.add_mtp_head("mtp.");
    testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    const int vocab = weights->config.vocab_size;
    auto cpu = make_decoder_cpu(weights, options(8));
    // Chunks of 5: the head follows across passes.
    auto gpu = make_decoder_metal(weights, options(5));
    ASSERT_TRUE(gpu->has_mtp());
    cpu->follow_mtp(true);
    gpu->follow_mtp(true);
    const auto same_drafts = [&](int token, const char* when) -> std::vector<int> {
      SCOPED_TRACE(when);
      std::vector<float> want_logits, got_logits;
      const std::vector<int> want = cpu->mtp_draft(token, 3, &want_logits);
      EXPECT_EQ(gpu->mtp_draft(token, 3, &got_logits), want);
      EXPECT_EQ(got_logits.size(), want_logits.size());
      if (got_logits.size() == want_logits.size()) {
        EXPECT_LE(max_difference(got_logits.data(), want_logits.data(), static_cast<int>(want_logits.size())),
                  kLogitTolerance);
      }
      return want;
    };
    const std::vector<int> prompt = {3, 9, 27, 17, 5, 60, 1, 44, 12, 9, 33, 2};
    const int first = argmax(cpu->prefill(prompt.data(), static_cast<int>(prompt.size())), vocab);
    gpu->prefill(prompt.data(), static_cast<int>(prompt.size()));
    const std::vector<int> drafted = same_drafts(first, "after the prefill");
    const std::vector<int> candidates = {first, drafted[0], drafted[1]};
    cpu->verify(candidates.data(), 3);
    gpu->verify(candidates.data(), 3);
    cpu->accept(2);
    gpu->accept(2);
    same_drafts(drafted[1], "after a partial accept");
    const int next = argmax(cpu->decode(drafted[1]), vocab);
    gpu->decode(drafted[1]);
    same_drafts(next, "after a decode");
    EXPECT_EQ(error_of([&] { gpu->mtp_draft(vocab, 1, nullptr); }), "nerrin: token id out of range");
    gpu->follow_mtp(false);
    EXPECT_EQ(error_of([&] { gpu->follow_mtp(true); }), "nerrin: the MTP head must follow the model from an empty context");
  }
}

TEST_F(DecoderGpuTest, SpeculativeGenerationGivesTheGreedyTokens) {
  struct Case {
    const char* label;
    std::string config;
    Drafter drafter;
  };
  const Case cases[] = {
      {"llama, prompt lookup", testing::kLlama, Drafter::lookup},
      {"qwen3_5, prediction head", testing::kQwen3_5, Drafter::mtp},
      {"qwen3_5, both drafters", testing::kQwen3_5, Drafter::both},
  };
  const std::vector<int> prompt = {3, 9, 27, 3, 9, 27, 3, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    testing::TinyModel tiny(c.config);
    if (c.drafter != Drafter::lookup) tiny.add_mtp_head("mtp.");
    testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    const auto want =
        make_decoder_cpu(weights, options(8))->generate(prompt, 24, SamplingParams{}, false, nullptr, nullptr);
    auto gpu = make_decoder_metal(weights, options(8));
    gpu->draft_tokens = 3;
    gpu->drafter_kind = c.drafter;
    EXPECT_EQ(gpu->generate(prompt, 24, SamplingParams{}, false, nullptr, nullptr), want);
    EXPECT_GT(gpu->verify_passes, 0);
  }
}

TEST_F(DecoderGpuTest, RefusesWhatItDoesNotRunYet) {
  struct Case {
    const char* label;
    std::string config;
    LoadOptions options;
    const char* message;
  };
  LoadOptions half = options(8);
  half.kv_cache = "f16";
  const Case cases[] = {
      {"wide latent rank", testing::with_members(testing::kDeepseekV3, R"("kv_lora_rank":648)"), options(8),
       "nerrin: metal: deepseek_v3: the GPU decoder does not run a latent rank over 640 yet; use --backend cpu"},
      {"too many experts", testing::with_members(testing::kQwen3Moe, R"("num_experts":513)"), options(8),
       "nerrin: metal: qwen3_moe: the GPU decoder does not run more than 512 experts yet; use --backend cpu"},
      {"wide delta-net keys", testing::with_members(testing::kQwen3_5, R"("linear_key_head_dim":264)"), options(8),
       "nerrin: metal: qwen3_5: the GPU decoder does not run linear-attention key heads wider than 256 yet; use --backend "
       "cpu"},
      {"f16 cache", testing::kLlama, half, "nerrin: metal: the GPU decoder keeps its key/value cache in f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const auto weights = testing::write_and_load(testing::TinyModel(c.config), dir.path());
    EXPECT_EQ(error_of([&] { make_decoder_metal(weights, c.options); }), c.message);
  }
}

// A context whose key/value cache of one layer is larger than the device
// binds in one buffer is refused at load, with the engine's typed error,
// before anything that size is allocated.
TEST_F(DecoderGpuTest, AContextTooLargeForTheDeviceIsRefusedWithATypedError) {
  const std::uint64_t range = gpu::GpuDevice::open(true)->max_buffer_range();
  struct Case {
    const char* label;
    std::string config;
  };
  const Case cases[] = {{"keys and values", testing::kLlama}, {"latent rows", testing::kDeepseekV3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const auto weights = testing::write_and_load(testing::TinyModel(c.config), dir.path());
    const DecoderConfig& config = weights->config;
    const std::uint64_t row = config.kv_lora_rank > 0
                                  ? static_cast<std::uint64_t>(config.kv_lora_rank + config.qk_rope_head_dim)
                                  : static_cast<std::uint64_t>(config.kv_heads_of(0)) * config.head_dim_of(0);
    const std::uint64_t fits = range / (row * sizeof(float));
    ASSERT_LT(fits, static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
    LoadOptions o = options(8);
    o.max_context = static_cast<int>(fits) + 1;
    try {
      make_decoder_metal(weights, o);
      ADD_FAILURE() << "a cache larger than the device binds was accepted";
    } catch (const gpu::DeviceLimitError& error) {
      EXPECT_EQ(std::string(error.what()),
                "nerrin: metal: the key/value cache of one layer at a " + std::to_string(o.max_context) +
                    "-token context (use a smaller max_context) needs " +
                    std::to_string(static_cast<std::uint64_t>(o.max_context) * row * sizeof(float)) +
                    " bytes in one buffer, more than this device binds (" + std::to_string(range) + " bytes)");
    }
  }
}

// Whatever a kernel is handed, a binding the device cannot read through
// one descriptor never reaches Vulkan.
TEST_F(DecoderGpuTest, ABindingWiderThanTheDeviceReadsIsRefused) {
  auto device = gpu::GpuDevice::open(true);
  const std::uint64_t range = device->max_buffer_range();
  // 256: an offset every device's alignment divides.
  if (range + 256 > device->max_allocation()) GTEST_SKIP() << "this device allocates no buffer wider than it binds";
  const gpu::Buffer wide = device->private_buffer(range + 256);
  const gpu::Buffer addend = device->private_buffer(16);
  const auto kernel = device->kernel(gpu::kAddKernel);
  const gpu::AddPush push{1, 1};
  device->begin();
  EXPECT_THROW(device->dispatch(kernel, {{&wide}, {&addend}}, push, 1), gpu::DeviceLimitError);
  EXPECT_THROW(device->dispatch(kernel, {{&wide, 0, range + 256}, {&addend}}, push, 1), gpu::DeviceLimitError);
  // Within the limit the same buffer binds: the check counts the span, not the buffer.
  EXPECT_NO_THROW(device->dispatch(kernel, {{&wide, 256, range}, {&addend}}, push, 1));
  device->submit();
  EXPECT_THROW(device->private_buffer(device->max_allocation() + 1), gpu::DeviceLimitError);
}

TEST_F(DecoderGpuTest, LoadingPicksTheBackend) {
  testing::TempDir dir;
  testing::TinyModel(testing::kLlama).write(dir.path());
  LoadOptions metal;
  metal.backend = "metal";
  auto model = load_model(dir.path(), metal);
  EXPECT_STREQ(model->backend(), "metal");
  EXPECT_EQ(model->device(), metal_device_name());
  // "auto" takes the GPU only when it is a real one; a CPU-run Vulkan
  // driver leaves the model on the CPU decoder.
  EXPECT_STREQ(load_model(dir.path(), {})->backend(), metal_available() ? "metal" : "cpu");
  // A model the GPU decoder does not run yet.
  testing::TempDir refused;
  testing::TinyModel(testing::with_members(testing::kDeepseekV3, R"("kv_lora_rank":648)")).write(refused.path());
  ASSERT_EQ(error_of([&] { load_model(refused.path(), metal); }),
            "nerrin: metal: deepseek_v3: the GPU decoder does not run a latent rank over 640 yet; use --backend cpu");
  EXPECT_STREQ(load_model(refused.path(), {})->backend(), "cpu") << "auto never picks a decoder that refuses the model";
}

}  // namespace
}  // namespace nerrin
