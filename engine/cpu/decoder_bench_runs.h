#pragma once

// The measuring loops shared by the CPU decoder benchmarks.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/thread_pool.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/decoder_weights.h"
#include "engine/model_api/model.h"
#include "engine/testing/temp_dir.h"

namespace nerrin::testing {

// A synthetic model written to a temporary directory and loaded on the CPU
// decoder, with a pool for measuring the bandwidth beside it.
struct DecoderBench {
  TempDir dir;
  std::shared_ptr<DecoderWeights> weights;
  std::unique_ptr<Model> model;
  ThreadPool bandwidth_pool{0};

  DecoderBench(const std::function<std::shared_ptr<DecoderWeights>(const std::string& dir)>& write_and_load,
               int max_context, int prefill_chunk) {
    weights = write_and_load(dir.path());
    LoadOptions options;
    options.max_context = max_context;
    options.prefill_chunk = prefill_chunk;
    model = make_decoder_cpu(weights, options);
  }
};

// n prompt tokens spread over the vocabulary.
inline std::vector<int> spread_tokens(int n, int vocab) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<int>((i * 7919LL + 13) % vocab));
  return out;
}

// One decoded token per iteration after a prompt of `position` tokens.
// Reports tokens per second, the bytes of one step (bytes_at the middle
// position) and the fraction of `bandwidth` (bytes per second) they reach.
inline void run_decode(benchmark::State& state, Model& model, int position, double bandwidth,
                       const std::function<double(int)>& bytes_at) {
  const int vocab = model.vocab_size();
  const auto prompt = spread_tokens(position, vocab);
  model.reset();
  if (position > 0) model.prefill(prompt.data(), position);
  int token = 17 % vocab;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const float* logits = model.decode(token);
    benchmark::DoNotOptimize(logits);
    token = (token * 31 + 7) % vocab;
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const double per_second = static_cast<double>(state.iterations()) / seconds.count();
  const double bytes = bytes_at(position + static_cast<int>(state.iterations() / 2));
  state.counters["tokens_per_s"] = per_second;
  state.counters["bytes_per_token"] = bytes;
  state.counters["bandwidth_fraction"] = bytes * per_second / bandwidth;
}

// A prefill of n tokens from an empty context per iteration.
inline void run_prefill(benchmark::State& state, Model& model, int n) {
  const auto prompt = spread_tokens(n, model.vocab_size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    model.reset();
    const float* logits = model.prefill(prompt.data(), n);
    benchmark::DoNotOptimize(logits);
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  state.counters["tokens_per_s"] = static_cast<double>(state.iterations()) * n / seconds.count();
}

}  // namespace nerrin::testing
