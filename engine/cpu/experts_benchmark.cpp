// Decode and prefill throughput of the CPU decoder on synthetic 4-bit
// mixture-of-experts models: full attention with routed experts, and latent
// attention with grouped routing and a shared expert. The traffic of one
// decoded token (every matrix outside the routed experts, the chosen experts
// of each layer, the cache) is reported as a fraction of the triad bandwidth
// measured in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/cpu/decoder_bench_runs.h"
#include "engine/cpu/varied_weights.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/quantize_tiny_model.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/memory_bandwidth.h"

namespace nerrin {
namespace {

constexpr int kMaxContext = 1024;
constexpr int kPrefillChunk = 256;

const char* const kRoutedConfig =
    R"({"model_type":"qwen3_moe","vocab_size":8192,"hidden_size":512,"intermediate_size":1024,)"
    R"("num_hidden_layers":6,"num_attention_heads":8,"num_key_value_heads":2,"head_dim":64,)"
    R"("num_experts":32,"num_experts_per_tok":4,"moe_intermediate_size":256,"norm_topk_prob":true})";

const char* const kLatentConfig =
    R"({"model_type":"deepseek_v3","vocab_size":8192,"hidden_size":512,"intermediate_size":1024,)"
    R"("num_hidden_layers":6,"num_attention_heads":8,"kv_lora_rank":256,"q_lora_rank":192,)"
    R"("qk_nope_head_dim":64,"qk_rope_head_dim":32,"v_head_dim":64,"n_routed_experts":32,)"
    R"("num_experts_per_tok":4,"moe_intermediate_size":256,"n_shared_experts":1,)"
    R"("routed_scaling_factor":2.5,"norm_topk_prob":true,"topk_method":"noaux_tc",)"
    R"("n_group":4,"topk_group":2,"first_k_dense_replace":1})";

std::unique_ptr<testing::DecoderBench> make_bench(const char* config) {
  return std::make_unique<testing::DecoderBench>(
      [config](const std::string& dir) {
        testing::TinyModel model(config);
        testing::vary_weights(model);  // varied routing, not one expert for every token
        testing::quantize_matrices(model, {4, 64, false});
        return testing::write_and_load(model, dir);
      },
      kMaxContext, kPrefillChunk);
}

testing::DecoderBench& bench(int which) {
  static const std::unique_ptr<testing::DecoderBench> routed = make_bench(kRoutedConfig);
  static const std::unique_ptr<testing::DecoderBench> latent = make_bench(kLatentConfig);
  return which == 0 ? *routed : *latent;
}

// Bytes one decode step at `position` moves: every matrix once except the
// routed experts, of which each expert layer reads the chosen k, and the
// cache rows of every earlier position.
double decode_bytes(const DecoderWeights& w, int position) {
  const DecoderConfig& c = w.config;
  double bytes = static_cast<double>(w.matrix_bytes());
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const DecoderLayer& layer = w.layers[static_cast<std::size_t>(i)];
    if (c.is_expert(i)) {
      const auto expert = static_cast<double>(layer.expert_gate[0].weight_bytes() + layer.expert_up[0].weight_bytes() +
                                              layer.expert_down[0].weight_bytes());
      bytes -= expert * (c.num_experts - c.num_experts_per_tok);
    }
    const double row = c.kv_lora_rank >= 1 ? c.kv_lora_rank + c.qk_rope_head_dim
                                           : 2.0 * c.kv_heads_of(i) * c.head_dim_of(i);
    bytes += 4.0 * row * (position + 1);
  }
  return bytes;
}

void BM_ExpertsDecode(benchmark::State& state) {
  testing::DecoderBench& b = bench(static_cast<int>(state.range(0)));
  const double bandwidth = testing::triad_bandwidth(b.bandwidth_pool);
  testing::run_decode(state, *b.model, static_cast<int>(state.range(1)), bandwidth,
                      [&](int position) { return decode_bytes(*b.weights, position); });
}
// First argument: 0 full attention with routed experts, 1 latent attention.
BENCHMARK(BM_ExpertsDecode)
    ->ArgNames({"latent", "position"})
    ->Args({0, 16})
    ->Args({0, 512})
    ->Args({1, 16})
    ->Args({1, 512})
    ->Iterations(32)
    ->Unit(benchmark::kMillisecond);

void BM_ExpertsPrefill(benchmark::State& state) {
  testing::run_prefill(state, *bench(static_cast<int>(state.range(0))).model, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_ExpertsPrefill)
    ->ArgNames({"latent", "tokens"})
    ->Args({0, 256})
    ->Args({1, 256})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
