/*
 * Checks the noise table, the fractional lookup and the time pairs, mostly on a 1000-step
 * configuration from schedule(). Exact comparisons are used where the arithmetic leaves no
 * rounding doubt, and tolerances for computed sigmas.
 */
#include "packages/sabledraw/noise_schedule.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::sabledraw {
namespace {

// Only the schedule kind and the step count vary between tests; the beta range stays fixed, so
// expected sigmas can be written as numbers.
DiffusionConfiguration schedule(BetaSchedule kind, std::int64_t steps = 1000) {
  DiffusionConfiguration c;
  c.betaSchedule = kind;
  c.betaStart = 0.00085f;
  c.betaEnd = 0.012f;
  c.trainSteps = steps;
  return c;
}

using Pairs = std::vector<std::pair<float, float>>;

TEST(NoiseScheduleTest, SigmasStartAtZeroAndGrow) {
  for (const BetaSchedule kind : {BetaSchedule::linear, BetaSchedule::scaledLinear}) {
    const NoiseSchedule s(schedule(kind));
    ASSERT_EQ(s.sigmas().size(), 1001u);
    EXPECT_EQ(s.maxTime(), 1000);
    EXPECT_EQ(s.sigmas()[0], 0.0f);
    // Stops at the first entry that fails to grow, so that a broken table does not flood the
    // output.
    for (std::size_t k = 1; k < s.sigmas().size(); ++k) ASSERT_GT(s.sigmas()[k], s.sigmas()[k - 1]) << k;
  }
  // The first sigma is sqrt(beta / (1 - beta)) for the first beta.
  const NoiseSchedule linear(schedule(BetaSchedule::linear));
  EXPECT_NEAR(linear.sigmas()[1], std::sqrt(0.00085 / (1 - 0.00085)), 1e-6);
  // Squared square roots lie below the straight line between the same ends,
  // so less noise accumulates by the middle.
  const NoiseSchedule scaled(schedule(BetaSchedule::scaledLinear));
  // Both kinds start from the same first beta; they part only in between.
  EXPECT_NEAR(scaled.sigmas()[1], linear.sigmas()[1], 1e-6);
  EXPECT_LT(scaled.sigmas()[500], linear.sigmas()[500]);
  // The well-known last sigma of the scaled-linear schedule (about 14.6).
  EXPECT_NEAR(scaled.sigmas()[1000], 14.6146, 1e-2);
}

TEST(NoiseScheduleTest, Interpolation) {
  const std::vector<float> table{0, 1, 3, 7};
  struct Row {
    float x, expected;
  };
  // The last two rows lie outside the table and take its end values.
  for (const Row row : {Row{0, 0}, Row{1, 1}, Row{1.5f, 2}, Row{2.25f, 4}, Row{3, 7}, Row{-1, 0}, Row{9, 7}})
    EXPECT_FLOAT_EQ(interpolate(table, row.x), row.expected) << row.x;
  const NoiseSchedule s(schedule(BetaSchedule::scaledLinear));
  EXPECT_FLOAT_EQ(s.sigma(999.5f), (s.sigmas()[999] + s.sigmas()[1000]) / 2);
  EXPECT_FLOAT_EQ(s.sigma(1000), s.sigmas()[1000]);
}

TEST(NoiseScheduleTest, TimeSteps) {
  const NoiseSchedule s(schedule(BetaSchedule::scaledLinear));
  struct Row {
    int steps;
    std::int64_t start;
    Pairs expected;
  };
  // With 3 steps from 1000 the times are 1000, 666.67, 333.33 and 0, truncated and then paired so
  // that each pair starts where the one before ended.
  const Row rows[] = {
      {2, 1000, {{1000, 500}, {500, 0}}},
      {3, 1000, {{1000, 666}, {666, 333}, {333, 0}}},
      {1, 1000, {{1000, 0}}},
      {0, 1000, {}},
      {2, 499, {{499, 249}, {249, 0}}},
      {1, 1, {{1, 0}}},
  };
  for (const Row& row : rows) EXPECT_EQ(s.timeSteps(row.steps, row.start), row.expected) << row.steps << " " << row.start;
  // Every schedule starts at its start, never rises and ends at 0.
  for (int steps = 1; steps <= 50; ++steps) {
    const Pairs pairs = s.timeSteps(steps);
    ASSERT_EQ(pairs.size(), static_cast<std::size_t>(steps));
    EXPECT_EQ(pairs.front().first, 1000);
    EXPECT_EQ(pairs.back().second, 0);
    // The fall is strict because 50 steps over 1000 still leave 20 between neighbours. A start of
    // 1 with 2 steps would truncate to 1, 0, 0 and repeat a time.
    for (const auto& [t, tPrev] : pairs) EXPECT_LT(tPrev, t) << steps;
  }
}

TEST(NoiseScheduleTest, RefusesWhatItCannotWalk) {
  const NoiseSchedule s(schedule(BetaSchedule::linear));
  EXPECT_THROW(s.timeSteps(2, 0), std::invalid_argument);
  // One past maxTime(), which is 1000 here.
  EXPECT_THROW(s.timeSteps(2, 1001), std::invalid_argument);
  EXPECT_THROW(s.timeSteps(-1, 1000), std::invalid_argument);
  EXPECT_THROW(NoiseSchedule(schedule(BetaSchedule::linear, 0)), std::invalid_argument);
  DiffusionConfiguration badBeta = schedule(BetaSchedule::linear);
  badBeta.betaEnd = 1.0f;  // alpha-bar reaches 0: infinite sigmas
  // The braces matter: with parentheses the statement would declare a variable named badBeta.
  EXPECT_THROW(NoiseSchedule{badBeta}, std::invalid_argument);
}

}  // namespace
}  // namespace tolvane::sabledraw
