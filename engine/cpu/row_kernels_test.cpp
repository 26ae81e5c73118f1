#include "engine/cpu/row_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace nerrin::cpu_detail {
namespace {

std::vector<float> random_values(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  // Mixed magnitudes, so a different order of additions shows in the last bits.
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-8, 8);
  std::vector<float> v(count);
  for (float& x : v) x = std::ldexp(mantissa(gen), exponent(gen));
  return v;
}

// Attention scores must not depend on how the rows are blocked: every score
// of dots_with_rows is dot()'s bit for bit, for whole blocks of eight rows,
// the rows left over, and widths that are and are not a multiple of eight.
TEST(RowKernelsTest, DotsWithRowsEqualOneDotAtATime) {
  struct Case {
    int heads, n, d;
  };
  const Case cases[] = {{1, 1, 8}, {7, 8, 64}, {7, 9, 64}, {2, 17, 128}, {3, 64, 64}, {4, 7, 16},
                        {5, 23, 60}, {1, 16, 3}, {7, 0, 64}};
  for (const Case& c : cases) {
    const int stride = c.n + 3;  // rows of the output padded, as attention does
    const std::vector<float> q = random_values(static_cast<std::size_t>(c.heads) * c.d, 1);
    const std::vector<float> rows = random_values(static_cast<std::size_t>(c.n) * c.d, 2);
    std::vector<float> out(static_cast<std::size_t>(c.heads) * stride, -7.0f);
    dots_with_rows(q.data(), c.heads, rows.data(), c.n, c.d, out.data(), stride);
    for (int i = 0; i < c.heads; ++i) {
      for (int j = 0; j < c.n; ++j) {
        const float expected = dot(q.data() + i * c.d, rows.data() + j * c.d, c.d);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i * stride + j]), std::bit_cast<std::uint32_t>(expected))
            << "heads " << c.heads << " n " << c.n << " d " << c.d << " head " << i << " row " << j;
      }
      for (int j = c.n; j < stride; ++j) EXPECT_EQ(out[i * stride + j], -7.0f) << "wrote past row " << c.n;
    }
  }
}

// add_weighted_rows adds each row with one fused multiply-add per number,
// exactly as add_scaled row after row, including widths with a tail.
TEST(RowKernelsTest, WeightedRowsEqualScaledAddsInOrder) {
  for (const int d : {64, 60, 5}) {
    const int n = 9;
    const std::vector<float> w = random_values(n, 3);
    const std::vector<float> rows = random_values(static_cast<std::size_t>(n) * d, 4);
    std::vector<float> out = random_values(static_cast<std::size_t>(d), 5);
    std::vector<float> expected = out;
    add_weighted_rows(w.data(), rows.data(), n, d, out.data());
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < d; ++k) expected[k] = std::fma(w[j], rows[j * d + k], expected[k]);
    for (int k = 0; k < d; ++k)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(expected[k])) << "d " << d << " at " << k;
  }
}

// Rows read in place from a wider buffer (one KV head of a cache): every
// score is dot()'s and every weighted sum one fused multiply-add per row in
// order, bit for bit, for widths with and without a tail, output slices of
// every length and whole and partial groups of eight rows.
TEST(RowKernelsTest, StridedRowsGiveTheSameBits) {
  struct Case {
    int heads, n, d, stride;
  };
  const Case cases[] = {{7, 64, 64, 128}, {7, 13, 64, 192}, {2, 9, 128, 256}, {3, 5, 60, 61},
                        {1, 1, 8, 8},     {2, 11, 200, 208}, {4, 3, 40, 48}};
  for (const Case& c : cases) {
    const std::vector<float> q = random_values(static_cast<std::size_t>(c.heads) * c.d, 6);
    const std::vector<float> rows = random_values(static_cast<std::size_t>(c.n) * c.stride, 7);
    std::vector<float> scores(static_cast<std::size_t>(c.heads) * c.n);
    dots_with_rows(q.data(), c.heads, rows.data(), static_cast<std::size_t>(c.stride), c.n, c.d, scores.data(), c.n);
    for (int i = 0; i < c.heads; ++i)
      for (int j = 0; j < c.n; ++j)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[i * c.n + j]),
                  std::bit_cast<std::uint32_t>(dot(q.data() + i * c.d, rows.data() + j * c.stride, c.d)))
            << "score, d " << c.d << " stride " << c.stride << " head " << i << " row " << j;

    const std::vector<float> w = random_values(static_cast<std::size_t>(c.n), 8);
    std::vector<float> out = random_values(static_cast<std::size_t>(c.d), 9);
    std::vector<float> expected = out;
    add_weighted_rows(w.data(), rows.data(), static_cast<std::size_t>(c.stride), c.n, c.d, out.data());
    for (int j = 0; j < c.n; ++j)
      for (int k = 0; k < c.d; ++k) expected[k] = std::fma(w[j], rows[j * c.stride + k], expected[k]);
    for (int k = 0; k < c.d; ++k)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(expected[k]))
          << "weighted sum, d " << c.d << " stride " << c.stride << " at " << k;

    // Two weight rows at once give each output what one row at a time gives.
    const std::vector<float> w1 = random_values(static_cast<std::size_t>(c.n), 10);
    std::vector<float> pair0 = random_values(static_cast<std::size_t>(c.d), 11), pair1 = pair0;
    std::vector<float> one0 = pair0, one1 = pair1;
    add_weighted_row_pair(w.data(), w1.data(), rows.data(), static_cast<std::size_t>(c.stride), c.n, c.d, pair0.data(),
                          pair1.data());
    add_weighted_rows(w.data(), rows.data(), static_cast<std::size_t>(c.stride), c.n, c.d, one0.data());
    add_weighted_rows(w1.data(), rows.data(), static_cast<std::size_t>(c.stride), c.n, c.d, one1.data());
    for (int k = 0; k < c.d; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(pair0[k]), std::bit_cast<std::uint32_t>(one0[k])) << "pair, first, d " << c.d;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(pair1[k]), std::bit_cast<std::uint32_t>(one1[k])) << "pair, second, d " << c.d;
    }
  }
}

}  // namespace
}  // namespace nerrin::cpu_detail
