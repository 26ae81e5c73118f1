// Decode and prefill throughput of the CPU decoder on a synthetic model of
// half a billion 4-bit parameters, with the memory traffic of one decoded
// token as a fraction of the bandwidth a triad reaches in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/decoder_weights.h"
#include "engine/testing/memory_bandwidth.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model.h"

namespace nerrin {
namespace {

// The shape of a 0.5B-parameter decoder with tied embeddings.
testing::TinyDecoderSpec half_billion() {
  testing::TinyDecoderSpec spec;
  spec.vocab_size = 151936;
  spec.hidden_size = 896;
  spec.intermediate_size = 4864;
  spec.num_layers = 24;
  spec.num_heads = 14;
  spec.num_kv_heads = 2;
  spec.head_dim = 64;
  spec.tie_word_embeddings = true;
  spec.bits = 4;
  spec.group_size = 64;
  return spec;
}

constexpr int kMaxContext = 1024;
constexpr int kPrefillChunk = 256;

struct Bench {
  testing::TempDir dir;
  std::shared_ptr<DecoderWeights> weights;
  std::unique_ptr<Model> model;
  ThreadPool bandwidth_pool{0};
  Bench() {
    testing::write_tiny_decoder(dir.path(), half_billion());
    weights = DecoderWeights::load(dir.path(), "");
    LoadOptions options;
    options.max_context = kMaxContext;
    options.prefill_chunk = kPrefillChunk;
    model = make_decoder_cpu(weights, options);
  }
};

Bench& bench() {
  static Bench shared;
  return shared;
}

std::vector<int> tokens(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back((i * 7919 + 13) % 151936);
  return out;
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
  Bench& b = bench();
  const double bandwidth = testing::triad_bandwidth(b.bandwidth_pool);
  const int position = static_cast<int>(state.range(0));
  const auto prompt = tokens(position);
  b.model->reset();
  for (int at = 0; at < position; at += kPrefillChunk)
    b.model->prefill(prompt.data() + at, std::min(kPrefillChunk, position - at));
  int token = 17;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const float* logits = b.model->decode(token);
    benchmark::DoNotOptimize(logits);
    token = (token * 31 + 7) % 151936;
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const double per_second = static_cast<double>(state.iterations()) / seconds.count();
  const double bytes = decode_bytes(*b.weights, position + static_cast<int>(state.iterations() / 2));
  state.counters["tokens_per_s"] = per_second;
  state.counters["bytes_per_token"] = bytes;
  state.counters["bandwidth_fraction"] = bytes * per_second / bandwidth;
}
BENCHMARK(BM_Decode)->Arg(16)->Arg(256)->Arg(768)->Iterations(24)->Unit(benchmark::kMillisecond);

void BM_Prefill(benchmark::State& state) {
  Bench& b = bench();
  const int n = static_cast<int>(state.range(0));
  const auto prompt = tokens(n);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    b.model->reset();
    const float* logits = b.model->prefill(prompt.data(), n);
    benchmark::DoNotOptimize(logits);
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  state.counters["tokens_per_s"] = static_cast<double>(state.iterations()) * n / seconds.count();
}
BENCHMARK(BM_Prefill)->Arg(256)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
