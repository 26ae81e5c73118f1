/*
 * Checks plan_injection on small hand-built image prompts, using the results it returns and the
 * errors it throws. The helpers build an injection with one contiguous image block and rules that
 * turn on grid positions; the tests then read the plan's rotary triples, row lookup, attention
 * limits and pass lengths. Failure cases change the injection, the rules or the prefill size and
 * compare the whole message, so rewording an error breaks them. The last test covers moving a
 * PromptInjection.
 */
#include "engine/model_api/injection_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/error.h"

namespace nerrin {
namespace {

constexpr int kHidden = 2;

// Gives every token in [start, end) one feature row. A grid is recorded when either side is
// nonzero, so {0, 64} still reaches the planner as a bad grid while {0, 0} means none.
PromptInjection image(int start, int end, std::pair<int, int> grid = {0, 0}) {
  PromptInjection in;
  for (int p = start; p < end; ++p) in.positions.push_back(p);
  in.feature_rows.assign(in.positions.size() * kHidden, 0.5f);
  in.blocks.emplace_back(start, end);
  if (grid.first || grid.second) in.grids.push_back(grid);
  return in;
}

InjectionRules grid_rules() {
  InjectionRules r;
  r.positions_follow_grids = true;
  return r;
}

// The triples lie flat, so token i starts at 3 * i. The index counts from the prefill's first
// token, and the plan must hold rotary positions, which an empty injection leaves empty.
std::vector<int> rotary_at(const InjectionPlan& plan, int index) {
  return {plan.rotary_positions[3 * index], plan.rotary_positions[3 * index + 1], plan.rotary_positions[3 * index + 2]};
}

TEST(PlanInjectionTest, EmptyInjectionKeepsTheOffset) {
  InjectionRules rules = grid_rules();
  rules.position_offset = -7;
  const InjectionPlan plan = plan_injection(PromptInjection(), 3, 5, kHidden, 512, rules);
  EXPECT_EQ(plan.base, 3);
  // With no image to shift positions, the incoming offset of -7 is carried on unchanged.
  EXPECT_EQ(plan.next_offset, -7);
  EXPECT_TRUE(plan.rotary_positions.empty());
  EXPECT_TRUE(plan.row_of_position.empty());
  EXPECT_EQ(plan.pass_length(0, 5), 5);
}

TEST(PlanInjectionTest, SquareGridPositions) {
  const InjectionPlan plan = plan_injection(image(10, 74, {8, 8}), 0, 80, kHidden, 512, grid_rules());
  EXPECT_EQ(rotary_at(plan, 9), (std::vector<int>{9, 9, 9}));
  EXPECT_EQ(rotary_at(plan, 10), (std::vector<int>{10, 10, 10}));
  // Token 11 is one step into the block: row 0, column 1. Token 18 is eight steps in, which on an
  // 8-wide grid is row 1, column 0.
  EXPECT_EQ(rotary_at(plan, 11), (std::vector<int>{10, 10, 11}));
  EXPECT_EQ(rotary_at(plan, 18), (std::vector<int>{10, 11, 10}));
  // Text resumes at 10 + 8 = 18 although the token's index is 74, so later tokens need the offset
  // 18 - 74 = -56.
  EXPECT_EQ(rotary_at(plan, 74), (std::vector<int>{18, 18, 18}));
  EXPECT_EQ(plan.next_offset, -56);
  EXPECT_EQ(plan.row_of_position[10], 0);
  EXPECT_EQ(plan.row_of_position[73], 63);
  EXPECT_EQ(plan.row_of_position[74], -1);
  EXPECT_EQ(plan.attention_limit[20], 20) << "causal images keep their own limit";
}

TEST(PlanInjectionTest, WideGridContinuesAfterItsLongerSide) {
  // Four rows of sixteen cover the same 64 tokens as the square grid, so only the shape changes
  // where the text resumes.
  const InjectionPlan plan = plan_injection(image(10, 74, {4, 16}), 0, 80, kHidden, 512, grid_rules());
  EXPECT_EQ(rotary_at(plan, 74)[0], 10 + 16);
}

TEST(PlanInjectionTest, BidirectionalBlockIsNeverSplit) {
  InjectionRules rules;
  rules.bidirectional_images = true;
  const InjectionPlan plan = plan_injection(image(500, 600), 0, 700, kHidden, 512, rules);
  // A full 512-token pass would end inside the block [500, 600), so it stops at 500. The next pass
  // starts on the block and holds it whole, so its 200 tokens stay uncut.
  EXPECT_EQ(plan.pass_length(0, 512), 500);
  EXPECT_EQ(plan.pass_length(500, 200), 200);
  EXPECT_EQ(plan.pass_length(600, 100), 100);
  EXPECT_EQ(plan.attention_limit[500], 599);
  EXPECT_EQ(plan.attention_limit[599], 599);
  EXPECT_EQ(plan.attention_limit[600], 600);
  EXPECT_EQ(plan.longest_block, 99);
  ASSERT_EQ(plan.blocks.size(), 1u);
}

TEST(PlanInjectionTest, Failures) {
  // Returns an empty string when nothing is thrown, so a refusal that does not happen fails its
  // comparison. Injections that a test edits must be moved in, since PromptInjection cannot be
  // copied.
  const auto error_of = [](PromptInjection in, InjectionRules rules, int base = 0, int count = 100, int chunk = 512) {
    try {
      plan_injection(in, base, count, kHidden, chunk, rules);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  InjectionRules bidirectional;
  bidirectional.bidirectional_images = true;
  InjectionRules deepstack;
  deepstack.deepstack_layers = 1;

  PromptInjection narrow = image(0, 4);
  // Leaves 7 floats where 4 positions of width 2 need 8.
  narrow.feature_rows.pop_back();
  EXPECT_EQ(error_of(std::move(narrow), {}), "nerrin: injected rows must be hidden_size wide");
  EXPECT_EQ(error_of(image(0, 4, {2, 2}), {}), "nerrin: this model's positions do not follow image grids");
  PromptInjection deep = image(0, 4);
  // Each layer has the right 8 floats, so only the layer count is wrong.
  deep.deepstack.assign(2, std::vector<float>(8));
  EXPECT_EQ(error_of(std::move(deep), deepstack), "nerrin: this model takes deepstack rows for at most 1 layers, not 2");
  PromptInjection short_deep = image(0, 4);
  short_deep.deepstack.assign(1, std::vector<float>(6));
  EXPECT_EQ(error_of(std::move(short_deep), deepstack), "nerrin: each layer's deepstack rows must match the injected rows");
  EXPECT_EQ(error_of(image(0, 4), grid_rules()),
            "nerrin: this model's positions follow each image's grid: give one grid per image block");
  // The prefill starts at position 1, which leaves the row for position 0 before it.
  EXPECT_EQ(error_of(image(0, 4), {}, 1), "nerrin: image features must fall inside the prefill");
  PromptInjection twice = image(0, 4);
  twice.positions[1] = 0;
  EXPECT_EQ(error_of(std::move(twice), {}), "nerrin: an image position is given twice");
  PromptInjection outside = image(0, 4);
  // Block ends are exclusive, so 100 would still fit a prefill of 100 tokens and 101 does not.
  outside.blocks[0] = {0, 101};
  EXPECT_EQ(error_of(std::move(outside), {}), "nerrin: image blocks must fall inside the prefill");
  PromptInjection overlap = image(10, 20);
  overlap.blocks.emplace_back(15, 30);
  EXPECT_EQ(error_of(std::move(overlap), {}), "nerrin: image blocks overlap");
  // Neither shape multiplies out to 64: 0 * 64 is 0 and 4 * 4 is 16.
  EXPECT_EQ(error_of(image(0, 64, {0, 64}), grid_rules()), "nerrin: an image's grid must cover its block's 64 tokens");
  EXPECT_EQ(error_of(image(0, 64, {4, 4}), grid_rules()), "nerrin: an image's grid must cover its block's 64 tokens");
  EXPECT_EQ(error_of(image(0, 64), bidirectional, 0, 100, 32),
            "nerrin: an image's 64 tokens do not fit one prefill chunk of 32");
  PromptInjection stray = image(0, 4, {2, 2});
  stray.positions.push_back(50);
  // Adds a row for the extra position so the width check still holds and only its place outside
  // [0, 4) is at fault.
  stray.feature_rows.resize(stray.feature_rows.size() + kHidden);
  EXPECT_EQ(error_of(std::move(stray), grid_rules()), "nerrin: this model's image features must lie in image blocks");
}

TEST(PromptInjectionTest, MoveEmptiesTheSource) {
  PromptInjection a = image(0, 4, {2, 2});
  a.deepstack.assign(1, std::vector<float>(8));
  PromptInjection b;
  b = std::move(a);
  EXPECT_TRUE(a.empty());
  // These are checked one by one because empty() looks at positions and blocks alone.
  EXPECT_TRUE(a.feature_rows.empty() && a.grids.empty() && a.deepstack.empty());
  EXPECT_EQ(b.positions.size(), 4u);
  EXPECT_EQ(b.deepstack.size(), 1u);
}

}  // namespace
}  // namespace nerrin
