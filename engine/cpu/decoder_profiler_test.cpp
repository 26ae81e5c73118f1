// The CPU decoder's profile: which steps are timed, how often, and the byte
// estimates they report.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/profiling/profiler.h"
#include "engine/profiling/traffic.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

// Attaches a profiler to a small two-thread decoder and compares the recorded section order, call
// counts and byte totals with values worked out from the traffic formulas. The tests first run a
// pass without the profiler, then attach it, so the numbers belong to the one decode, verify or
// prefill that follows. The helpers read the recorded sections by name, and the last test checks
// that recording changes no logit.
class DecoderCpuProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    weights_ = testing::write_and_load(testing::TinyModel(testing::kLlama), dir_.path());
    LoadOptions options;
    options.max_context = 16;
    options.prefill_chunk = 4;
    options.threads = 2;
    model_ = make_decoder_cpu(weights_, options);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ProfileSection& s : profiler_.sections) out.push_back(s.name);
    return out;
  }
  // A step that was not recorded counts as zero calls, so a missing section fails the equality
  // check instead of dereferencing null.
  std::uint64_t calls(const std::string& name) const {
    const ProfileSection* s = profiler_.find(name);
    return s == nullptr ? 0 : s->call_count;
  }
  double bytes(const std::string& name) const {
    const ProfileSection* s = profiler_.find(name);
    return s == nullptr ? 0 : s->total_bytes;
  }

  // Declared first and so destroyed last, after the weights and the model that were made from it.
  testing::TempDir dir_;
  std::shared_ptr<DecoderWeights> weights_;
  std::unique_ptr<Model> model_;
  Profiler profiler_;
};

TEST_F(DecoderCpuProfilerTest, DecodeTimesEveryStepOfEveryLayer) {
  const std::vector<int> prompt = {1, 2, 3};
  model_->prefill(prompt.data(), 3);
  model_->profiler = &profiler_;
  model_->decode(4);

  const std::vector<std::string> order = {"embed",    "norm",   "qkv",     "rope_kv",   "attention",
                                          "o_proj",   "residual", "mlp_up", "down_proj", "lm_head"};
  EXPECT_EQ(names(), order);
  const int layers = weights_->config.num_hidden_layers;
  EXPECT_EQ(calls("embed"), 1u);
  EXPECT_EQ(calls("lm_head"), 1u);
  for (const char* per_layer : {"qkv", "rope_kv", "attention", "o_proj", "mlp_up", "down_proj"})
    EXPECT_EQ(calls(per_layer), static_cast<std::uint64_t>(layers)) << per_layer;
  // A decode counts two norms per layer. The extra 4 * hidden_size bytes expected of lm_head below
  // have no counterpart in the verify test, which counts one more norm instead.
  EXPECT_EQ(calls("norm"), 2u * layers);
  EXPECT_EQ(calls("residual"), 2u * layers);

  const DecoderConfig& c = weights_->config;
  double attention = 0;
  // The 3 and 1 are the prefilled positions and the decoded token; the verify test passes 2 and 3
  // in the same way.
  for (int i = 0; i < layers; ++i) attention += traffic::attention(c, i, 3, 1, 4.0);
  EXPECT_DOUBLE_EQ(bytes("attention"), attention);
  EXPECT_DOUBLE_EQ(bytes("lm_head"), traffic::linear(weights_->lm_head, 1) + 4.0 * c.hidden_size);
  EXPECT_DOUBLE_EQ(bytes("embed"), traffic::embed(weights_->embed_tokens, 1));
  // One decoded token reads every matrix but the embedding table whole.
  EXPECT_GE(profiler_.total_bytes(),
            static_cast<double>(weights_->matrix_bytes() - weights_->embed_tokens.weight_bytes()));
  EXPECT_GT(profiler_.total_seconds(), 0.0);
}

TEST_F(DecoderCpuProfilerTest, VerifyNormalizesAndProjectsEveryRow) {
  const std::vector<int> prompt = {1, 2};
  model_->prefill(prompt.data(), 2);
  model_->profiler = &profiler_;
  const std::vector<int> draft = {3, 4, 5};
  model_->verify(draft.data(), 3);
  const int h = weights_->config.hidden_size;
  EXPECT_EQ(calls("norm"), 2u * weights_->config.num_hidden_layers + 1);
  EXPECT_DOUBLE_EQ(bytes("lm_head"), traffic::linear(weights_->lm_head, 3));
  double attention = 0;
  for (int i = 0; i < weights_->config.num_hidden_layers; ++i)
    attention += traffic::attention(weights_->config, i, 2, 3, 4.0);
  EXPECT_DOUBLE_EQ(bytes("attention"), attention);
  // One norm is charged 4h bytes once plus 8h per row, so three rows make 28h. The final norm over
  // the three verified rows adds one more such term below.
  const double layer_norms = 2.0 * weights_->config.num_hidden_layers * (4.0 * h + 8.0 * h * 3);
  EXPECT_DOUBLE_EQ(bytes("norm"), layer_norms + 4.0 * h + 8.0 * h * 3);
}

TEST_F(DecoderCpuProfilerTest, ProfilingLeavesTheLogitsUnchanged) {
  const std::vector<int> prompt = {5, 6, 7, 8, 9};
  // Four of the five tokens run, which fills exactly one chunk; that is why embed is expected
  // once.
  const float* plain = model_->prefill(prompt.data(), 4);
  const std::vector<float> expected(plain, plain + model_->vocab_size());
  model_->reset();
  model_->profiler = &profiler_;
  const float* profiled = model_->prefill(prompt.data(), 4);
  EXPECT_EQ(std::vector<float>(profiled, profiled + model_->vocab_size()), expected);
  EXPECT_EQ(calls("embed"), 1u);
}

}  // namespace
}  // namespace nerrin
