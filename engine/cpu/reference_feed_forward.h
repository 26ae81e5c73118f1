/*
 * Computes the feed-forward output of one token with plain loops and sorts in double precision, as
 * a reference to compare faster code with. feed_forward normalizes the residual row and takes the
 * dense MLP, the experts, or the sum of both. The expert path multiplies the router matrix with
 * its input, lets route turn the logits into (expert, weight) pairs, and adds the weighted expert
 * outputs to that of an optional shared expert. The functions keep no state: everything comes from
 * the configuration, the layer and the row passed in.
 */
#pragma once

// The feed-forward step of one token in the reference forward pass: the
// dense MLP, the experts, or the dense MLP with experts beside it.

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "engine/cpu/reference_math.h"
#include "engine/model/decoder_layer.h"

namespace nerrin::reference {

// Plain top-k of `value`: larger first, ties to the lower index.
inline std::vector<int> top_k(const Vec& value, int k) {
  // Sorts indices instead of values, and the stable sort keeps equal values in index order: {1, 3,
  // 3} with k = 2 gives 1, 2. k must not exceed the number of values, since resize would then
  // append zeros.
  std::vector<int> order(value.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return value[a] > value[b]; });
  order.resize(static_cast<size_t>(k));
  return order;
}

// Sets the value of every expert of the n_group - topk_group lowest-scoring
// groups (ties: the lower group goes first) to `dropped`.
inline void drop_low_groups(const DecoderConfig& c, const Vec& group_score, double dropped, Vec& value) {
  // Groups are sorted by rising score and the first n_group - topk_group are dropped. With 8
  // experts in 4 groups, scores {5, 1, 3, 1} and 2 groups kept, groups 1 and 3 go, which are
  // experts 2, 3, 6 and 7.
  std::vector<int> groups(group_score.size());
  std::iota(groups.begin(), groups.end(), 0);
  std::stable_sort(groups.begin(), groups.end(), [&](int a, int b) { return group_score[a] < group_score[b]; });
  const int per = c.num_experts / c.n_group;
  for (int i = 0; i < c.n_group - c.topk_group; ++i)
    for (int e = groups[i] * per; e < (groups[i] + 1) * per; ++e) value[e] = dropped;
}

// (expert, weight) of the token's chosen experts.
inline std::vector<std::pair<int, double>> route(const DecoderConfig& c, const DecoderLayer& L, Vec logits) {
  const int n = c.num_experts, k = c.num_experts_per_tok;
  const int per = n / c.n_group;
  std::vector<std::pair<int, double>> picks;
  if (c.routing == Routing::grouped_sigmoid) {
    // The correction bias affects just `choice`, which decides who is picked; the weights are
    // taken from the uncorrected scores in s.
    Vec s(n), choice(n);
    for (int e = 0; e < n; ++e) {
      s[e] = sigmoid(logits[e]);
      choice[e] = s[e] + (L.score_correction_bias.empty() ? 0.0 : L.score_correction_bias[e]);
    }
    if (c.n_group > 1) {
      Vec score(c.n_group);
      for (int g = 0; g < c.n_group; ++g) {
        // A copy, so that sorting the group's members does not move the entries of `choice` away
        // from their expert numbers.
        Vec members(choice.begin() + g * per, choice.begin() + (g + 1) * per);
        std::sort(members.rbegin(), members.rend());
        // A group is scored by the sum of its two best members, or by its single member when
        // groups have one expert.
        score[g] = members[0] + (per > 1 ? members[1] : 0.0);
      }
      // With 0.0 a dropped expert can still win against corrected scores that are negative; minus
      // infinity ranks it below every finite score.
      drop_low_groups(c, score, c.group_mask_neg_inf ? -std::numeric_limits<double>::infinity() : 0.0, choice);
    }
    const std::vector<int> chosen = top_k(choice, k);
    double sum = 0;
    for (int e : chosen) sum += s[e];
    // A single chosen expert keeps its plain sigmoid score. With two scores of 0.6 and 0.2,
    // normalization and a scaling factor of 1 give 0.75 and 0.25.
    const double factor = k > 1 && c.norm_topk_prob ? c.routed_scaling_factor / sum : c.routed_scaling_factor;
    for (int e : chosen) picks.emplace_back(e, factor * s[e]);
    return picks;
  }
  if (!L.router_bias.empty())
    for (int e = 0; e < n; ++e) logits[e] += L.router_bias[e];
  // Subtracting the largest logit makes the largest exponential 1 and prevents overflow. The
  // common factor cancels when p is divided by d.
  const double m = *std::max_element(logits.begin(), logits.end());
  Vec p(n);
  double z = 0;
  for (int e = 0; e < n; ++e) z += (p[e] = std::exp(logits[e] - m));
  Vec choice = p;
  if (c.n_group > 1) {
    Vec score(c.n_group);
    for (int g = 0; g < c.n_group; ++g) score[g] = *std::max_element(p.begin() + g * per, p.begin() + (g + 1) * per);
    // Exponentials are not negative, so -1 puts dropped experts behind all the others. `choice` is
    // a copy, which leaves p intact for the weights.
    drop_low_groups(c, score, -1.0, choice);
  }
  const std::vector<int> chosen = top_k(choice, k);
  // The divisor is the sum over all experts unless the weights are to add up over the chosen ones.
  // For p = {1, 0.5, 0.5} and k = 2 the weights are 0.5 and 0.25, or 2/3 and 1/3 when normalized,
  // before scaling.
  double d = z;
  if (c.norm_topk_prob || c.routing == Routing::softmax_topk) {
    d = 0;
    for (int e : chosen) d += p[e];
  }
  for (int e : chosen)
    picks.emplace_back(e, c.routed_scaling_factor * p[e] / d * (L.per_expert_scale.empty() ? 1.0 : L.per_expert_scale[e]));
  return picks;
}

// Adds the slice [at, at + y.size()) of a bias vector when there is one.
inline void add_slice(const std::vector<float>& bias, size_t at, Vec& y) {
  if (bias.empty()) return;
  for (size_t i = 0; i < y.size(); ++i) y[i] += bias[at + i];
}

// The router and the experts take separate inputs because a layer with a dense MLP beside its
// experts normalizes the two differently.
inline Vec experts(const DecoderConfig& c, const DecoderLayer& L, const Vec& router_in, const Vec& in) {
  Vec out(in.size(), 0.0);
  if (c.shared_expert_intermediate_size >= 1) {
    out = times(L.shared_down_proj, activated(c, times(L.shared_gate_proj, in), times(L.shared_up_proj, in)));
    if (c.shared_expert_gate) {
      // The gate is one number per token, which scales the whole output of the shared expert.
      const double g = sigmoid(times(L.shared_expert_gate, in)[0]);
      for (double& v : out) v *= g;
    }
  }
  const size_t width = static_cast<size_t>(c.moe_intermediate_size);
  for (const auto& [e, w] : route(c, L, times(L.router, router_in))) {
    Vec gate = times(L.expert_gate[e], in), up = times(L.expert_up[e], in);
    // The biases of all experts lie end to end: expert e starts at e * width for gate and up, and
    // at e * in.size() for down, whose output has the model width.
    add_slice(L.expert_gate_bias, e * width, gate);
    add_slice(L.expert_up_bias, e * width, up);
    Vec down = times(L.expert_down[e], activated(c, gate, up));
    add_slice(L.expert_down_bias, e * in.size(), down);
    for (size_t i = 0; i < out.size(); ++i) out[i] += w * down[i];
  }
  return out;
}

// The feed-forward output of layer `index` for residual row x (before any
// post-MLP norm of the layer).
inline Vec feed_forward(const DecoderConfig& c, const DecoderLayer& L, int index, const Vec& x) {
  const double eps = c.rms_norm_eps, off = c.norm_offset;
  const Vec normed = rms_norm(x, L.pre_mlp_norm, eps, off);
  if (c.is_expert(index) && !c.dense_mlp_with_experts) return experts(c, L, normed, normed);
  const Vec dense = times(L.down_proj, activated(c, times(L.gate_proj, normed), times(L.up_proj, normed)));
  if (!c.is_expert(index)) return dense;
  const Vec dense_normed = rms_norm(dense, L.post_mlp_norm_1, eps, off);
  // Router and experts each get their own normalization of the raw row x, not the row that was
  // normalized for the dense MLP. Both branches are normalized again before they are added.
  Vec out = rms_norm(
      experts(c, L, rms_norm(x, L.router_scale, eps, off), rms_norm(x, L.pre_mlp_norm_2, eps, off)),
      L.post_mlp_norm_2, eps, off);
  for (size_t i = 0; i < out.size(); ++i) out[i] += dense_normed[i];
  return out;
}

}  // namespace nerrin::reference
