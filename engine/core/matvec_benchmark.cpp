// Matrix-vector throughput of the quantized kernels as a fraction of the
// memory bandwidth this machine reaches with a STREAM-style triad, both
// measured in the same run with the same thread pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

#include "engine/core/half.h"
#include "engine/core/matrix_products.h"
#include "engine/testing/memory_bandwidth.h"
#include "engine/testing/safetensors_writer.h"

namespace nerrin {
namespace {

// Working sets well beyond the last-level cache, so every pass streams from DRAM.
constexpr std::size_t kMatrixBytes = std::size_t{192} << 20;  // cycled matrices

ThreadPool& pool() {
  static ThreadPool shared(0);
  return shared;
}

// Best of several triads, in bytes per second.
double triad_bandwidth() { return testing::triad_bandwidth(pool()); }

void BM_Triad(benchmark::State& state) {
  testing::Triad triad(pool());
  for (auto _ : state) {
    triad.run();
    benchmark::DoNotOptimize(triad.a.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * testing::Triad::bytes()));
  state.counters["threads"] = pool().size();
}

std::uint32_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<std::uint32_t>(state >> 32);
}

// Several affine matrices side by side in one allocation, used in turn.
struct AffineSet {
  std::int64_t rows, cols;
  int bits;
  std::vector<std::uint32_t> words;
  std::vector<std::uint16_t> scales, biases;
  std::vector<Linear> matrices;

  AffineSet(std::int64_t r, std::int64_t c, int b, std::size_t total_bytes = kMatrixBytes) : rows(r), cols(c), bits(b) {
    const std::int64_t group = 64, groups = cols / group;
    const std::size_t words_per_matrix = static_cast<std::size_t>(rows * cols * bits / 32);
    const std::size_t scales_per_matrix = static_cast<std::size_t>(rows * groups);
    const std::size_t count = std::max<std::size_t>(2, total_bytes / (words_per_matrix * 4 + scales_per_matrix * 4));
    std::uint64_t seed = 42;
    words.resize(words_per_matrix * count);
    for (auto& w : words) w = next_random(seed);
    scales.resize(scales_per_matrix * count);
    biases.resize(scales_per_matrix * count);
    for (std::size_t i = 0; i < scales.size(); ++i) {
      scales[i] = testing::float_to_bf16(0.001f + static_cast<float>(next_random(seed) % 1000) * 1e-5f);
      biases[i] = testing::float_to_bf16(-0.01f * static_cast<float>(next_random(seed) % 100) * 1e-2f);
    }
    for (std::size_t i = 0; i < count; ++i) {
      Linear m;
      m.name = "bench";
      m.rows = rows;
      m.cols = cols;
      m.bits = bits;
      m.group_size = static_cast<std::int32_t>(group);
      m.codes = words.data() + i * words_per_matrix;
      m.scales = scales.data() + i * scales_per_matrix;
      m.biases = biases.data() + i * scales_per_matrix;
      matrices.push_back(m);
    }
  }
};

void BM_Matvec(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const double bandwidth = triad_bandwidth();
  // A fourth argument of 1 keeps two small matrices in the caches: the
  // kernels' own speed, without the memory.
  AffineSet set(state.range(1), state.range(2), bits, state.range(3) != 0 ? 0 : kMatrixBytes);
  std::vector<float> x(static_cast<std::size_t>(set.cols), 0.5f), y(static_cast<std::size_t>(set.rows));
  const double bytes = static_cast<double>(set.matrices[0].weight_bytes()) + 4.0 * (set.cols + set.rows);
  // A fifth argument of 1 quantizes the input to 8-bit integers per group.
  const DecodeInputs inputs = state.range(4) != 0 ? DecodeInputs::Int8 : DecodeInputs::Float;
  std::size_t next = 0;
  const std::clock_t cpu_start = std::clock();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    matvec(set.matrices[next], x.data(), y.data(), pool(), inputs);
    benchmark::DoNotOptimize(y.data());
    next = (next + 1) % set.matrices.size();
  }
  std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  const double achieved = bytes * static_cast<double>(state.iterations()) / seconds.count();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * static_cast<double>(state.iterations())));
  state.counters["triad_GBps"] = bandwidth / 1e9;
  // The share of the machine's own bandwidth this product reaches.
  state.counters["fraction_of_triad"] = achieved / bandwidth;
  // Bytes per second of processor time over all threads: the kernel's speed
  // per core, which stays readable when other processes share the cores.
  if (cpu_seconds > 0) state.counters["GBps_per_core"] = bytes * static_cast<double>(state.iterations()) / cpu_seconds / 1e9;
  state.counters["threads"] = pool().size();
}

// Seconds per call of fn, best of a few rounds of a fixed count.
template <typename Fn>
double seconds_per_call(Fn fn, int calls) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn(i);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls);
  }
  return best;
}

// n inputs through one matrix (prefill, verification): the time per input
// set against one matrix-vector product of the same matrix, measured in the
// same run; below 1 the batched product pays off.
void BM_Matmul(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const std::int64_t n = state.range(3);
  // A fifth argument of 1 quantizes the inputs to 8-bit integers per group;
  // the matrix-vector product it is set against does too.
  const DecodeInputs inputs = state.range(4) != 0 ? DecodeInputs::Int8 : DecodeInputs::Float;
  AffineSet set(state.range(1), state.range(2), bits);
  std::vector<float> x(static_cast<std::size_t>(set.cols * n)), y(static_cast<std::size_t>(set.rows * n));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 17) * 0.0625f - 0.5f;
  const std::size_t count = set.matrices.size();
  const double matvec_seconds = seconds_per_call(
      [&](int i) { matvec(set.matrices[static_cast<std::size_t>(i) % count], x.data(), y.data(), pool(), inputs); }, 64);
  std::size_t next = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    matmul(set.matrices[next], x.data(), n, y.data(), pool(), inputs);
    benchmark::DoNotOptimize(y.data());
    next = (next + 1) % count;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["GFLOPs"] = 2.0 * static_cast<double>(set.rows * set.cols * n) / seconds / 1e9;
  state.counters["per_input_vs_matvec"] = seconds / static_cast<double>(n) / matvec_seconds;
  state.counters["threads"] = pool().size();
}

}  // namespace
}  // namespace nerrin

BENCHMARK(nerrin::BM_Matmul)
    ->ArgNames({"bits", "rows", "cols", "n", "int8"})
    ->Args({4, 4864, 896, 2, 0})
    ->Args({4, 4864, 896, 4, 0})
    ->Args({4, 4864, 896, 5, 0})
    ->Args({4, 4864, 896, 8, 0})
    ->Args({4, 4864, 896, 9, 0})
    // The few inputs of a batched decode step on 8-bit inputs.
    ->ArgsProduct({{4}, {4864}, {896}, {2, 4, 8}, {1}})
    ->ArgsProduct({{4}, {151936}, {896}, {4}, {1}})
    ->ArgsProduct({{4}, {896}, {4864}, {2, 4, 8}, {1}})
    ->ArgsProduct({{4}, {512, 1408, 32000}, {512, 1408}, {4}, {1}})
    ->ArgsProduct({{4, 8}, {4864}, {896}, {128}, {0, 1}})
    ->Args({4, 4864, 896, 512, 0})
    ->Args({4, 4864, 896, 512, 1})
    ->ArgsProduct({{4}, {896}, {4864}, {128}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(nerrin::BM_Triad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(nerrin::BM_Matvec)
    ->ArgNames({"bits", "rows", "cols", "cached", "int8"})
    ->ArgsProduct({{4, 8}, {8192}, {4096}, {0}, {0, 1}})
    ->Args({4, 14336, 4096, 0, 0})
    ->Args({4, 14336, 4096, 0, 1})
    ->Args({8, 4096, 14336, 0, 0})
    ->Args({8, 4096, 14336, 0, 1})
    ->ArgsProduct({{4, 8}, {512}, {1024}, {1}, {0, 1}})
    // The model's row lengths below, in the caches.
    ->ArgsProduct({{4}, {512}, {896}, {1}, {0, 1}})
    ->ArgsProduct({{4}, {96}, {4864}, {1}, {0, 1}})
    // The MLP of a 0.5B model: short rows, so per-call costs show.
    ->ArgsProduct({{4}, {4864}, {896}, {0}, {0, 1}})
    ->ArgsProduct({{4}, {896}, {4864}, {0}, {0, 1}})
    // Its attention projections (q, k and v together; o): short products,
    // where the split over threads and each chunk's first rows show.
    ->ArgsProduct({{4}, {1152, 896}, {896}, {0}, {1}})
    // Its output head: a long matrix of short rows.
    ->ArgsProduct({{4}, {151936}, {896}, {0}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
