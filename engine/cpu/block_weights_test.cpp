#include "engine/cpu/block_weights.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace nerrin::cpu_detail {
namespace {

// Distance in units in the last place between two positive floats.
std::int64_t ulps(float a, float b) {
  return std::abs(static_cast<std::int64_t>(std::bit_cast<std::int32_t>(a)) - std::bit_cast<std::int32_t>(b));
}

TEST(BlockWeightsTest, ExponentialWithinTwoUlpsDownToUnderflow) {
  std::vector<float> x = {0.0f,   -0.0f,    -1e-9f, -0.34657f, -0.34658f, -0.5f,  -1.0f,
                          -10.0f, -41.503f, -87.0f, -87.29f,   -87.31f,   -100.0f, -1e30f,
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> spread(-87.3f, 0.0f);
  for (int i = 0; i < 4000; ++i) x.push_back(spread(gen));
  std::vector<float> out(x.size());
  exp_nonpositive(x.data(), out.data(), static_cast<int>(x.size()));
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      EXPECT_TRUE(std::isnan(out[i])) << "NaN stays NaN";
    } else if (x[i] < -87.3f) {
      EXPECT_EQ(out[i], 0.0f) << "e^" << x[i] << " underflows to 0";
    } else {
      const auto want = static_cast<float>(std::exp(static_cast<double>(x[i])));
      if (want >= std::numeric_limits<float>::min()) EXPECT_LE(ulps(out[i], want), 2) << "e^" << x[i];
      else EXPECT_NEAR(out[i], want, 1e-44) << "e^" << x[i] << " below the normal floats";
    }
  }
}

// The vector lanes and the scalar tail (the portable form) agree bit for
// bit: the same x at a lane and at the tail gives the same result.
TEST(BlockWeightsTest, LanesAndTailAgreeBitForBit) {
  const std::vector<float> values = {0.0f, -0.1f, -0.34657f, -3.7f, -20.25f, -63.0f, -87.2f, -87.31f};
  for (float v : values) {
    std::vector<float> x(11, v), out(11);
    exp_nonpositive(x.data(), out.data(), 11);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), std::bit_cast<std::uint32_t>(out[10])) << "e^" << v;
  }
}

// A row's weights over [lo, hi] of a 64-position block: scaled, capped,
// e^(s - max); zeros beside the range in the groups of eight it touches and
// nothing written outside them.
TEST(BlockWeightsTest, WeightsOfARangeMatchTheSoftmaxNumerators) {
  struct Case {
    int lo, hi;
    float scale, cap;
  };
  const Case cases[] = {{0, 63, 0.125f, 0.0f}, {5, 5, 0.125f, 0.0f},  {3, 12, 1.0f, 0.0f},
                        {60, 63, 0.5f, 0.0f},  {8, 15, 0.125f, 0.0f}, {0, 40, 0.125f, 5.0f},
                        {17, 17, 2.0f, 5.0f}};
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> score(-80.0f, 80.0f);
  constexpr float kUntouched = 1234.5f;
  for (const Case& c : cases) {
    std::vector<float> raw(64);
    for (float& v : raw) v = score(gen);
    std::vector<float> s(raw);
    for (int j = 0; j < 64; ++j)
      if (j < (c.lo & ~7) || j >= ((c.hi + 8) & ~7)) s[j] = kUntouched;
    const BlockWeights w = block_weights(s.data(), c.lo, c.hi, c.scale, c.cap);
    double m = -1e300;
    std::vector<double> scaled(64);
    for (int j = c.lo; j <= c.hi; ++j) {
      scaled[j] = static_cast<double>(raw[j]) * c.scale;
      if (c.cap > 0) scaled[j] = c.cap * std::tanh(scaled[j] / c.cap);
      m = std::max(m, scaled[j]);
    }
    EXPECT_NEAR(w.max, m, 1e-5 * std::max(1.0, std::abs(m))) << c.lo << ".." << c.hi;
    double sum = 0;
    for (int j = 0; j < 64; ++j) {
      if (j >= c.lo && j <= c.hi) {
        const double want = std::exp(scaled[j] - m);
        sum += want;
        EXPECT_NEAR(s[j], want, 1e-5 * want + 1e-30) << c.lo << ".." << c.hi << " at " << j;
      } else if (j >= (c.lo & ~7) && j < ((c.hi + 8) & ~7)) {
        EXPECT_EQ(s[j], 0.0f) << c.lo << ".." << c.hi << " beside the range at " << j;
      } else {
        EXPECT_EQ(s[j], kUntouched) << c.lo << ".." << c.hi << " wrote outside its groups at " << j;
      }
    }
    EXPECT_NEAR(w.sum, sum, 1e-5 * sum) << c.lo << ".." << c.hi;
  }
}

}  // namespace
}  // namespace nerrin::cpu_detail
