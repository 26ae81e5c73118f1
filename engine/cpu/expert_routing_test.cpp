/*
 * Checks ExpertRouter through its public route call, on inputs small enough to work out by hand.
 * One helper builds a config and another runs a single token through a fresh router, so no scratch
 * carries over between cases. The tests cover rank order and ties, group dropping, the weight
 * formulas, and the optional bias and scale vectors.
 */
#include "engine/cpu/expert_routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nerrin::cpu_detail {
namespace {

// The defaults give one group, which switches group dropping off, as the router requires n_group >
// 1 for it.
DecoderConfig routing(Routing kind, int experts, int k, bool norm = false, int groups = 1, int keep = 1) {
  DecoderConfig c;
  c.routing = kind;
  c.num_experts = experts;
  c.num_experts_per_tok = k;
  c.norm_topk_prob = norm;
  c.n_group = groups;
  c.topk_group = keep;
  return c;
}

struct Routed {
  std::vector<int> chosen;
  std::vector<float> weights;
};

// logits is taken by value because the router may add a bias to it in place.
Routed route(const DecoderConfig& c, std::vector<float> logits, const RouterExtras& extras = {}) {
  ExpertRouter router;
  // The router writes k entries through raw pointers, so both vectors need their full size
  // beforehand.
  Routed r{std::vector<int>(static_cast<std::size_t>(c.num_experts_per_tok)),
           std::vector<float>(static_cast<std::size_t>(c.num_experts_per_tok))};
  router.route(c, logits.data(), extras, r.chosen.data(), r.weights.data());
  return r;
}

TEST(ExpertRouterTest, TiesGoToTheLowerIndexAndRankOrderIsDescending) {
  for (Routing kind : {Routing::softmax_all, Routing::softmax_topk, Routing::grouped_sigmoid}) {
    // Experts 1 and 3 tie on logit 3 and experts 2 and 4 on logit 2, so third place goes to expert
    // 2.
    const auto r = route(routing(kind, 5, 3), {1, 3, 2, 3, 2});
    EXPECT_EQ(r.chosen, (std::vector<int>{1, 3, 2})) << static_cast<int>(kind);
  }
}

TEST(ExpertRouterTest, GroupedSigmoidDropsTheWeakestGroups) {
  // Eight groups of two; choice = 0.5 + correction with all logits 0. Groups
  // 3 and 4 tie at the boundary (2.5): the lower group index is dropped, and
  // with it expert 6, the single best expert.
  const std::vector<float> choice = {0.5, 0.5, 0.625, 0.625, 0.75, 0.75, 3.0, -0.5,
                                     1.25, 1.25, 1.5, 1.5, 1.75, 1.75, 2.0, 2.0};
  std::vector<float> correction;
  // A logit of 0 has sigmoid 0.5, which this subtraction offsets. The values are exact in binary,
  // so the tie between groups is exact too.
  for (float v : choice) correction.push_back(v - 0.5f);
  RouterExtras extras;
  extras.score_correction_bias = correction.data();
  auto c = routing(Routing::grouped_sigmoid, 16, 3, true, 8, 4);
  const auto r = route(c, std::vector<float>(16, 0.0f), extras);
  // The group sums are 1, 1.25, 1.5, 2.5, 2.5, 3, 3.5 and 4. Groups 0 to 3 go, and the best values
  // left are 2.0 twice, then 1.75.
  EXPECT_EQ(r.chosen, (std::vector<int>{14, 15, 12}));
  for (float w : r.weights) EXPECT_FLOAT_EQ(w, 1.0f / 3.0f) << "weights come from the uncorrected scores";
}

TEST(ExpertRouterTest, DroppedGroupsScoreZeroOrMinusInfinity) {
  // Group 0 (experts 0, 1) is dropped; expert 3 of the kept group has a
  // negative corrected value and loses to a dropped expert at 0 unless the
  // dropped ones are masked with minus infinity.
  const std::vector<float> correction = {0, 0, 1.0f, -0.75f};
  RouterExtras extras;
  extras.score_correction_bias = correction.data();
  auto c = routing(Routing::grouped_sigmoid, 4, 2, false, 2, 1);
  // The group sums are 1.0 and 1.25. The choice values become 0, 0, 1.5 and -0.25, so expert 0
  // takes second place.
  EXPECT_EQ(route(c, {0, 0, 0, 0}, extras).chosen, (std::vector<int>{2, 0}));
  c.group_mask_neg_inf = true;
  EXPECT_EQ(route(c, {0, 0, 0, 0}, extras).chosen, (std::vector<int>{2, 3}));
}

TEST(ExpertRouterTest, Weights) {
  struct Case {
    const char* name;
    DecoderConfig config;
    float scale;
    std::vector<float> logits;
    std::vector<float> want;
  };
  const float ln3 = std::log(3.0f);
  // In the last case logits ln 3, 0, 0 give shares 3/5, 1/5, 1/5, which scale 2 turns into 1.2,
  // 0.4, 0.4.
  const Case cases[] = {
      {"sigmoid k=1 keeps the score", routing(Routing::grouped_sigmoid, 4, 1, true), 2.5f, {0, -1, -2, -3}, {1.25f}},
      {"sigmoid normalized", routing(Routing::grouped_sigmoid, 4, 2, true), 1.0f, {0, 0, -5, -5}, {0.5f, 0.5f}},
      {"sigmoid unnormalized", routing(Routing::grouped_sigmoid, 4, 2, false), 2.0f, {0, 0, -5, -5}, {1.0f, 1.0f}},
      {"softmax over all", routing(Routing::softmax_all, 4, 2), 1.0f, {ln3, 0, 0, 0}, {0.5f, 1.0f / 6}},
      {"softmax over all, normalized", routing(Routing::softmax_all, 4, 2, true), 1.0f, {ln3, 0, 0, 0}, {0.75f, 0.25f}},
      {"softmax over the chosen without the flag", routing(Routing::softmax_topk, 4, 2), 1.0f, {ln3, 0, 0, 0},
       {0.75f, 0.25f}},
      {"k = E sums to the scale", routing(Routing::softmax_topk, 3, 3), 2.0f, {ln3, 0, 0}, {1.2f, 0.4f, 0.4f}},
  };
  for (Case c : cases) {
    c.config.routed_scaling_factor = c.scale;
    const auto r = route(c.config, c.logits);
    ASSERT_EQ(r.weights.size(), c.want.size()) << c.name;
    for (std::size_t j = 0; j < c.want.size(); ++j) EXPECT_NEAR(r.weights[j], c.want[j], 1e-6f) << c.name << " " << j;
  }
}

TEST(ExpertRouterTest, RouterBiasPerExpertScaleAndSoftmaxGroups) {
  const std::vector<float> bias = {0, 0, 5, 0};
  const std::vector<float> scale = {1, 1, 3, 1};
  RouterExtras extras;
  extras.router_bias = bias.data();
  extras.per_expert_scale = scale.data();
  // The bias lifts expert 2 from 0 to 5, past expert 0 at 1. As the only pick its normalized
  // weight is 1, which its scale turns into 3.
  const auto r = route(routing(Routing::softmax_topk, 4, 1), {1, 0, 0, 0}, extras);
  EXPECT_EQ(r.chosen, (std::vector<int>{2}));
  EXPECT_FLOAT_EQ(r.weights[0], 3.0f);
  // Softmax groups score by their largest probability; the dropped group's
  // experts cannot be chosen even when k reaches into them.
  const auto g = route(routing(Routing::softmax_all, 4, 3, true, 2, 1), {2, 0, 1, 1.5f});
  // The largest logits of the groups are 2 and 1.5, so experts 2 and 3 drop out and expert 1 takes
  // second place despite its logit of 0.
  EXPECT_EQ(g.chosen[0], 0);
  EXPECT_EQ(g.chosen[1], 1);
  EXPECT_EQ(g.chosen[2], 2) << "dropped experts tie at -1; the lower index fills the last place";
}

}  // namespace
}  // namespace nerrin::cpu_detail
