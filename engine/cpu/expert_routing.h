#pragma once

#include <vector>

#include "engine/model/decoder_config.h"

namespace nerrin::cpu_detail {

// Optional per-expert vectors of a layer's router; null means none.
struct RouterExtras {
  const float* router_bias = nullptr;
  const float* score_correction_bias = nullptr;
  const float* per_expert_scale = nullptr;
};

// Picks the experts_per_token experts of one token from its router logits
// and their weights. The scratch only grows, so routing allocates nothing
// once warm.
class ExpertRouter {
 public:
  // logits: num_experts values (the router bias is added in place). chosen
  // and weights receive k entries in rank order: higher values first, ties
  // to the lower expert index.
  void route(const DecoderConfig& config, float* logits, const RouterExtras& extras, int* chosen, float* weights);

 private:
  void route_sigmoid_grouped(const DecoderConfig& config, const float* logits, const float* correction, int* chosen,
                             float* weights);
  void route_softmax(const DecoderConfig& config, float* logits, const RouterExtras& extras, int* chosen,
                     float* weights);
  // Sorts group indices by score ascending (stable) and sets the selection
  // value of every expert in the first n_group - topk_group groups to `dropped`.
  void drop_groups(const DecoderConfig& config, double dropped);
  void choose(int k, int* chosen);

  std::vector<double> score_;   // sigmoid score or softmax numerator
  std::vector<double> choice_;  // the value experts are chosen by
  std::vector<double> group_score_;
  std::vector<int> groups_;
  std::vector<int> order_;
};

}  // namespace nerrin::cpu_detail
