// One transformer step at 512 × 512 (1024 image tokens and 512 text tokens)
// on the klein 4B widths with random bfloat16 weights, beside LibTorch's rate
// for the step's own matrix products (the same shapes, the same element
// type), measured in the same run; and the process's peak memory.
//
// The blocks of a kind all have the same shapes, so by default the step runs
// one double-stream and four single-stream blocks (about 1.5 GB of weights)
// and the ratio stands for the whole network; FLUX2_BENCH_FULL=1 runs all 5
// and 20 (about 7.8 GB). Both rates are the best of their runs. On a machine
// shared with other work, OMP_NUM_THREADS=1 keeps the many short element-wise
// passes from waiting on descheduled threads and gives steadier figures.
//
// Element type: on this project's CPUs (AVX-512 BF16) a 1536 × 3072 by
// 3072 × 3072 product runs about 6 times faster in bfloat16 (oneDNN) than
// in float32 (OpenBLAS), and bfloat16 halves the weights, so both networks
// keep the published bfloat16; BM_Float32Linear shows the float32 rate.
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "compute-service/Flux2Image/flux2_networks.h"

namespace {

using namespace tolvane::flux2;

constexpr std::int64_t kImageTokens = 1024;  // (512 / 16)²
constexpr std::int64_t kTextTokens = 512;

TransformerConfig benchConfig() {
  TransformerConfig c = Shapes::klein4B().transformer;
  const char* full = std::getenv("FLUX2_BENCH_FULL");
  if (full == nullptr || std::string(full) != "1") {
    c.numLayers = 1;
    c.numSingleLayers = 4;
  }
  return c;
}

// (rows, in, out) of every product of one step.
std::vector<std::array<std::int64_t, 3>> stepProducts(const TransformerConfig& c) {
  const std::int64_t C = c.width(), M = c.mlpWidth(), L = kImageTokens + kTextTokens;
  std::vector<std::array<std::int64_t, 3>> p = {{kImageTokens, c.inChannels, C}, {kTextTokens, c.jointAttentionDim, C},
                                                {kImageTokens, C, c.inChannels}};
  for (std::int64_t i = 0; i < c.numLayers; ++i)
    for (const std::int64_t rows : {kImageTokens, kTextTokens}) {
      for (int j = 0; j < 4; ++j) p.push_back({rows, C, C});
      p.push_back({rows, C, 2 * M});
      p.push_back({rows, M, C});
    }
  for (std::int64_t i = 0; i < c.numSingleLayers; ++i) {
    p.push_back({L, C, 3 * C + 2 * M});
    p.push_back({L, C, C});
    p.push_back({L, M, C});
  }
  return p;
}

double stepFlops(const TransformerConfig& c) {
  double flops = 0;
  for (const auto& [rows, in, out] : stepProducts(c)) flops += 2.0 * rows * in * out;
  const double L = kImageTokens + kTextTokens;
  flops += (c.numLayers + c.numSingleLayers) * 2 * 2.0 * L * L * c.width();  // scores and mixes
  return flops;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// LibTorch's rate on the step's products, each shape timed once after a warm-up.
double productRate(const TransformerConfig& c, at::ScalarType type) {
  const c10::InferenceMode inference;
  double flops = 0, time = 0;
  std::map<std::array<std::int64_t, 3>, double> timed;
  for (const auto& shape : stepProducts(c)) {
    const auto [rows, in, out] = shape;
    if (timed.count(shape) == 0) {
      const at::Tensor x = at::randn({rows, in}).to(type), w = at::randn({out, in}).to(type);
      at::linear(x, w);
      double best = 1e30;  // the best of three, as for the step
      for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
        best = std::min(best, seconds(start));
      }
      timed[shape] = best;
    }
    flops += 2.0 * rows * in * out;
    time += timed[shape];
  }
  return flops / time;
}

double peakResidentGiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / (1024.0 * 1024.0);
  return 0;
}

void BM_Float32Linear(benchmark::State& state) {
  const c10::InferenceMode inference;
  const TransformerConfig c = benchConfig();
  const at::Tensor x = at::randn({kImageTokens + kTextTokens, c.width()}), w = at::randn({c.width(), c.width()});
  for (auto _ : state) benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * x.size(0) * c.width() * c.width() / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Bfloat16Linear(benchmark::State& state) {
  const c10::InferenceMode inference;
  const TransformerConfig c = benchConfig();
  const at::Tensor x = at::randn({kImageTokens + kTextTokens, c.width()}).to(at::kBFloat16);
  const at::Tensor w = at::randn({c.width(), c.width()}).to(at::kBFloat16);
  for (auto _ : state) benchmark::DoNotOptimize(at::linear(x, w).data_ptr());
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * x.size(0) * c.width() * c.width() / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TransformerStep512AgainstProducts(benchmark::State& state) {
  const c10::InferenceMode inference;
  const TransformerConfig c = benchConfig();
  auto transformer = std::make_unique<Transformer>(c);
  for (const auto& [path, slot] : transformer->module.parameters())
    *slot = (slot->dim() == 1 ? at::ones(slot->sizes()) : at::randn(slot->sizes()) * 0.02).to(at::kBFloat16);
  transformer->finishLoading();
  const at::Tensor latents = at::randn({1, kImageTokens, c.inChannels});
  const at::Tensor context = at::randn({1, kTextTokens, c.jointAttentionDim});
  const auto rope = transformer->rope(kTextTokens, 32, 32);
  (*transformer)(latents, context, at::full({1}, 1.0f), rope);  // warm-up
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const at::Tensor v = (*transformer)(latents, context, at::full({1}, 0.5f), rope);
    benchmark::DoNotOptimize(v.data_ptr());
    best = std::min(best, seconds(start));
  }
  const double stepRate = stepFlops(c) / best;
  const double products = productRate(c, at::kBFloat16);
  state.counters["blocks"] = static_cast<double>(c.numLayers + c.numSingleLayers);
  state.counters["step_GFLOPS"] = stepRate / 1e9;
  state.counters["products_GFLOPS"] = products / 1e9;
  state.counters["ratio_to_products"] = stepRate / products;
  state.counters["full_step_s_est"] =
      stepFlops(Shapes::klein4B().transformer) / stepRate;  // all 25 blocks at this rate
  state.counters["peak_GiB"] = peakResidentGiB();
  // The whole network's bfloat16 weights (parameter slots hold no storage yet).
  const Transformer full(Shapes::klein4B().transformer);
  double parameters = 0;
  for (const auto& [path, slot] : full.module.parameters()) parameters += static_cast<double>(slot->numel());
  state.counters["full_weights_GB"] = parameters * 2 / 1e9;
}


// Where one single-stream block's time goes, piece by piece (ms), on the
// klein 4B widths at 512 × 512.
void BM_SingleBlockPieces(benchmark::State& state) {
  const c10::InferenceMode inference;
  const TransformerConfig c = Shapes::klein4B().transformer;
  const std::int64_t L = kImageTokens + kTextTokens, C = c.width(), M = c.mlpWidth(), H = c.heads, D = c.headDim;
  const at::ScalarType bf = at::kBFloat16;
  const at::Tensor h = at::randn({1, L, C}).to(bf);
  const at::Tensor wqkv = (at::randn({3 * C + 2 * M, C}) * 0.02).to(bf);
  const at::Tensor wo = (at::randn({C, C}) * 0.02).to(bf), wm = (at::randn({C, M}) * 0.02).to(bf);
  const at::Tensor shift = at::randn({1, 1, C}).to(bf);
  RMSNorm norm;
  norm.weight = at::ones({D}).to(bf);
  const at::Tensor angles = at::randn({L, D});
  const at::Tensor cos = angles.cos(), sin = angles.sin();
  std::map<std::string, double> spent;
  const auto timed = [&](const char* name, auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    auto r = f();
    spent[name] += seconds(start);
    return r;
  };
  for (auto _ : state) {
    const at::Tensor x = timed("norm_ms", [&] {
      return (1 + shift) * at::layer_norm(h.to(at::kFloat), {C}, {}, {}, 1e-6).to(bf) + shift;
    });
    const at::Tensor u = timed("qkv_ms", [&] { return at::linear(x, wqkv); });
    const at::Tensor q = timed("rms_ms", [&] { return norm(u.narrow(-1, 0, C).view({1, L, H, D})); });
    const at::Tensor k = norm(u.narrow(-1, C, C).view({1, L, H, D}));
    const at::Tensor v = u.narrow(-1, 2 * C, C).view({1, L, H, D});
    const at::Tensor qr = timed("rope_ms", [&] { return applyRope(q, cos, sin); });
    const at::Tensor kr = applyRope(k, cos, sin);
    const at::Tensor o = timed("attention_ms", [&] {
      return attention(qr.transpose(1, 2), kr.transpose(1, 2), v.transpose(1, 2)).transpose(1, 2).reshape({1, L, C});
    });
    const at::Tensor m = timed("gate_ms", [&] { return at::silu(u.narrow(-1, 3 * C, M)) * u.narrow(-1, 3 * C + M, M); });
    const at::Tensor out = timed("out_ms", [&] { return at::linear(o, wo) + at::linear(m, wm); });
    benchmark::DoNotOptimize(out.data_ptr());
  }
  for (const auto& [name, total] : spent) state.counters[name] = total * 1000 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_SingleBlockPieces)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Float32Linear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bfloat16Linear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransformerStep512AgainstProducts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
