// The whole background-removal network at 1024×1024 on the real BiRefNet
// shapes (Swin-L backbone, random weights), beside LibTorch's matrix-product
// rate on the shape of its largest layer (the third stage's MLP: 4096 tokens,
// 768 → 3072) measured in the same run. The backbone's arithmetic is counted
// from its shapes, so the report reads as a fraction of what the matrix
// product reaches. Needs about 3 GiB of memory (float32 weights, twice while
// they are prepared).
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include <chrono>

#include "compute-service/MLXBgRemove/birefnet_checkpoint_test_support.h"
#include "compute-service/MLXBgRemove/birefnet_tensors.h"

namespace {

using namespace tolvane::birefnet;

constexpr std::int64_t kTokens = 4096, kIn = 768, kOut = 3072;

// Multiply-adds of one backbone pass on a side×side image, counted twice:
// every linear layer over its tokens and the two products of every window
// attention (on the padded grid).
double backboneFlops(const testing::CheckpointShapes& s, std::int64_t side) {
  const std::int64_t depths[4] = {2, 2, 18, 2};
  double flops = 2.0 * (side / 4) * (side / 4) * 48 * s.embed;  // patch embedding
  std::int64_t grid = side / 4;
  for (int stage = 0; stage < 4; ++stage) {
    const double c = static_cast<double>(s.embed << stage);
    const double tokens = static_cast<double>(grid * grid);
    const double padded = static_cast<double>(((grid + 11) / 12 * 12) * ((grid + 11) / 12 * 12));
    const double block = 2.0 * tokens * (3 * c * c + c * c + 2 * s.mlpRatio * c * c) + 2 * 2.0 * padded * 144 * c;
    flops += depths[stage] * block;
    if (stage < 3) {
      grid = (grid + 1) / 2;
      flops += 2.0 * static_cast<double>(grid * grid) * 4 * c * 2 * c;
    }
  }
  return flops;
}

double seconds(const std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double largestLayerRate() {
  const c10::InferenceMode inference;
  const at::Tensor x = at::randn({kTokens, kIn}), w = at::randn({kOut, kIn});
  benchmark::DoNotOptimize(at::linear(x, w).data_ptr());  // warm-up
  constexpr int kRounds = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
  return kRounds * 2.0 * kTokens * kIn * kOut / seconds(start);
}

void BM_LargestLayerMatmul(benchmark::State& state) {
  const c10::InferenceMode inference;
  const at::Tensor x = at::randn({kTokens, kIn}), w = at::randn({kOut, kIn});
  for (auto _ : state) benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
  state.counters["FLOPS"] =
      benchmark::Counter(2.0 * kTokens * kIn * kOut, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_NetworkAt1024AgainstMatmul(benchmark::State& state) {
  const testing::CheckpointShapes shapes;  // the real widths
  static const Weights weights = Weights::prepare(testing::randomCheckpoint(shapes, 1));
  const at::Tensor x = at::randn({1, 1024, 1024, 3});
  const double rate = largestLayerRate();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(logits(x, weights).data_ptr());
    total += seconds(start);
  }
  const double perRun = total / static_cast<double>(state.iterations());
  const double flops = backboneFlops(shapes, 1024) + backboneFlops(shapes, 512);
  state.counters["network_s"] = perRun;
  state.counters["matmul_GFLOPS"] = rate / 1e9;
  state.counters["backbone_GFLOP"] = flops / 1e9;
  // Time the backbone's arithmetic alone would take at the matrix-product rate.
  state.counters["backbone_at_matmul_s"] = flops / rate;
  state.counters["ratio_to_matmul"] = (flops / perRun) / rate;
}

}  // namespace

BENCHMARK(BM_LargestLayerMatmul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetworkAt1024AgainstMatmul)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
