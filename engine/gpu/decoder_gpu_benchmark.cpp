// Decode throughput of the GPU decoder beside the CPU decoder's on the same
// synthetic 4-bit model in the same run. On Mesa's CPU Vulkan driver the
// ratio is below one; the figure is meant for machines with a GPU. And a
// batched step of several sequences beside the same steps taken in turn.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/bench/bench_models.h"
#include "engine/cpu/decoder_bench_runs.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/model/decoder_weights.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"

namespace nerrin {
namespace {

constexpr int kMaxContext = 512;
constexpr int kPrefillChunk = 128;
constexpr int kPrompt = 64;

// The model written once and loaded on both decoders.
struct Models {
  testing::TempDir dir;
  std::shared_ptr<DecoderWeights> weights;
  std::unique_ptr<Model> cpu;
  std::unique_ptr<Model> gpu;

  Models() {
    testing::write_tiny_decoder(dir.path(), bench::bench_model("small").spec);
    weights = DecoderWeights::load(dir.path(), "");
    LoadOptions options;
    options.max_context = kMaxContext;
    options.prefill_chunk = kPrefillChunk;
    cpu = make_decoder_cpu(weights, options);
    if (!metal_device_name().empty()) gpu = make_decoder_metal(weights, options);
  }
};

Models& models() {
  static Models m;
  return m;
}

// Tokens per second of `steps` decode steps after the prompt.
double decode_rate(Model& model, int steps) {
  const auto prompt = testing::spread_tokens(kPrompt, model.vocab_size());
  model.reset();
  model.prefill(prompt.data(), kPrompt);
  int token = 17;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i) {
    benchmark::DoNotOptimize(model.decode(token));
    token = (token * 31 + 7) % model.vocab_size();
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return steps / seconds.count();
}

void BM_DecodeGpuBesideCpu(benchmark::State& state) {
  Models& m = models();
  if (!m.gpu) {
    state.SkipWithError("no Vulkan device on this machine");
    return;
  }
  const double cpu_rate = decode_rate(*m.cpu, 16);
  const auto prompt = testing::spread_tokens(kPrompt, m.gpu->vocab_size());
  m.gpu->reset();
  m.gpu->prefill(prompt.data(), kPrompt);
  int token = 17;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.gpu->decode(token));
    token = (token * 31 + 7) % m.gpu->vocab_size();
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const double gpu_rate = static_cast<double>(state.iterations()) / seconds.count();
  state.SetLabel(m.gpu->device());
  state.counters["tokens_per_s"] = gpu_rate;
  state.counters["cpu_tokens_per_s"] = cpu_rate;
  state.counters["ratio_to_cpu"] = gpu_rate / cpu_rate;
}
BENCHMARK(BM_DecodeGpuBesideCpu)->Iterations(16)->Unit(benchmark::kMillisecond);

// One pass for four sequences reads each matrix once; four decode steps read
// them four times. ratio_to_in_turn is the batched rate over the in-turn rate.
void BM_BatchedDecodeBesideInTurn(benchmark::State& state) {
  constexpr int kSequences = 4;
  Models& m = models();
  if (!m.gpu) {
    state.SkipWithError("no Vulkan device on this machine");
    return;
  }
  LoadOptions options;
  options.max_context = kMaxContext;
  options.prefill_chunk = kPrefillChunk;
  options.max_sequences = kSequences;
  auto gpu = make_decoder_metal(m.weights, options);
  const auto prompt = testing::spread_tokens(kPrompt, gpu->vocab_size());
  for (int s = 0; s < kSequences; ++s) {
    gpu->select_sequence(s);
    gpu->prefill(prompt.data(), kPrompt);
  }
  std::vector<BatchStep> steps;
  for (int s = 0; s < kSequences; ++s) steps.push_back({s, 17 + s, SamplingParams{}, 0});
  const auto in_turn_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i)
    for (const BatchStep& step : steps) {
      gpu->select_sequence(step.sequence);
      benchmark::DoNotOptimize(gpu->decode(step.token));
    }
  const std::chrono::duration<double> in_turn = std::chrono::steady_clock::now() - in_turn_start;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(gpu->decode_batch(steps));
  const std::chrono::duration<double> batched = std::chrono::steady_clock::now() - start;
  const double batched_rate = static_cast<double>(state.iterations()) * kSequences / batched.count();
  const double in_turn_rate = 4.0 * kSequences / in_turn.count();
  state.SetLabel(gpu->device());
  state.counters["tokens_per_s"] = batched_rate;
  state.counters["in_turn_tokens_per_s"] = in_turn_rate;
  state.counters["ratio_to_in_turn"] = batched_rate / in_turn_rate;
}
BENCHMARK(BM_BatchedDecodeBesideInTurn)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
