// The trainable decoder against the engine: the same logits from the same
// files before training (quantized, dense, tied, windowed), an adapter the
// engine folds in giving the logits the trainable model gives with it, and
// the autograd gradients of the adapter against finite differences.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

#include "compute-service/FineTune/finetune_test_support.h"
#include "compute-service/FineTune/lora_decoder.h"
#include "engine/core/error.h"
#include "engine/loading/load_model.h"
#include "engine/model_api/model.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::finetune {
namespace {

// Tiny matrices: more threads would only contend with the other tests.
struct OneThread : ::testing::Environment {
  // Built here rather than as a plain member value because constructing ComputeThreads already
  // changes the process-wide thread counts, and destroying it in TearDown puts them back.
  void SetUp() override { threads = std::make_unique<ComputeThreads>(1); }
  void TearDown() override { threads.reset(); }
  std::unique_ptr<ComputeThreads> threads;
};
// The constant exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the pointer, so nothing here deletes it.
const auto* const kOneThread = ::testing::AddGlobalTestEnvironment(new OneThread);

// Fourteen ids, so engineLogits returns fourteen rows: one from the prefill and thirteen from
// decode. The tiny model's vocabulary has to reach past 119, the largest id used.
const std::vector<int> kTokens = {72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100, 33, 10};

// The engine's logits at every position: the first token prefilled, the rest
// decoded one by one, in f32 throughout.
std::vector<std::vector<float>> engineLogits(const std::filesystem::path& directory, const std::string& adapter = "") {
  nerrin::LoadOptions options;
  options.backend = "cpu";
  options.kv_cache = "f32";
  options.threads = 1;
  options.adapter = adapter;
  const std::unique_ptr<nerrin::Model> model = nerrin::load_model(directory.string(), options);
  std::vector<std::vector<float>> out;
  const int vocab = model->vocab_size();
  // Each row is copied out before the next call into the engine, and the model itself is gone once
  // the function returns.
  const float* logits = model->prefill(kTokens.data(), 1);
  out.emplace_back(logits, logits + vocab);
  for (std::size_t i = 1; i < kTokens.size(); ++i) {
    logits = model->decode(kTokens[i]);
    out.emplace_back(logits, logits + vocab);
  }
  return out;
}

// Takes the largest absolute gap over every position and vocabulary entry. The trainable logits
// must come from a batch of one, which squeeze(0) removes, and the engine's rows set how far both
// loops run.
double largestDifference(const at::Tensor& trainable, const std::vector<std::vector<float>>& engine) {
  double worst = 0;
  const at::Tensor rows = trainable.squeeze(0).contiguous();
  for (std::size_t p = 0; p < engine.size(); ++p) {
    // The indexed row is a temporary view, but its pointer stays valid because `rows` keeps the
    // storage alive.
    const float* row = rows[static_cast<std::int64_t>(p)].data_ptr<float>();
    for (std::size_t v = 0; v < engine[p].size(); ++v)
      worst = std::max(worst, std::abs(static_cast<double>(row[v]) - static_cast<double>(engine[p][v])));
  }
  return worst;
}

// Widens the ids to int64 and adds the batch dimension, giving the [1, 14] shape that forward
// expects.
at::Tensor tokensTensor() {
  return at::tensor(std::vector<std::int64_t>(kTokens.begin(), kTokens.end()), at::kLong).view({1, -1});
}

struct LayoutCase {
  const char* name;
  TinyTrainableModel model;
};

// The decoder sees all fourteen tokens in one pass while the engine takes them one at a time, so
// agreement also covers causal masking and positions. The sequence is longer than the window of 4,
// which lets the windowed case differ from full attention.
TEST(LoRADecoderTest, ForwardPassGivesTheEnginesLogitsBeforeTraining) {
  const LayoutCase cases[] = {
      {"4-bit affine", {.bits = 4}},
      {"8-bit affine, groups of 32", {.bits = 8, .groupSize = 32}},
      {"dense bf16, tied embeddings", {.tied = true}},
      {"sliding window of 4 (mistral)", {.bits = 4, .slidingWindow = 4}},
      {"query and key norms (qwen3)", {.bits = 4, .qwen3 = true}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("finetune");
    writeTinyTrainableModel(dir.path(), c.model);
    const std::unique_ptr<LoRADecoder> decoder = LoRADecoder::load(dir.path());
    ASSERT_EQ(decoder->unsupportedReason(), "");
    const at::Tensor logits = decoder->forward(tokensTensor());
    EXPECT_LT(largestDifference(logits, engineLogits(dir.path())), 1e-3);
  }
}

TEST(LoRADecoderTest, TheEngineFoldsInTheSavedAdapterAndGivesTheTrainedModelsLogits) {
  const testing::TempDir dir("finetune");
  writeTinyTrainableModel(dir.path(), {.bits = 4});
  const std::unique_ptr<LoRADecoder> decoder = LoRADecoder::load(dir.path());
  // Two layers with two projections each make four adapters, ordered by layer and then by
  // projection: index 0 is layer 0's queries, index 3 is layer 1's values.
  decoder->applyLoRA(2, 8, 10.0, {"self_attn.q_proj", "self_attn.v_proj"}, 3);
  ASSERT_EQ(decoder->adapters().size(), 4u);
  EXPECT_EQ(decoder->adapters()[0].name, "model.layers.0.self_attn.q_proj");
  EXPECT_EQ(decoder->adapters()[3].name, "model.layers.1.self_attn.v_proj");
  // A fresh adapter changes nothing.
  EXPECT_LT(largestDifference(decoder->forward(tokensTensor()), engineLogits(dir.path())), 1e-3);

  // As if trained: every B drawn, large enough to move the logits well past the tolerance.
  at::Generator generator = at::detail::createCPUGenerator(11);
  {
    // Autograd rejects in-place writes to leaf tensors that require gradients, so the draw runs
    // with recording off.
    const c10::NoGradGuard noGrad;
    for (LoRAProjection& lora : decoder->adapters()) lora.b.uniform_(-0.05, 0.05, generator);
  }
  const std::filesystem::path adapter = dir.path() / "adapter.safetensors";
  decoder->saveAdapter(adapter);
  const at::Tensor adapted = decoder->forward(tokensTensor()).detach();
  // Guards the next check: if the adapter had no visible effect, both sides could agree while
  // ignoring it. The shift must be at least a hundred times the tolerance.
  EXPECT_GT(largestDifference(adapted, engineLogits(dir.path())), 0.1);
  EXPECT_LT(largestDifference(adapted, engineLogits(dir.path(), adapter.string())), 1e-3);
}

TEST(LoRADecoderTest, TheEngineRefusesAnAdapterThatDoesNotFitTheModel) {
  const testing::TempDir dir("finetune");
  writeTinyTrainableModel(dir.path(), {.bits = 4});
  // The temporary directory goes out of scope when the lambda returns, so the decoder has to hold
  // its weights in memory by then.
  const std::unique_ptr<LoRADecoder> other = [&] {
    const testing::TempDir wider("finetune");
    writeTinyTrainableModel(wider.path(), {.hidden = 32, .heads = 2, .kvHeads = 1, .intermediate = 64});
    return LoRADecoder::load(wider.path());
  }();
  // The adapter takes its shapes from the second model's dimensions, which is what makes it unfit
  // for the model in `dir`.
  other->applyLoRA(1, 4, 10.0, {"self_attn.v_proj"}, 1);
  const std::filesystem::path adapter = dir.path() / "wrong.safetensors";
  other->saveAdapter(adapter);
  EXPECT_THROW(engineLogits(dir.path(), adapter.string()), nerrin::Error);
  EXPECT_THROW(engineLogits(dir.path(), (dir.path() / "missing.safetensors").string()), nerrin::Error);
}

// Compares backward's gradients with the slope measured by nudging single weights and running the
// loss again.
TEST(LoRADecoderTest, AdapterGradientsMatchFiniteDifferences) {
  const testing::TempDir dir("finetune");
  writeTinyTrainableModel(dir.path(), {.hidden = 32, .heads = 2, .kvHeads = 1, .headDim = 16, .intermediate = 48});
  const std::unique_ptr<LoRADecoder> decoder = LoRADecoder::load(dir.path());
  decoder->applyLoRA(2, 4, 10.0, {"self_attn.q_proj", "self_attn.v_proj"}, 5);
  at::Generator generator = at::detail::createCPUGenerator(17);
  {
    // With B at zero the gradient of A would be zero too, since it passes through B, and half of
    // the comparisons would prove nothing.
    const c10::NoGradGuard noGrad;
    for (LoRAProjection& lora : decoder->adapters()) lora.b.uniform_(-0.05, 0.05, generator);
  }
  // Two sequences of different lengths: the padding must not count.
  const TokenBatch batch = padBatch({{72, 101, 108, 108, 111, 33}, {119, 111, 114}}, 2);
  const at::Tensor loss = nextTokenLoss(*decoder, batch);
  loss.backward();

  const double step = 1e-2;
  int checked = 0;
  for (at::Tensor parameter : decoder->trainableParameters()) {
    const at::Tensor gradient = parameter.grad().clone();
    // A flattened view on the parameter's own storage: writing to an element changes the weight
    // the model uses in its next forward pass.
    const at::Tensor flat = parameter.detach().view({-1});
    // Samples the first element, one a third of the way in and the last. For an A of 32 by 4 that
    // is 0, 42 and 127 of 128.
    for (std::int64_t index : {std::int64_t{0}, flat.numel() / 3, flat.numel() - 1}) {
      const c10::NoGradGuard noGrad;
      const float original = flat[index].item<float>();
      flat[index] = original + static_cast<float>(step);
      const double up = nextTokenLoss(*decoder, batch).item<double>();
      flat[index] = original - static_cast<float>(step);
      const double down = nextTokenLoss(*decoder, batch).item<double>();
      // Put back before the next element is tried, so each measurement moves one weight only.
      flat[index] = original;
      // A central difference cancels the first-order error that a one-sided step would leave.
      const double numeric = (up - down) / (2 * step);
      const double analytic = gradient.view({-1})[index].item<double>();
      // The fixed part absorbs float32 rounding when the slope is near zero, the relative part
      // grows with it: a slope of 0.5 allows 0.012.
      EXPECT_NEAR(analytic, numeric, 2e-3 + 0.02 * std::abs(numeric)) << "parameter element " << index;
      ++checked;
    }
  }
  // Two layers, two projections and an A and B for each give eight tensors, so a missing parameter
  // fails here instead of silently shrinking the test.
  EXPECT_EQ(checked, 8 * 3);
}

}  // namespace
}  // namespace tolvane::finetune
