// Decode, prefill and speculative steps of the CPU decoder on a synthetic
// hybrid model (three Gated DeltaNet layers to one full-attention layer), with
// the traffic of one decoded token as a fraction of the triad bandwidth
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/cpu/decoder_bench_runs.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/memory_bandwidth.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

constexpr int kVocab = 4096;
constexpr int kMaxContext = 1024;
constexpr int kPrefillChunk = 256;

const char* const kHybridConfig =
    R"({"model_type":"qwen3_5_text","vocab_size":4096,"hidden_size":512,"intermediate_size":1536,)"
    R"("num_hidden_layers":8,"num_attention_heads":8,"num_key_value_heads":2,"head_dim":64,)"
    R"("rope_theta":10000000,"linear_num_key_heads":8,"linear_num_value_heads":16,)"
    R"("linear_key_head_dim":64,"linear_value_head_dim":64})";

testing::DecoderBench& bench() {
  static testing::DecoderBench shared(
      [](const std::string& dir) { return testing::write_and_load(testing::TinyModel(kHybridConfig), dir); },
      kMaxContext, kPrefillChunk);
  return shared;
}

void prefill(Model& m, int n) {
  m.reset();
  const auto prompt = testing::spread_tokens(n, kVocab);
  m.prefill(prompt.data(), n);
}

// Bytes one decode step moves: every weight matrix once, each linear layer's
// recurrent and convolution state read and written, and the keys and values
// of every earlier position of the attention layers.
double decode_bytes(const DecoderWeights& w, int position) {
  const DecoderConfig& c = w.config;
  double bytes = static_cast<double>(w.matrix_bytes());
  const double state = 4.0 * c.linear_num_value_heads * c.linear_key_head_dim * c.linear_value_head_dim;
  const double width = c.linear_num_value_heads * c.linear_value_head_dim +
                       2.0 * c.linear_num_key_heads * c.linear_key_head_dim;
  const double conv = 4.0 * width * (c.linear_conv_kernel_dim - 1);
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    if (c.is_linear(i))
      bytes += 2 * (state + conv);
    else
      bytes += 2.0 * c.kv_heads_of(i) * c.head_dim_of(i) * sizeof(float) * (position + 1);
  }
  return bytes;
}

void BM_HybridDecode(benchmark::State& state) {
  testing::DecoderBench& b = bench();
  const double bandwidth = testing::triad_bandwidth(b.bandwidth_pool);
  testing::run_decode(state, *b.model, static_cast<int>(state.range(0)), bandwidth,
                      [&](int position) { return decode_bytes(*b.weights, position); });
}
BENCHMARK(BM_HybridDecode)->Arg(16)->Arg(512)->Iterations(48)->Unit(benchmark::kMillisecond);

void BM_HybridPrefill(benchmark::State& state) {
  testing::run_prefill(state, *bench().model, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_HybridPrefill)->Arg(512)->Iterations(2)->Unit(benchmark::kMillisecond);

// One verify of five tokens and the accept of two (the linear layers replay
// two tokens), against five plain decodes of the same tokens in the counters.
void BM_HybridVerifyAcceptTwoOfFive(benchmark::State& state) {
  testing::DecoderBench& b = bench();
  prefill(*b.model, 64);
  const std::vector<int> fed = {5, 9, 11, 13, 17};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.model->verify(fed.data(), 5));
    b.model->accept(2);
    if (b.model->position() + 5 >= kMaxContext) {
      state.PauseTiming();
      prefill(*b.model, 64);
      state.ResumeTiming();
    }
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  state.counters["accepted_tokens_per_s"] = 2.0 * static_cast<double>(state.iterations()) / seconds.count();
}
BENCHMARK(BM_HybridVerifyAcceptTwoOfFive)->Iterations(48)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
