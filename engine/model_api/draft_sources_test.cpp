/*
 * Pins down the token lookup, the draft sizing and the setting parsers with small inputs worked
 * out by hand. The lookup tests use a fresh drafter per table row, and then one drafter over
 * several calls to show that its cursor carries over. The budget tests drive the estimates with
 * update and watch the lengths that follow, including the probe that depends on the number of
 * earlier calls.
 */
#include "engine/model_api/draft_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;

TEST(PromptLookupDrafterTest, ProposalsFromContextAndReference) {
  struct Case {
    const char* name;
    std::vector<int> reference;
    std::vector<int> context;
    int k;
    std::vector<int> want;
    int matched;
  };
  // In the row with the reference before the text, the suffix [7, 5, 6] is found nowhere else, so
  // [5, 6] is tried next and the reference gives 8, 4 where the text would have given 7, 5.
  const Case cases[] = {
      {"earlier occurrence in the text", {}, {5, 6, 7, 5, 6}, 2, {7, 5}, 2},
      {"continuation cut at the text end", {}, {5, 6, 7, 5, 6}, 9, {7, 5, 6}, 2},
      {"most recent earlier occurrence wins", {}, {1, 2, 1, 3, 1}, 1, {3}, 1},
      {"nothing found", {}, {1, 2, 3}, 2, {}, 0},
      {"k of zero", {}, {5, 6, 5}, 0, {}, 0},
      {"empty context", {1, 2}, {}, 3, {}, 0},
      {"reference before the text", {9, 5, 6, 8, 4}, {5, 6, 7, 5, 6}, 2, {8, 4}, 2},
      {"three-token match preferred", {1, 2, 3, 7, 2, 3, 9}, {1, 2, 3}, 1, {7}, 3},
      {"match at the reference end falls back to the text", {4, 5, 6}, {5, 6, 1, 5, 6}, 2, {1, 5}, 2},
  };
  for (const Case& c : cases) {
    PromptLookupDrafter d(c.reference);
    // Starts at -1 so that a propose that leaves it unwritten fails the check.
    int matched = -1;
    EXPECT_EQ(d.propose(c.context, c.k, &matched), c.want) << c.name;
    EXPECT_EQ(matched, c.matched) << c.name;
  }
}

TEST(PromptLookupDrafterTest, CursorFollowsTheReferenceAndShortenMovesItBack) {
  // [1, 2] occurs twice; the cursor makes the second one the expected place
  // once the output has quoted past the first.
  const std::vector<int> reference = {1, 2, 3, 4, 1, 2, 5, 6};
  PromptLookupDrafter d(reference);
  int matched = 0;
  EXPECT_EQ(d.propose({1, 2}, 4, &matched), (std::vector<int>{3, 4, 1, 2}));
  // The first call left the cursor at 6, so the search starts at 4 and meets the second [1, 2]; a
  // search from the front would have given 3, 4.
  EXPECT_EQ(d.propose({9, 1, 2}, 2, &matched), (std::vector<int>{5, 6}));
  EXPECT_EQ(matched, 2);

  PromptLookupDrafter e(reference);
  EXPECT_EQ(e.propose({1, 2}, 4, &matched), (std::vector<int>{3, 4, 1, 2}));
  // The cursor drops from 6 to 1, and the next search therefore begins at 0.
  e.shorten(5);  // the cursor goes back before the second [1, 2]
  EXPECT_EQ(e.propose({9, 1, 2}, 1, &matched), (std::vector<int>{3}));
  e.shorten(100);  // saturates at the start
  EXPECT_EQ(e.propose({2}, 1, &matched), (std::vector<int>{3}));
}

TEST(DraftBudgetTest, LengthWeighsExpectedGainAgainstVerifyCost) {
  DraftBudget b(0.25);
  EXPECT_EQ(b.length(DraftBudget::lookup_short, 8), 1) << "0.30: 1.3/1.25 beats 1.39/1.5";
  EXPECT_EQ(b.length(DraftBudget::lookup_short, 0), 0);
  // Sixty acceptances bring the estimate within a millionth of 1.
  for (int i = 0; i < 60; ++i) b.update(DraftBudget::mtp, 1, 1);
  EXPECT_EQ(b.length(DraftBudget::mtp, 8), 8) << "the estimate is read clamped to 0.99";
}

TEST(DraftBudgetTest, ColdSourceProbesEveryEighthCall) {
  DraftBudget b(0.25);
  // Thirty rejections shrink 0.45 to about 0.0006, read as 0.01. One draft is then worth
  // 1.01/1.25, less than decoding plainly.
  for (int i = 0; i < 30; ++i) b.update(DraftBudget::lookup_two, 1, 0);
  // The second round shows that the probe itself restarts the count.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 7; ++i) EXPECT_EQ(b.length(DraftBudget::lookup_two, 4), 0) << i;
    EXPECT_EQ(b.length(DraftBudget::lookup_two, 4), 1);
  }
}

TEST(DraftBudgetTest, UpdateMovesTheEstimate) {
  DraftBudget c(0.25);
  c.update(DraftBudget::lookup_long, 3, 3);
  // Three acceptances shrink the gap of 0.4 to 0.2048, giving 0.7952.
  EXPECT_NEAR(c.estimate(DraftBudget::lookup_long), 0.6 + 0.4 * (1 - 0.8 * 0.8 * 0.8), 1e-12);
  c.update(DraftBudget::mtp, 3, 0);
  EXPECT_NEAR(c.estimate(DraftBudget::mtp), 0.48, 1e-12);
  c.update(DraftBudget::lookup_short, 3, 1);
  // The accepted token is applied before the rejection: 0.3 rises to 0.44 and falls to 0.352.
  EXPECT_NEAR(c.estimate(DraftBudget::lookup_short), (0.3 + 0.2 * 0.7) * 0.8, 1e-12);
}

TEST(DraftBudgetTest, LookupSource) {
  EXPECT_EQ(DraftBudget::lookup_source(0), DraftBudget::lookup_short);
  EXPECT_EQ(DraftBudget::lookup_source(1), DraftBudget::lookup_short);
  EXPECT_EQ(DraftBudget::lookup_source(2), DraftBudget::lookup_two);
  EXPECT_EQ(DraftBudget::lookup_source(3), DraftBudget::lookup_long);
  EXPECT_EQ(DraftBudget::lookup_source(5), DraftBudget::lookup_long);
}

TEST(ParseDraftSettingsTest, TextToEnumeration) {
  EXPECT_EQ(parse_drafter("lookup"), Drafter::lookup);
  EXPECT_EQ(parse_drafter("mtp"), Drafter::mtp);
  EXPECT_EQ(parse_drafter("both"), Drafter::both);
  EXPECT_EQ(parse_draft_policy("fixed"), DraftPolicy::fixed);
  EXPECT_EQ(parse_draft_policy("adaptive"), DraftPolicy::adaptive);
  // Matching is case-sensitive, and the message quotes the text as given.
  EXPECT_EQ(error_of([] { parse_drafter("Lookup"); }), "nerrin: the drafter must be lookup, mtp or both, not 'Lookup'");
  EXPECT_EQ(error_of([] { parse_draft_policy(""); }), "nerrin: the draft policy must be fixed or adaptive, not ''");
}

}  // namespace
}  // namespace nerrin
