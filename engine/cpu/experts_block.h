#pragma once

#include <vector>

#include "engine/core/thread_pool.h"
#include "engine/cpu/expert_routing.h"
#include "engine/model/decoder_config.h"
#include "engine/model/decoder_layer.h"
#include "engine/profiling/profiler.h"

namespace nerrin::cpu_detail {

// The feed-forward step of a mixture-of-experts layer over a run of tokens:
// routes every token to its top-k experts, runs the shared expert over all
// tokens, then each chosen expert once over the tokens gathered for it, so an
// expert's matrices are read once per call however many tokens chose it.
// The scratch only grows: steady calls allocate nothing.
class ExpertsBlock {
 public:
  // router_rows and expert_rows hold `count` rows of hidden_size floats;
  // `out` receives count rows of hidden_size (overwritten). Matrix products
  // run on `pool`; routing, dispatch and accumulation on the calling thread,
  // so the sum is the same on any thread count: shared expert first, then the
  // routed experts in ascending index.
  void run(const DecoderConfig& config, const DecoderLayer& layer, int count, const float* router_rows,
           const float* expert_rows, float* out, ThreadPool& pool, Profiler* profiler = nullptr);

  // The experts chosen for token t of the last call, in rank order, and their weights.
  const int* chosen(int t) const { return chosen_.data() + static_cast<std::size_t>(t) * k_; }
  const float* weights(int t) const { return weights_.data() + static_cast<std::size_t>(t) * k_; }
  // Tokens the last call gave to expert e.
  int routed_count(int e) const { return list_start_[e + 1] - list_start_[e]; }

 private:
  double expert_bytes(const DecoderConfig& config, const DecoderLayer& layer, int count) const;
  void route(const DecoderConfig& config, const DecoderLayer& layer, int count, const float* router_rows,
             ThreadPool& pool);
  // One matrix product of the step: y = matrix x over n rows.
  struct Product {
    const Linear* matrix;
    const float* x;
    int n;
    float* y;
  };
  // Runs the queued products (see run_products for how they share the pool).
  void run_queued(ThreadPool& pool);
  void gather(const DecoderConfig& config, const float* expert_rows);
  void queue_shared_inputs(const DecoderConfig& config, const DecoderLayer& layer, int count, const float* expert_rows);
  void activate_shared(const DecoderConfig& config);
  void gate_shared(const DecoderConfig& config, int count, float* out) const;
  void queue_routed_inputs(const DecoderConfig& config, const DecoderLayer& layer);
  void activate_routed(const DecoderConfig& config, const DecoderLayer& layer);
  void queue_routed_outputs(const DecoderConfig& config, const DecoderLayer& layer);
  void accumulate_routed(const DecoderConfig& config, const DecoderLayer& layer, float* out);

  ExpertRouter router_;
  int k_ = 0;
  std::vector<float> logits_;   // count x E
  std::vector<int> chosen_;     // count x k
  std::vector<float> weights_;  // count x k
  // Dispatch lists, one per expert, flat: entries [list_start_[e], list_start_[e + 1])
  // in ascending token order.
  std::vector<int> list_start_;
  std::vector<int> list_token_;
  std::vector<float> list_weight_;
  std::vector<int> active_;      // experts with a non-empty list, ascending
  std::vector<float> gathered_;  // the rows of every list in list order: picks x H
  std::vector<float> gate_;      // picks x I
  std::vector<float> up_;
  std::vector<float> down_;  // picks x H
  std::vector<float> shared_gate_rows_;  // count x SI
  std::vector<float> shared_up_rows_;
  std::vector<float> shared_gate_;  // count
  std::vector<Product> products_;
};

}  // namespace nerrin::cpu_detail
