// Decode and prefill throughput of the CPU decoder on a synthetic model of
// half a billion 4-bit parameters, with the memory traffic of one decoded
// token as a fraction of the bandwidth a triad reaches in the same run.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/bench/bench_models.h"
#include "engine/cpu/decoder_bench_runs.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/decoder_weights.h"
#include "engine/testing/memory_bandwidth.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"

namespace nerrin {
namespace {

constexpr int kMaxContext = 1024;
constexpr int kPrefillChunk = 256;

testing::DecoderBench& bench() {
  static testing::DecoderBench shared(
      [](const std::string& dir) {
        testing::write_tiny_decoder(dir, bench::bench_model("medium").spec);
        return DecoderWeights::load(dir, "");
      },
      kMaxContext, kPrefillChunk);
  return shared;
}

// Bytes one decode step reads: every weight matrix once and the keys and
// values of every earlier position.
double decode_bytes(const DecoderWeights& w, int position) {
  const DecoderConfig& c = w.config;
  double bytes = static_cast<double>(w.matrix_bytes());
  for (int i = 0; i < c.num_hidden_layers; ++i)
    bytes += 2.0 * c.kv_heads_of(i) * c.head_dim_of(i) * sizeof(float) * (position + 1);
  return bytes;
}

void BM_Decode(benchmark::State& state) {
  testing::DecoderBench& b = bench();
  const double bandwidth = testing::triad_bandwidth(b.bandwidth_pool);
  testing::run_decode(state, *b.model, static_cast<int>(state.range(0)), bandwidth,
                      [&](int position) { return decode_bytes(*b.weights, position); });
}
BENCHMARK(BM_Decode)->Arg(16)->Arg(256)->Arg(768)->Iterations(24)->Unit(benchmark::kMillisecond);

void BM_Prefill(benchmark::State& state) {
  testing::run_prefill(state, *bench().model, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Prefill)->Arg(256)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
