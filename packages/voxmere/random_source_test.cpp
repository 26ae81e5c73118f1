/*
 * Checks the random sources at three levels: the conversion formulas on scripted draws, the
 * repeatability and moments of the seeded stream, and the range and spread of the system source.
 * The scripted source replaces just the raw 24-bit draw, so the inherited uniform and normal code
 * runs unchanged on known input.
 */
#include "packages/voxmere/random_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

namespace tolvane::voxmere {
namespace {

// The uniform and normal formulas on fixed 24-bit draws.
class FixedSource final : public RandomSource {
 public:
  explicit FixedSource(std::vector<std::uint32_t> draws) : draws_(std::move(draws)) {}
  // at() throws once the script is used up, so a formula that drew too often would fail the test.
  std::uint32_t bits24() override { return draws_.at(next_++); }

 private:
  std::vector<std::uint32_t> draws_;
  std::size_t next_ = 0;
};

TEST(RandomSourceTest, UniformAndNormalFromTwentyFourBitDraws) {
  // Consumed in order: one draw for each uniform, then two (u1, u2) for each normal.
  FixedSource fixed({0, 0xFFFFFF, 1u << 23, 0, 0, 1u << 22});
  EXPECT_EQ(fixed.uniform(), 0.0f);
  EXPECT_EQ(fixed.uniform(), 1.0f - 0x1p-24f) << "never reaches 1";
  // u1 = 0.5, u2 = 0: sqrt(-2 ln 0.5) = 1.1774...
  EXPECT_NEAR(fixed.standardNormal(), std::sqrt(-2.0f * std::log(0.5f)), 1e-6f);
  // u1 = 0 is clamped to the smallest positive float: finite, not infinite.
  const float clamped = fixed.standardNormal();
  EXPECT_TRUE(std::isfinite(clamped));
  EXPECT_NEAR(clamped, std::cos(0.25f * 6.283185f) * std::sqrt(-2.0f * std::log(0x1p-149f)), 1e-3f);
}

TEST(RandomSourceTest, SeededStreamsRepeatAndLookNormal) {
  SeededRandomSource a(7);
  SeededRandomSource b(7);
  SeededRandomSource c(8);
  std::vector<float> x(100'000);
  std::vector<float> y(x.size());
  a.fillStandardNormal(x);
  b.fillStandardNormal(y);
  EXPECT_EQ(x, y);
  EXPECT_NE(c.standardNormal(), x[0]);
  double sum = 0;
  double squares = 0;
  for (float v : x) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double mean = sum / static_cast<double>(x.size());
  // The standard error of the mean over 100,000 draws is about 0.003, so 0.02 leaves roughly six
  // of them.
  EXPECT_NEAR(mean, 0.0, 0.02);
  EXPECT_NEAR(squares / static_cast<double>(x.size()) - mean * mean, 1.0, 0.02);
}

TEST(RandomSourceTest, SystemSourceCrossesBlocksAndIsUnseeded) {
  SystemRandomSource first;
  SystemRandomSource second;
  std::set<std::uint32_t> seen;
  bool differs = false;
  for (int i = 0; i < 50'000; ++i) {  // more than two 64 KiB blocks of draws
    const std::uint32_t v = first.bits24();
    ASSERT_LT(v, 1u << 24);
    seen.insert(v);
    differs = differs || v != second.bits24();
  }
  EXPECT_TRUE(differs);
  // Chance alone gives about 75 repeats (50,000 squared / 2 / 2^24), well within the 1,000
  // allowed.
  EXPECT_GT(seen.size(), 49'000u) << "draws repeat far more than 24 random bits would";
}

}  // namespace
}  // namespace tolvane::voxmere
