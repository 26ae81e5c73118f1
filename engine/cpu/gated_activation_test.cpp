#include "engine/cpu/gated_activation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace nerrin::cpu_detail {
namespace {

// Distance in units of the last place between two finite floats of one sign.
std::int64_t ulps_apart(float a, float b) {
  return std::abs(static_cast<std::int64_t>(std::bit_cast<std::int32_t>(a)) -
                  static_cast<std::int64_t>(std::bit_cast<std::int32_t>(b)));
}

// The gate against a double-precision SiLU over the whole range the
// exponential meets: tiny, ordinary and huge gates of both signs, where
// the exponential underflows to zero or overflows to infinity, and the
// special values. The cells past the last whole vector take the scalar
// steps; both must give the same bits for the same cell.
TEST(GatedActivationTest, SiluWithinARoundingOfDoublePrecisionOnVectorAndTailCells) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> gates = {0.0f, -0.0f, 1e-30f, -1e-30f, 0.5f, -0.5f, 1.0f, -1.0f, 3.25f, -3.25f,
                              20.0f, -20.0f, 87.0f, -87.0f, 89.0f, -89.0f, 103.0f, -103.0f, 150.0f, -150.0f,
                              1e30f, -1e30f, inf, -inf, std::numeric_limits<float>::denorm_min()};
  for (int i = -4000; i <= 4000; i += 7) gates.push_back(static_cast<float>(i) / 97.0f);
  std::vector<float> ups(gates.size());
  for (std::size_t i = 0; i < ups.size(); ++i) ups[i] = i % 3 == 0 ? -1.5f : 0.75f;

  for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
    std::vector<float> out(gates.begin() + static_cast<std::ptrdiff_t>(offset), gates.end());
    silu_gated(out.data(), ups.data() + offset, out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double g = gates[i + offset], u = ups[i + offset];
      const double want = u * (g / (1.0 + std::exp(-g)));
      const float got = out[i];
      SCOPED_TRACE(::testing::Message() << "gate " << g << " offset " << offset);
      if (std::isinf(g) && g < 0) {
        EXPECT_TRUE(std::isnan(got));  // -inf / inf, as the scalar form gives
      } else if (std::isnan(want) || std::isinf(want)) {
        EXPECT_EQ(std::isinf(got), std::isinf(want));
      } else if (std::fabs(want) < 1e-30) {
        EXPECT_LE(std::fabs(got), 1e-30f);
      } else {
        // Two float roundings (division and product) past the exponential's.
        EXPECT_LE(ulps_apart(got, static_cast<float>(want)), 3);
      }
    }
    // The same cell, reached as a vector lane (offset 0) or as a tail cell
    // or other lane (offset 3), gives the same bits.
    if (offset == 3) {
      std::vector<float> whole = gates;
      silu_gated(whole.data(), ups.data(), whole.size());
      for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(whole[i + 3])) << i;
      // Each cell alone takes the scalar steps, whichever vector width the
      // whole run took it in.
      for (std::size_t i = 0; i < whole.size(); ++i) {
        float alone = gates[i];
        silu_gated(&alone, &ups[i], 1);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(alone), std::bit_cast<std::uint32_t>(whole[i])) << "gate " << gates[i];
      }
    }
  }

  std::vector<float> nan_gate = {std::numeric_limits<float>::quiet_NaN()};
  const float up = 1.0f;
  silu_gated(nan_gate.data(), &up, 1);
  EXPECT_TRUE(std::isnan(nan_gate[0]));
}

}  // namespace
}  // namespace nerrin::cpu_detail
