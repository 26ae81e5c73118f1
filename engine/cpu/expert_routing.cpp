/*
 * Turns one token's router logits into k chosen experts and their weights. Both routing variants
 * fill two parallel arrays: score_, which the weights come from, and choice_, which the ranking
 * reads. With more than one group they also fill group_score_, and drop_groups then overwrites
 * choice_ for the lowest groups before choose ranks it. Group dropping and score correction leave
 * score_ alone, so they change who is picked but not the score a picked expert carries.
 */
#include "engine/cpu/expert_routing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace nerrin::cpu_detail {

void ExpertRouter::route(const DecoderConfig& config, float* logits, const RouterExtras& extras, int* chosen,
                         float* weights) {
  const auto e = static_cast<std::size_t>(config.num_experts);
  // choose ranks choice_.size() entries, so the size must equal num_experts exactly; leftover
  // entries from a wider layer would be ranked too.
  score_.resize(e);
  choice_.resize(e);
  if (config.routing == Routing::grouped_sigmoid)
    route_sigmoid_grouped(config, logits, extras.score_correction_bias, chosen, weights);
  else
    route_softmax(config, logits, extras, chosen, weights);
}

void ExpertRouter::drop_groups(const DecoderConfig& config, double dropped) {
  const int groups = config.n_group;
  groups_.resize(static_cast<std::size_t>(groups));
  std::iota(groups_.begin(), groups_.end(), 0);
  std::stable_sort(groups_.begin(), groups_.end(), [&](int a, int b) {
    return group_score_[static_cast<std::size_t>(a)] < group_score_[static_cast<std::size_t>(b)];
  });
  const int per_group = config.num_experts / groups;
  // Groups are equal contiguous blocks: 16 experts in 8 groups put experts 6 and 7 in group 3.
  // With topk_group at or above n_group nothing is dropped.
  for (int i = 0; i < groups - config.topk_group; ++i) {
    const int g = groups_[static_cast<std::size_t>(i)];
    std::fill(choice_.begin() + g * per_group, choice_.begin() + (g + 1) * per_group, dropped);
  }
}

void ExpertRouter::choose(int k, int* chosen) {
  order_.resize(choice_.size());
  std::iota(order_.begin(), order_.end(), 0);
  // partial_sort is not stable, so the index comparison is what makes ties deterministic. k must
  // not exceed the number of experts.
  std::partial_sort(order_.begin(), order_.begin() + k, order_.end(), [&](int a, int b) {
    const double va = choice_[static_cast<std::size_t>(a)];
    const double vb = choice_[static_cast<std::size_t>(b)];
    return va > vb || (va == vb && a < b);
  });
  std::copy(order_.begin(), order_.begin() + k, chosen);
}

void ExpertRouter::route_sigmoid_grouped(const DecoderConfig& config, const float* logits, const float* correction,
                                         int* chosen, float* weights) {
  const int experts = config.num_experts;
  const int k = config.num_experts_per_tok;
  for (int e = 0; e < experts; ++e) {
    const double s = 1.0 / (1.0 + std::exp(-static_cast<double>(logits[e])));
    score_[static_cast<std::size_t>(e)] = s;
    choice_[static_cast<std::size_t>(e)] = s + (correction ? static_cast<double>(correction[e]) : 0.0);
  }
  if (config.n_group > 1) {
    const int per_group = experts / config.n_group;
    group_score_.resize(static_cast<std::size_t>(config.n_group));
    for (int g = 0; g < config.n_group; ++g) {
      // The sum of the group's two largest choice values.
      double first = -std::numeric_limits<double>::infinity();
      double second = -std::numeric_limits<double>::infinity();
      for (int e = g * per_group; e < (g + 1) * per_group; ++e) {
        const double v = choice_[static_cast<std::size_t>(e)];
        if (v > first) {
          second = first;
          first = v;
        } else if (v > second) {
          second = v;
        }
      }
      // A group of one leaves second at minus infinity, and adding it would make all groups tie.
      group_score_[static_cast<std::size_t>(g)] = per_group == 1 ? first : first + second;
    }
    drop_groups(config, config.group_mask_neg_inf ? -std::numeric_limits<double>::infinity() : 0.0);
  }
  choose(k, chosen);
  double factor = config.routed_scaling_factor;
  // A single pick keeps its sigmoid score even with the flag set: logit 0 and factor 2.5 give
  // 1.25, where normalizing would give 2.5.
  if (k > 1 && config.norm_topk_prob) {
    double sum = 0;
    for (int j = 0; j < k; ++j) sum += score_[static_cast<std::size_t>(chosen[j])];
    factor = (1.0 / sum) * config.routed_scaling_factor;
  }
  for (int j = 0; j < k; ++j) weights[j] = static_cast<float>(factor * score_[static_cast<std::size_t>(chosen[j])]);
}

void ExpertRouter::route_softmax(const DecoderConfig& config, float* logits, const RouterExtras& extras,
                                 int* chosen, float* weights) {
  const int experts = config.num_experts;
  const int k = config.num_experts_per_tok;
  if (extras.router_bias)
    for (int e = 0; e < experts; ++e) logits[e] += extras.router_bias[e];
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and z is at least
  // 1; the shift cancels in the division below.
  const double m = *std::max_element(logits, logits + experts);
  double z = 0;
  for (int e = 0; e < experts; ++e) {
    const double p = std::exp(static_cast<double>(logits[e]) - m);
    score_[static_cast<std::size_t>(e)] = p;
    choice_[static_cast<std::size_t>(e)] = p;
    z += p;
  }
  if (config.n_group > 1) {
    const int per_group = experts / config.n_group;
    group_score_.resize(static_cast<std::size_t>(config.n_group));
    for (int g = 0; g < config.n_group; ++g)
      group_score_[static_cast<std::size_t>(g)] =
          *std::max_element(score_.begin() + g * per_group, score_.begin() + (g + 1) * per_group);
    // exp never yields a value below 0, so -1 ranks dropped experts behind the kept ones.
    drop_groups(config, -1.0);
  }
  choose(k, chosen);
  // z covers every expert, dropped groups included. Logits ln 3, 0, 0, 0 give numerators 1, 1/3,
  // 1/3, 1/3 and z = 2, so two picks weigh 1/2 and 1/6; dividing by the chosen sum 4/3 gives 3/4
  // and 1/4.
  double d = z;
  if (config.norm_topk_prob || config.routing == Routing::softmax_topk) {
    d = 0;
    for (int j = 0; j < k; ++j) d += score_[static_cast<std::size_t>(chosen[j])];
  }
  for (int j = 0; j < k; ++j) {
    const int e = chosen[j];
    weights[j] = static_cast<float>((1.0 / d) * config.routed_scaling_factor * score_[static_cast<std::size_t>(e)]);
    // Applied after normalization, so the weights need no longer sum to routed_scaling_factor.
    if (extras.per_expert_scale) weights[j] *= extras.per_expert_scale[e];
  }
}

}  // namespace nerrin::cpu_detail
