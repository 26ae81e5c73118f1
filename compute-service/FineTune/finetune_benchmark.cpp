// Training tokens per second of LoRA steps on 4 threads, on a 4-bit model of
// modest width (hidden 512, 4 layers, MLP 1,536, adapters on the queries and
// values of every layer, batch 2 × 128 tokens), beside LibTorch's matrix-product
// rate on the step's largest product measured in the same run. A step's
// arithmetic is counted from the shapes: the frozen matrices cost their
// forward product and the product back to their inputs (4 · weights per
// token), attention its two products forward and back; the report reads as a
// fraction of what the matrix product reaches.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include <chrono>

#include "compute-service/FineTune/finetune_test_support.h"
#include "compute-service/FineTune/lora_decoder.h"
#include "compute-service/FineTune/lora_training.h"
#include "test-support/filesystem/temp_dir.h"

namespace {

using namespace tolvane::finetune;

constexpr int kThreads = 4;
constexpr std::int64_t kBatch = 2, kLength = 128;
const TinyTrainableModel kModel{
    .hidden = 512, .heads = 8, .kvHeads = 4, .headDim = 64, .intermediate = 1536, .layers = 4, .bits = 4};

double seconds(const std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Arithmetic of one training step (forward and backward), counted twice per multiply-add.
double stepFlops(std::int64_t vocab) {
  const double tokens = static_cast<double>(kBatch * (kLength - 1));
  const double d = kModel.hidden, q = kModel.heads * kModel.headDim, kv = kModel.kvHeads * kModel.headDim;
  const double perLayer = d * q + 2 * d * kv + q * d + 3 * d * kModel.intermediate;
  const double matrices = kModel.layers * perLayer + d * static_cast<double>(vocab);
  const double attention = kModel.layers * 2.0 * kModel.heads * kModel.headDim * (kLength - 1) * (kLength - 1) * kBatch;
  return 2.0 * (2.0 * tokens * matrices) + 3.0 * attention;
}

double largestProductRate() {
  const c10::InferenceMode inference;
  const at::Tensor x = at::randn({kBatch * kLength, kModel.hidden}), w = at::randn({kModel.intermediate, kModel.hidden});
  benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
  constexpr int kRounds = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
  return kRounds * 2.0 * kBatch * kLength * kModel.hidden * kModel.intermediate / seconds(start);
}

void BM_LoRATrainingTokensPerSecond(benchmark::State& state) {
  const ComputeThreads threads(kThreads);
  const tolvane::testing::TempDir dir("finetune-bench");
  writeTinyTrainableModel(dir.path(), kModel);
  const std::unique_ptr<LoRADecoder> model = LoRADecoder::load(dir.path());
  model->applyLoRA(kModel.layers, 8, 10.0, {"self_attn.q_proj", "self_attn.v_proj"}, 1);
  AdamWithoutBiasCorrection adam(model->trainableParameters(), {.learningRate = 1e-4f});
  std::vector<std::vector<int>> rows(kBatch);
  for (std::int64_t r = 0; r < kBatch; ++r)
    for (std::int64_t t = 0; t < kLength; ++t) rows[r].push_back(static_cast<int>(32 + (r * 7 + t * 13) % 90));
  const TokenBatch batch = padBatch(rows, 2);
  const double rate = largestProductRate();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    nextTokenLoss(*model, batch).backward();
    adam.step();
    total += seconds(start);
  }
  const double perStep = total / static_cast<double>(state.iterations());
  const double tokens = static_cast<double>(kBatch * (kLength - 1));
  const double flops = stepFlops(260);
  state.counters["threads"] = kThreads;
  state.counters["tokens_per_s"] = tokens / perStep;
  state.counters["step_s"] = perStep;
  state.counters["matmul_GFLOPS"] = rate / 1e9;
  state.counters["ratio_to_matmul"] = (flops / perStep) / rate;
}

}  // namespace

BENCHMARK(BM_LoRATrainingTokensPerSecond)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

BENCHMARK_MAIN();
