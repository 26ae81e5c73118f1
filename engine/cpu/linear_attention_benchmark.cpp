// Decode, prefill and speculative steps of the CPU decoder on a synthetic
// hybrid model (three Gated DeltaNet layers to one full-attention layer), with
// the traffic of one decoded token as a fraction of the triad bandwidth
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model.h"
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

struct Bench {
  testing::TempDir dir;
  std::shared_ptr<DecoderWeights> weights;
  std::unique_ptr<Model> model;
  ThreadPool bandwidth_pool{0};
  Bench() {
    weights = testing::write_and_load(testing::TinyModel(kHybridConfig), dir.path());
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
  for (int i = 0; i < n; ++i) out.push_back((i * 7919 + 13) % kVocab);
  return out;
}

void prefill(Model& m, const std::vector<int>& prompt) {
  m.reset();
  const int n = static_cast<int>(prompt.size());
  for (int at = 0; at < n; at += kPrefillChunk) m.prefill(prompt.data() + at, std::min(kPrefillChunk, n - at));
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
  Bench& b = bench();
  const double bandwidth = testing::triad_bandwidth(b.bandwidth_pool);
  const int position = static_cast<int>(state.range(0));
  prefill(*b.model, tokens(position));
  int token = 17;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const float* logits = b.model->decode(token);
    benchmark::DoNotOptimize(logits);
    token = (token * 31 + 7) % kVocab;
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const double per_second = static_cast<double>(state.iterations()) / seconds.count();
  const double bytes = decode_bytes(*b.weights, position + static_cast<int>(state.iterations() / 2));
  state.counters["tokens_per_s"] = per_second;
  state.counters["bytes_per_token"] = bytes;
  state.counters["bandwidth_fraction"] = bytes * per_second / bandwidth;
}
BENCHMARK(BM_HybridDecode)->Arg(16)->Arg(512)->Iterations(48)->Unit(benchmark::kMillisecond);

void BM_HybridPrefill(benchmark::State& state) {
  Bench& b = bench();
  const auto prompt = tokens(static_cast<int>(state.range(0)));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) prefill(*b.model, prompt);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  state.counters["tokens_per_s"] = static_cast<double>(state.iterations()) * prompt.size() / seconds.count();
}
BENCHMARK(BM_HybridPrefill)->Arg(512)->Iterations(2)->Unit(benchmark::kMillisecond);

// One verify of five tokens and the accept of two (the linear layers replay
// two tokens), against five plain decodes of the same tokens in the counters.
void BM_HybridVerifyAcceptTwoOfFive(benchmark::State& state) {
  Bench& b = bench();
  prefill(*b.model, tokens(64));
  const std::vector<int> fed = {5, 9, 11, 13, 17};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.model->verify(fed.data(), 5));
    b.model->accept(2);
    if (b.model->position() + 5 >= kMaxContext) {
      state.PauseTiming();
      prefill(*b.model, tokens(64));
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
