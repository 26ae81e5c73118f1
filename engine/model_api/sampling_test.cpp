/*
 * Checks sampling through its public functions, from the raw generator up to whole draws. The
 * block function and the noise built on it are pinned first. argmax is then compared with a plain
 * scan over a shared table of awkward rows, which also serves for ranges merged in parts. The
 * sample_token tests with noise rebuild the expected winner from gumbel_noise and a list of
 * surviving tokens, so they rest on the noise test holding.
 */
#include "engine/model_api/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;

// The noisy score every survivor is ranked by.
int gumbel_reference(const std::vector<float>& logits, const std::vector<bool>& keep, const SamplingParams& p, int step) {
  // -1 lets the first kept token in whatever its score, negative ones included, and is also the
  // result when keep admits nothing.
  int best = -1;
  float best_score = 0;
  for (int i = 0; i < static_cast<int>(logits.size()); ++i) {
    if (!keep[i]) continue;
    // fma rounds once. A separate multiply and add could round differently and swap two nearly
    // equal scores, while the tests compare exact token ids.
    const float score = std::fma(logits[i], 1.0f / p.temperature, gumbel_noise(p.seed, step, i));
    if (best < 0 || score > best_score) best = i, best_score = score;
  }
  return best;
}

TEST(Philox4x32Test, KnownAnswers) {
  struct Case {
    std::array<std::uint32_t, 4> counter;
    std::array<std::uint32_t, 2> key;
    std::array<std::uint32_t, 4> expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : cases) EXPECT_EQ(philox4x32_10(c.counter, c.key), c.expected);
}

TEST(GumbelNoiseTest, FourTokensShareOneBlock) {
  const std::uint64_t seed = 0x0123456789abcdefULL;
  // Counter word 0 is the token index divided by 4 and word 1 is the step. The seed goes into the
  // key low half first, so 0x0123456789abcdef becomes {0x89abcdef, 0x01234567}.
  const auto block0 = philox4x32_10({0, 7, 0x6E657272, 0}, {0x89abcdef, 0x01234567});
  const auto block1 = philox4x32_10({1, 7, 0x6E657272, 0}, {0x89abcdef, 0x01234567});
  // The top 23 bits plus a half, scaled by 2^-23, stay strictly between 0 and 1: w = 0 gives 2^-24
  // and the largest w gives 1 - 2^-24. Both logarithms are therefore finite; without the half, w =
  // 0 would take log(0).
  const auto noise = [](std::uint32_t w) {
    return -std::log(-std::log((static_cast<float>(w >> 9) + 0.5f) * 0x1p-23f));
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(gumbel_noise(seed, 7, i), noise(block0[i])) << i;
  EXPECT_EQ(gumbel_noise(seed, 7, 4), noise(block1[0]));
  EXPECT_NE(gumbel_noise(seed, 7, 0), gumbel_noise(seed, 8, 0));
}

TEST(ArgmaxTest, FirstMaximumWins) {
  const std::vector<float> v = {1, 3, 3, 2};
  EXPECT_EQ(argmax(v.data(), 4), 1);
  EXPECT_EQ(argmax(v.data(), 1), 0);
  EXPECT_EQ(argmax(v.data(), 0), 0);
}

// Rows for argmax: the largest value wherever it sits against the 16-value
// blocks and the tail (and against ranges of a row), ties, NaNs (first and
// elsewhere, and whole stretches of them), infinities and signed zeros.
struct ArgmaxRow {
  const char* name;
  std::vector<float> values;
};
// Each row starts as n copies of fill, then the listed positions are overwritten. With 16-value
// blocks, 40 values make two blocks and a tail of 8, 37 leave a tail of 5, 32 leave none, and 7
// never fill a block.
std::vector<ArgmaxRow> argmax_rows() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int n;
    float fill;
    std::vector<std::pair<int, float>> set;
  };
  const Case cases[] = {
      {"all equal", 40, -1, {}},
      {"largest first", 40, -1, {{0, 5}}},
      {"in the first block", 40, -1, {{9, 5}}},
      {"last of the blocks", 32, -1, {{31, 5}}},
      {"in the tail", 37, -1, {{35, 5}}},
      {"last value", 37, -1, {{36, 5}}},
      {"twice: the first wins", 70, -1, {{50, 5}, {20, 5}, {66, 5}}},
      {"NaN first wins", 40, -1, {{0, nan}, {10, 5}}},
      {"NaNs passed over", 40, -1, {{3, nan}, {17, nan}, {38, nan}, {25, 5}}},
      {"a stretch of NaNs only", 40, -1, {{8, nan}, {9, nan}, {10, nan}, {11, nan}, {12, nan}, {13, nan}, {30, 5}}},
      {"a NaN before the largest", 40, -1, {{16, nan}, {17, 5}}},
      {"NaNs but the first", 20, nan, {{0, -3}}},
      {"infinity", 40, -1, {{12, inf}, {13, 5}}},
      {"only minus infinity", 20, -inf, {}},
      {"minus zero before zero", 40, -1, {{0, -9}, {5, -0.0f}, {21, 0.0f}}},
      {"zero before minus zero", 40, -1, {{0, -9}, {5, 0.0f}, {21, -0.0f}}},
      {"short row", 7, -1, {{4, 5}}},
      {"one value", 1, 3, {}},
      {"two values", 2, 1, {{1, 2}}},
  };
  std::vector<ArgmaxRow> rows;
  for (const Case& c : cases) {
    std::vector<float> v(static_cast<std::size_t>(c.n), c.fill);
    for (const auto& [at, value] : c.set) v[static_cast<std::size_t>(at)] = value;
    rows.push_back({c.name, std::move(v)});
  }
  return rows;
}

// Long rows take the vector scans: the index must be the one-scan rule's
// (first largest, NaNs passed over, a NaN first wins) wherever the values
// sit against the 16-value blocks and the tail.
TEST(ArgmaxTest, LongRowsGiveTheFirstLargestAsOneScanDoes) {
  // Comparisons with NaN are false, so a NaN at index 0 is never displaced and a NaN elsewhere is
  // never taken. -0 and +0 compare equal, so the earlier of them stays.
  const auto one_scan = [](const std::vector<float>& v) {
    int best = 0;
    for (int i = 1; i < static_cast<int>(v.size()); ++i)
      if (v[i] > v[best]) best = i;
    return best;
  };
  for (const ArgmaxRow& row : argmax_rows())
    EXPECT_EQ(argmax(row.values.data(), static_cast<int>(row.values.size())), one_scan(row.values)) << row.name;
}

// A row's ranges found on different threads: every range's best, merged in
// any order, gives argmax's index over the row, for ranges of any length
// (single values too) wherever the largest values, NaNs and signed zeros
// fall against their bounds.
TEST(ArgmaxTest, BestsOfRangesMergedInAnyOrderGiveArgmax) {
  for (const ArgmaxRow& row : argmax_rows()) {
    const float* v = row.values.data();
    const int n = static_cast<int>(row.values.size());
    const int want = argmax(v, n);
    for (const int length : {1, 3, 8, 16, 64}) {
      std::vector<BestValue> parts;
      for (int b = 0; b < n; b += length) parts.push_back(best_value(v, b, std::min(b + length, n)));
      parts.push_back(best_value(v, n, n));  // an empty range
      BestValue forward, backward;
      for (const BestValue& p : parts) forward = merge_best(forward, p);
      // Folds from the row's end, with the earlier range still on the left. For the row with 5 at
      // 20, 50 and 66, index 20 arrives last and must still win the tie.
      for (auto p = parts.rbegin(); p != parts.rend(); ++p) backward = merge_best(*p, backward);
      // The row itself is passed as well, because the merged best skips NaNs and so cannot tell
      // that a NaN at index 0 has to win.
      EXPECT_EQ(argmax_of(v, n, forward), want) << row.name << ", ranges of " << length;
      EXPECT_EQ(argmax_of(v, n, backward), want) << row.name << ", ranges of " << length << ", backwards";
    }
  }
}

TEST(SampleTokenTest, GreedyPaths) {
  const std::vector<float> logits = {1, 3, 3, 2};
  struct Case {
    const char* name;
    SamplingParams params;
  };
  // Its temperature stays at the default 0, so top_p = 0, which validate_sampling refuses, must
  // not raise an error here.
  SamplingParams zero_temperature_bad_top_p;
  zero_temperature_bad_top_p.top_p = 0;
  SamplingParams top_k_one;
  top_k_one.temperature = 2;
  top_k_one.top_k = 1;
  SamplingParams negative_zero;
  negative_zero.temperature = -0.0f;
  for (const Case& c : {Case{"default", {}}, Case{"temperature 0 skips validation", zero_temperature_bad_top_p},
                        Case{"top_k 1", top_k_one}, Case{"-0", negative_zero}})
    EXPECT_EQ(sample_token(logits.data(), 4, c.params, 3), 1) << c.name;
}

TEST(SampleTokenTest, FiltersChooseTheSurvivors) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    int top_k;
    float top_p;
    float min_p;
    std::vector<bool> survivors;
  };
  // In the third row, at temperature 1.5, the weights relative to the top are 1, 0.51, 0.51 and
  // almost 0. The first token holds about 0.49 of the mass and the second lifts it to 0.75, past
  // 0.6; the third ties with the second and stays. In the last row logit 1 weighs exp(-2 / 1.5),
  // about 0.26, under min_p 0.3, so two tokens remain although top_k allows three.
  const Case cases[] = {
      {"top_k keeps ties at the boundary", {5, 4, 4, 1}, 2, 1, 0, {true, true, true, false}},
      {"min_p 1 keeps the maxima", {2, 7, 7, 1, 6.99f}, 0, 1, 1, {false, true, true, false, false}},
      {"top_p keeps a boundary tie group", {3, 2, 2, -10}, 0, 0.6f, 0, {true, true, true, false}},
      {"top_p reached by the first token", {10, 0, 0, 0}, 0, 0.5f, 0, {true, false, false, false}},
      {"min_p before top_k", {0, 1, 2, 3}, 3, 1, 0.3f, {false, false, true, true}},
  };
  for (const Case& c : cases) {
    SamplingParams p;
    p.temperature = 1.5f;
    p.top_k = c.top_k;
    p.top_p = c.top_p;
    p.min_p = c.min_p;
    for (int step = 0; step < 64; ++step) {
      p.seed = 1000 + step;
      const int n = static_cast<int>(c.logits.size());
      const int token = sample_token(c.logits.data(), n, p, step);
      ASSERT_TRUE(c.survivors[token]) << c.name << " step " << step;
      EXPECT_EQ(token, gumbel_reference(c.logits, c.survivors, p, step)) << c.name;
    }
  }
}

TEST(SampleTokenTest, TopPGrowsPastTheFirstSortedPrefix) {
  // A flat distribution: the nucleus needs about 300 of 1000 candidates.
  std::vector<float> logits(1000);
  for (int i = 0; i < 1000; ++i) logits[i] = 0.001f * static_cast<float>(i % 97);
  SamplingParams p;
  p.temperature = 1;
  p.top_p = 0.3f;
  double sum = 0;
  // Subtracting the largest logit, 0.096, scales all weights alike and cancels when mass is
  // compared with sum.
  for (float x : logits) sum += std::exp(static_cast<double>(x) - 0.096);
  std::vector<int> order(1000);
  for (int i = 0; i < 1000; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
  double mass = 0;
  float boundary = 0;
  for (int i : order) {
    mass += std::exp(static_cast<double>(logits[i]) - 0.096);
    // 0.3f is the same float that top_p holds; the double 0.3 would be a slightly different
    // threshold.
    if (mass >= sum * 0.3f) {
      boundary = logits[i];
      // The whole tie group at the boundary stays.
      break;
    }
  }
  std::vector<bool> keep(1000);
  for (int i = 0; i < 1000; ++i) keep[i] = logits[i] >= boundary;
  for (int step = 0; step < 16; ++step) {
    const int token = sample_token(logits.data(), 1000, p, step);
    EXPECT_TRUE(keep[token]);
    EXPECT_EQ(token, gumbel_reference(logits, keep, p, step));
  }
}

TEST(SampleTokenTest, DeterministicAcrossCallsAndThreads) {
  std::vector<float> logits(257);
  for (int i = 0; i < 257; ++i) logits[i] = std::sin(static_cast<float>(i));
  SamplingParams p;
  p.temperature = 0.8f;
  p.top_p = 0.9f;
  p.seed = 42;
  std::vector<int> here;
  for (int step = 0; step < 32; ++step) here.push_back(sample_token(logits.data(), 257, p, step));
  // launch::async forces a separate thread; a deferred task would run on this one inside get().
  auto there = std::async(std::launch::async, [&] {
    std::vector<int> out;
    for (int step = 0; step < 32; ++step) out.push_back(sample_token(logits.data(), 257, p, step));
    return out;
  });
  EXPECT_EQ(here, there.get());
  // Equal lists alone would also come from a sampler that repeats one token for all 32 steps.
  std::set<int> distinct(here.begin(), here.end());
  EXPECT_GT(distinct.size(), 1u) << "the step must change the draw";
}

TEST(ValidateSamplingTest, MessagesInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SamplingParams params;
    std::string message;
  };
  const std::string t = "nerrin: sampling: temperature must be finite and >= 0";
  const std::string tp = "nerrin: sampling: top_p must be in (0, 1]";
  const std::string tk = "nerrin: sampling: top_k must be >= 0";
  const std::string mp = "nerrin: sampling: min_p must be in [0, 1]";
  // The fields are temperature, top_p, top_k, min_p and seed. {-1, 0, -1, 2, 0} is bad in all four
  // settings and must report temperature; as the earlier ones are made valid, the report moves on
  // to top_p, top_k and min_p.
  const Case cases[] = {
      {{-1, 0, -1, 2, 0}, t},  {{nan, 1, 0, 0, 0}, t},  {{inf, 1, 0, 0, 0}, t}, {{1, 0, -1, 2, 0}, tp},
      {{1, 1.5f, 0, 0, 0}, tp}, {{1, nan, 0, 0, 0}, tp}, {{1, 1, -1, 2, 0}, tk}, {{1, 1, 0, 1.5f, 0}, mp},
      {{1, 1, 0, -0.1f, 0}, mp}, {{1, 1, 0, nan, 0}, mp}, {{1, 1, 0, 0, 0}, "(no error)"},
  };
  const float logits[2] = {0, 1};
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { validate_sampling(c.params); }), c.message);
    // Negating <= lets a NaN temperature through to sample_token, where > 0 would leave it out.
    if (!(c.params.temperature <= 0)) {  // non-positive temperatures are greedy and never validated
      EXPECT_EQ(error_of([&] { sample_token(logits, 2, c.params, 0); }), c.message);
    }
  }
  // The default settings are greedy, so the empty row is refused even where validation is skipped.
  EXPECT_EQ(error_of([&] { sample_token(logits, 0, {}, 0); }), "nerrin: sampling: empty vocabulary");
}

}  // namespace
}  // namespace nerrin
