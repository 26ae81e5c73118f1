// Attention of the CPU decoder with the attention shape of the half-billion
// benchmark model (14 query heads over 2 KV heads of 64) and few, small
// other layers, so attention dominates. Decode reports the time of the
// attention step per token and the fraction of the triad bandwidth (measured
// in the same run) at which it reads the keys and values; prefill reports
// tokens per second and the share of the pass spent in attention.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/bench/bench_models.h"
#include "engine/cpu/block_weights.h"
#include "engine/cpu/decoder_bench_runs.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/cpu/row_kernels.h"
#include "engine/model/decoder_weights.h"
#include "engine/profiling/profiler.h"
#include "engine/testing/memory_bandwidth.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"

namespace nerrin {
namespace {

constexpr int kMaxContext = 4096 + 256;

struct AttentionModel {
  testing::TempDir dir;
  std::shared_ptr<DecoderWeights> weights;
  ThreadPool bandwidth_pool{0};

  AttentionModel() {
    testing::TinyDecoderSpec spec = bench::bench_model("medium").spec;
    spec.vocab_size = 1024;
    spec.intermediate_size = 256;
    spec.num_layers = 4;
    testing::write_tiny_decoder(dir.path(), spec);
    weights = DecoderWeights::load(dir.path(), "");
  }
};

AttentionModel& shared_model() {
  static AttentionModel model;
  return model;
}

std::unique_ptr<Model> load(const char* kv_cache) {
  LoadOptions options;
  options.max_context = kMaxContext;
  options.kv_cache = kv_cache;
  return make_decoder_cpu(shared_model().weights, options);
}

const char* cache_of(benchmark::State& state) { return state.range(1) != 0 ? "f16" : "f32"; }

// Decode after `range(0)` positions of context with an f32 (0) or f16 (1)
// cache.
void BM_AttentionDecode(benchmark::State& state) {
  AttentionModel& m = shared_model();
  const double bandwidth = testing::triad_bandwidth(m.bandwidth_pool);
  auto model = load(cache_of(state));
  const int context = static_cast<int>(state.range(0));
  const auto prompt = testing::spread_tokens(context, model->vocab_size());
  model->prefill(prompt.data(), context);
  Profiler profiler;
  model->profiler = &profiler;
  int token = 17;
  for (auto _ : state) benchmark::DoNotOptimize(model->decode(token++));
  model->profiler = nullptr;
  const ProfileSection* attention = profiler.find("attention");
  const double steps = static_cast<double>(state.iterations());
  const double seconds = attention->total_seconds / steps;
  const double bytes = attention->total_bytes / steps;
  state.counters["attention_ms"] = 1e3 * seconds;
  state.counters["attention_share"] = attention->total_seconds / profiler.total_seconds();
  state.counters["bandwidth_fraction"] = bytes / seconds / bandwidth;
}
BENCHMARK(BM_AttentionDecode)
    ->Args({576, 0})->Args({4096, 0})->Args({576, 1})->Args({4096, 1})
    ->Iterations(32)->Unit(benchmark::kMillisecond);

// A prefill of range(0) tokens from an empty context.
void BM_AttentionPrefill(benchmark::State& state) {
  auto model = load(cache_of(state));
  const int n = static_cast<int>(state.range(0));
  const auto prompt = testing::spread_tokens(n, model->vocab_size());
  Profiler profiler;
  model->profiler = &profiler;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    model->reset();
    benchmark::DoNotOptimize(model->prefill(prompt.data(), n));
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  model->profiler = nullptr;
  const double steps = static_cast<double>(state.iterations());
  const double attention = profiler.find("attention")->total_seconds;
  state.counters["tokens_per_s"] = n * steps / seconds.count();
  state.counters["attention_ms"] = 1e3 * attention / steps;
  state.counters["attention_share"] = attention / seconds.count();
}
BENCHMARK(BM_AttentionPrefill)->Args({512, 0})->Args({512, 1})->Iterations(3)->Unit(benchmark::kMillisecond);

// One block's work for one token and KV head on rows already in the cache,
// stored as floats (range(0) = 0) or half precision (1): the arithmetic rate
// the kernels reach on one thread without waiting for memory, the ceiling for
// the rates above.
template <typename Element>
void block_kernels_in_cache(benchmark::State& state) {
  constexpr int kGroup = 7, kRows = 64, kDim = 64;
  std::vector<float> q(kGroup * kDim), scores(kGroup * kRows), out(kGroup * kDim);
  std::vector<Element> keys(kRows * kDim), values(kRows * kDim);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<Element>(static_cast<float>((i * 37) % 101) / 101.0f - 0.5f);
    values[i] = static_cast<Element>(static_cast<float>((i * 53) % 97) / 97.0f - 0.5f);
  }
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>((i * 29) % 89) / 89.0f - 0.5f;
  for (auto _ : state) {
    cpu_detail::dots_with_rows(q.data(), kGroup, keys.data(), std::size_t{kDim}, kRows, kDim, scores.data(), kRows);
    for (int i = 0; i < kGroup; ++i) cpu_detail::block_weights(scores.data() + i * kRows, 0, kRows - 1, 0.125f, 0.0f);
    cpu_detail::weighted_sums(scores.data(), kGroup, kRows, values.data(), std::size_t{kDim}, kRows, kDim, out.data(), kDim);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["gfma_per_s"] = benchmark::Counter(2.0 * kGroup * kRows * kDim * 1e-9 * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

// The same block for a tile of 8 tokens of a prompt, as a prompt's
// attention runs it: with AVX-512 the keys laid out by columns once for all
// 56 query rows, else each token's dots on the rows.
template <typename Element>
void tile_kernels_in_cache(benchmark::State& state) {
  constexpr int kTokens = 8, kGroup = 7, kRows = 64, kDim = 64, kColumns = 80;
  std::vector<float> q(kTokens * kGroup * kDim), scores(kTokens * kGroup * kRows), out(kTokens * kGroup * kDim);
  std::vector<float> columns(kDim * kColumns);
  std::vector<Element> keys(kRows * kDim), values(kRows * kDim);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<Element>(static_cast<float>((i * 37) % 101) / 101.0f - 0.5f);
    values[i] = static_cast<Element>(static_cast<float>((i * 53) % 97) / 97.0f - 0.5f);
  }
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>((i * 29) % 89) / 89.0f - 0.5f;
  const bool by_columns = cpu_detail::column_dots_run(kDim);
  for (auto _ : state) {
    if (by_columns) cpu_detail::columns_of(keys.data(), std::size_t{kDim}, kRows, kDim, columns.data(), kColumns);
    for (int t = 0; t < kTokens; ++t) {
      const float* qt = q.data() + t * kGroup * kDim;
      float* st = scores.data() + t * kGroup * kRows;
      if (by_columns) cpu_detail::dots_with_columns(qt, kGroup, columns.data(), kColumns, kRows, kDim, st, kRows);
      else cpu_detail::dots_with_rows(qt, kGroup, keys.data(), std::size_t{kDim}, kRows, kDim, st, kRows);
      for (int i = 0; i < kGroup; ++i) cpu_detail::block_weights(st + i * kRows, 0, kRows - 1, 0.125f, 0.0f);
      cpu_detail::weighted_sums(st, kGroup, kRows, values.data(), std::size_t{kDim}, kRows, kDim,
                                out.data() + t * kGroup * kDim, kDim);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["gfma_per_s"] = benchmark::Counter(2.0 * kTokens * kGroup * kRows * kDim * 1e-9 * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

void BM_TileKernelsInCache(benchmark::State& state) {
  if (state.range(0) != 0) tile_kernels_in_cache<_Float16>(state);
  else tile_kernels_in_cache<float>(state);
}
BENCHMARK(BM_TileKernelsInCache)->Arg(0)->Arg(1);

void BM_BlockKernelsInCache(benchmark::State& state) {
  if (state.range(0) != 0) block_kernels_in_cache<_Float16>(state);
  else block_kernels_in_cache<float>(state);
}
BENCHMARK(BM_BlockKernelsInCache)->Arg(0)->Arg(1);

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
