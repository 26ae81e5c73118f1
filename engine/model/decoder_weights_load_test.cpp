// Model-level loading: tensor prefixes, the output head, end-of-sequence ids,
// final-norm folding, conv layouts and the weight accounting.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/quant_packing.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::TempDir;
using testing::TinyModel;
using testing::with_members;

std::shared_ptr<DecoderWeights> load_written(const TinyModel& model, const TempDir& dir) {
  return testing::write_and_load(model, dir.path());
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each block stores the same tiny model under other tensor names and reads the bound names back,
// which shows the prefix load() settled on.
TEST(DecoderWeightsTest, TensorPrefixes) {
  {  // Everything under "language_model.", the head beside it without the prefix.
    TinyModel model(testing::kLlama);
    // Only names that begin with "model." move, so lm_head.weight stays at the top level. The
    // prefixed lookup misses it and bind_output_head falls back to the bare name.
    model.move_prefix("model.", "language_model.");
    TempDir dir;
    const auto w = load_written(model, dir);
    EXPECT_EQ(w->config.weight_prefix, "language_model.");
    EXPECT_EQ(w->lm_head.name, "lm_head");
    EXPECT_EQ(w->layers[1].q_proj.name, "language_model.model.layers.1.self_attn.q_proj");
  }
  {  // The head under the prefix too.
    TinyModel model(testing::kLlama);
    model.move_prefix("model.", "language_model.");
    // With the head moved as well, the prefixed lookup finds it first and the fallback is not
    // reached.
    model.move_prefix("lm_head.", "language_model.");
    TempDir dir;
    EXPECT_EQ(load_written(model, dir)->lm_head.name, "language_model.lm_head");
  }
  {  // Nested vision-language layout.
    TinyModel model(testing::kLlama);
    std::map<std::string, testing::TinyTensor> renamed;
    for (auto& [name, t] : model.tensors()) {
      // substr(6) drops the six characters of "model.", so model.norm.weight becomes
      // model.language_model.norm.weight, while lm_head.weight keeps its name.
      renamed[name.starts_with("model.") ? "model.language_model." + name.substr(6) : name] = t;
    }
    model.tensors() = renamed;
    TempDir dir;
    const auto w = load_written(model, dir);
    // The prefix stays empty because no tensor is called language_model.model.embed_tokens.weight;
    // the nesting is carried by the model prefix inside load() instead.
    EXPECT_EQ(w->config.weight_prefix, "");
    EXPECT_EQ(w->embed_tokens.name, "model.language_model.embed_tokens");
    EXPECT_EQ(w->layers[0].o_proj.name, "model.language_model.layers.0.self_attn.o_proj");
  }
}

// Without an lm_head tensor the head falls back to the embedding unless the key is a boolean
// false. The string "false" is no boolean, so it ties too; the refusal of a real false is tested
// with the model-level messages.
TEST(DecoderWeightsTest, TiedEmbeddings) {
  struct Case {
    const char* label;
    std::string extra;
  };
  const Case cases[] = {{"no key", ""}, {"true", R"("tie_word_embeddings":true)"},
                        {"string false", R"("tie_word_embeddings":"false")"}};
  for (const Case& c : cases) {
    TinyModel model(with_members(testing::kLlama, c.extra));
    model.remove("lm_head.weight");
    TempDir dir;
    const auto w = load_written(model, dir);
    EXPECT_TRUE(w->tied_embeddings) << c.label;
    // Equal pointers show that the head views the embedding's storage and is no copy.
    EXPECT_EQ(w->lm_head.dense, w->embed_tokens.dense) << c.label;
  }

  TinyModel tied(testing::kLlama);
  tied.remove("lm_head.weight");
  TinyModel untied(testing::kLlama);
  TempDir a, b;
  // 64 rows of 32 F32 values are 8192 bytes. An untied head adds just that much, since a tied one
  // is not counted again.
  const int64_t embedding_bytes = 64 * 32 * 4;
  EXPECT_EQ(load_written(untied, b)->matrix_bytes() - load_written(tied, a)->matrix_bytes(), embedding_bytes);
}

TEST(DecoderWeightsTest, MatrixBytesCountsEveryMatrixOnce) {
  TinyModel model(testing::kLlama);
  TempDir dir;
  const auto w = load_written(model, dir);
  // Two [64, 32] embeddings; per layer q, k, v, o and three MLP matrices.
  const int64_t per_layer = (32 * 32 + 16 * 32 + 16 * 32 + 32 * 32 + 3 * 48 * 32) * 4;
  EXPECT_EQ(w->matrix_bytes(), 2 * 64 * 32 * 4 + 2 * per_layer);
  EXPECT_FALSE(w->dense_mxfp4());

  // Latent value views sliced from kv_b_proj are not counted twice.
  TinyModel latent(testing::kDeepseekV2);
  TempDir dir2;
  const auto lw = load_written(latent, dir2);
  // The expected size comes from the stored tensors themselves: the embedding and head are counted
  // up front, and one-dimensional tensors such as norms are no matrices. Adding the value views on
  // top of kv_b_proj would push the result above this sum.
  int64_t expected = 2 * 64 * 32 * 4;
  for (const auto& [name, t] : latent.tensors()) {
    if (t.shape.size() >= 2 && !name.starts_with("model.embed") && !name.starts_with("lm_head")) {
      // Starts at four, the bytes of one F32 value, so the product over the dimensions is a byte
      // count.
      int64_t n = 4;
      for (int64_t d : t.shape) n *= d;
      expected += n;
    }
  }
  EXPECT_EQ(lw->matrix_bytes(), expected);
}

// A single quantized attention matrix among dense ones has to be enough for dense_mxfp4() to
// report true, and the model's other matrices stay F32.
TEST(DecoderWeightsTest, DenseMxfp4) {
  TinyModel model(with_members(testing::kGptOss,
      R"("quantization":{"group_size":32,"bits":4,"mode":"mxfp4"})"));
  const std::vector<float> values = testing::random_floats(32 * 32, 7);
  testing::Mxfp4Weights q = testing::quantize_mxfp4(values, 32, 32);
  auto put_mxfp4 = [&model](const std::string& prefix, const testing::Mxfp4Weights& m) {
    model.remove(prefix + ".weight");
    model.put_raw(prefix + ".weight",
                  {DType::U32, {m.rows, m.cols / 8}, testing::raw_bytes(m.words)});
    model.put_raw(prefix + ".scales", {DType::U8, {m.rows, m.cols / 32}, testing::raw_bytes(m.scales)});
  };
  put_mxfp4("model.layers.1.self_attn.q_proj", q);
  TempDir dir;
  const auto w = load_written(model, dir);
  EXPECT_EQ(w->layers[1].q_proj.bits, 4);
  EXPECT_TRUE(w->dense_mxfp4());
  // Its bytes: 32 rows of 4 code words plus one scale byte per row.
  EXPECT_EQ(w->layers[1].q_proj.weight_bytes(), 32u * 16u + 32u);
}

// The configuration sets id 5 in each case, so a result of 5 means generation_config.json was
// absent or had no ids to offer, and any other result means it replaced the list.
TEST(DecoderWeightsTest, GenerationConfigEndOfSequence) {
  struct Case {
    const char* label;
    const char* generation;  // null: no file
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"no file", nullptr, {5}},
      {"number", R"({"eos_token_id":9})", {9}},
      {"array", R"({"eos_token_id":[9,10]})", {9, 10}},
      {"empty array keeps the configuration's", R"({"eos_token_id":[]})", {5}},
      {"other key only", R"({"bos_token_id":1})", {5}},
  };
  for (const Case& c : cases) {
    TinyModel model(with_members(testing::kLlama, R"("eos_token_id":5)"));
    TempDir dir;
    model.write(dir.path());
    if (c.generation) write_text(dir.file("generation_config.json"), c.generation);
    EXPECT_EQ(DecoderWeights::load(dir.path(), "")->config.eos_token_ids, c.ids) << c.label;
  }

  TinyModel model(testing::kLlama);
  TempDir dir;
  model.write(dir.path());
  // An array is valid JSON, so the parse succeeds and it is the check for an object that must stop
  // the load.
  write_text(dir.file("generation_config.json"), "[1]");
  try {
    DecoderWeights::load(dir.path(), "");
    ADD_FAILURE() << "a non-object generation config loaded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nerrin: generation_config.json must be an object");
  }
}

TEST(DecoderWeightsTest, QuantizationConfigMethods) {
  // Only the exact lower-case "fp8" is refused; other methods bind per matrix.
  for (const char* method : {"FP8", "awq", ""}) {
    TinyModel model(with_members(testing::kLlama,
        std::string(R"("quantization_config":{"quant_method":")") + method + "\"}"));
    TempDir dir;
    EXPECT_NO_THROW(load_written(model, dir)) << method;
  }
}

// The comparison is exact, so the expected values use std::fma as the loader does. A separate
// multiplication and subtraction would round twice and could differ in the last bit.
TEST(DecoderWeightsTest, FinalNormFolding) {
  struct Case {
    const char* label;
    std::string config;
    std::function<float(float)> expected;
  };
  const std::vector<Case> cases = {
      {"plain model keeps its bits", testing::kLlama, [](float w) { return w; }},
      {"corvid_plume plain norm", testing::kCorvidPlume,
       [](float w) { return std::fma(w, 0.19611613513818404f, -1.0f); }},
      {"corvid_plume with its own multiplier", with_members(testing::kCorvidPlume, R"("output_multiplier":0.5)"),
       [](float w) { return std::fma(w, 0.5f, -1.0f); }},
  };
  for (const Case& c : cases) {
    TinyModel model(c.config);
    const std::vector<float> stored = model.values("model.norm.weight");
    TempDir dir;
    const auto w = load_written(model, dir);
    ASSERT_EQ(w->norm.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(w->norm[i], c.expected(stored[i])) << c.label << i;
  }

  TinyModel g(with_members(testing::kGemma3, R"("vocab_size":64)"));
  const std::vector<float> stored = g.values("model.norm.weight");
  TempDir dir;
  const auto w = load_written(g, dir);
  EXPECT_EQ(w->norm, stored);  // multiplier 1: untouched
}

// The position of the convolution's kernel dimension tells whether the norm weights already
// include the one: kernel last needs an offset of 1, kernel in the middle needs 0.
TEST(DecoderWeightsTest, ConvLayoutSetsNormOffset) {
  struct Case {
    bool kernel_middle;
    float offset;
    std::vector<int64_t> conv_shape;
  };
  const Case cases[] = {{false, 1.0f, {64, 1, 4}}, {true, 0.0f, {64, 4, 1}}};
  for (const Case& c : cases) {
    TinyModel model(testing::kQwen3_5, testing::ExpertLayout::stacked, false, c.kernel_middle);
    const std::vector<float> conv = model.values("model.layers.0.linear_attn.conv1d.weight");
    const std::vector<float> a_log = model.values("model.layers.0.linear_attn.A_log");
    TempDir dir;
    const auto w = load_written(model, dir);
    EXPECT_EQ(w->config.norm_offset, c.offset);
    EXPECT_EQ(w->layers[0].conv1d, conv);  // same channel-major order in both layouts
    for (size_t i = 0; i < a_log.size(); ++i) {
      // The exponential is taken in double and rounded to float once; computing it in float could
      // miss this exact comparison by a bit.
      EXPECT_EQ(w->layers[0].a_exp[i], static_cast<float>(std::exp(static_cast<double>(a_log[i]))));
    }
  }
}

TEST(DecoderWeightsTest, RouterScaleIsDividedByRootWidth) {
  TinyModel model(with_members(testing::kGemma4,
      R"("enable_moe_block":true,"num_experts":4,"top_k_experts":2,"moe_intermediate_size":8)"));
  const std::vector<float> stored = model.values("model.layers.0.router.scale");
  TempDir dir;
  const auto w = load_written(model, dir);
  // The hidden width is 32, so the factor is about 0.1768. Multiplying by the rounded reciprocal
  // can differ in the last bit from dividing by the root, and the comparison is exact.
  const float scale = 1.0f / std::sqrt(32.0f);
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(w->layers[0].router_scale[i], stored[i] * scale);
}

// The two failures show the order of loading: an empty directory already stops at config.json.
// Once that file exists, the missing generation_config.json is passed over and opening the
// checkpoint fails.
TEST(DecoderWeightsTest, LoadFailuresOfTheDirectory) {
  TempDir dir;
  try {
    DecoderWeights::load(dir.path(), "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "nerrin: cannot read " + dir.file("config.json"));
  }
  write_text(dir.file("config.json"), testing::kLlama);
  try {
    DecoderWeights::load(dir.path(), "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "nerrin: no .safetensors files in " + dir.path());
  }
}

}  // namespace
}  // namespace nerrin
