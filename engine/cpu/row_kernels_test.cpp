#include "engine/cpu/row_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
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
// of dots_with_rows is dot()'s bit for bit, for whole tiles of rows, the
// rows left over, head counts below, at and past the seven read together,
// and widths that are and are not a multiple of eight.
TEST(RowKernelsTest, DotsWithRowsEqualOneDotAtATime) {
  struct Case {
    int heads, n, d;
  };
  const Case cases[] = {{1, 1, 8}, {7, 8, 64}, {7, 9, 64}, {2, 17, 128}, {3, 64, 64}, {4, 7, 16},
                        {5, 23, 60}, {1, 16, 3}, {7, 0, 64}, {6, 5, 64}, {8, 11, 64}, {16, 19, 32}};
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

// The weighted sum of one weight row as add_scaled gives it row after row
// onto zeros: the order every head of weighted_sums must reproduce.
template <typename Element>
std::vector<float> scaled_adds_in_order(const float* w, const Element* rows, std::size_t stride, int n, int d) {
  std::vector<float> sum(static_cast<std::size_t>(d), 0.0f);
  std::vector<float> row(static_cast<std::size_t>(d));
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < d; ++k) row[k] = static_cast<float>(rows[j * stride + k]);
    add_scaled(w[j], row.data(), sum.data(), d);
  }
  return sum;
}

// Every head of weighted_sums is one fused multiply-add per number and row in
// row order from zero, bit for bit, whatever lies in the output before, for
// head counts below, at and past the seven read together, widths with a
// tail, more rows than one stretch and none at all.
TEST(RowKernelsTest, WeightedSumsEqualScaledAddsInOrder) {
  struct Case {
    int heads, n, d;
  };
  const Case cases[] = {{1, 9, 64}, {2, 9, 60}, {3, 33, 64}, {7, 64, 64}, {8, 13, 64},
                        {9, 70, 40}, {14, 5, 128}, {5, 9, 5},  {7, 0, 64},
                        // Sixteen-number tails after the wide slices.
                        {4, 9, 48}, {6, 40, 80}};
  for (const Case& c : cases) {
    const int w_stride = c.n + 2, out_stride = c.d + 3;
    const std::vector<float> w = random_values(static_cast<std::size_t>(c.heads) * w_stride, 3);
    const std::vector<float> rows = random_values(static_cast<std::size_t>(c.n) * c.d, 4);
    std::vector<float> out = random_values(static_cast<std::size_t>(c.heads) * out_stride, 5);
    const std::vector<float> before = out;
    // Both vector forms where the CPU has AVX-512; the AVX2 one elsewhere.
    for (const bool avx2 : {false, true}) {
      avx512_off_for_testing = avx2;
      out = before;
      weighted_sums(w.data(), c.heads, w_stride, rows.data(), static_cast<std::size_t>(c.d), c.n, c.d, out.data(),
                    out_stride);
      avx512_off_for_testing = false;
      for (int i = 0; i < c.heads; ++i) {
        const std::vector<float> expected =
            scaled_adds_in_order(w.data() + i * w_stride, rows.data(), static_cast<std::size_t>(c.d), c.n, c.d);
        for (int k = 0; k < c.d; ++k)
          EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i * out_stride + k]), std::bit_cast<std::uint32_t>(expected[k]))
              << "heads " << c.heads << " n " << c.n << " d " << c.d << " head " << i << " at " << k
              << (avx2 ? " (AVX2)" : "");
        for (int k = c.d; k < out_stride && i * out_stride + k < static_cast<int>(out.size()); ++k)
          EXPECT_EQ(out[i * out_stride + k], before[i * out_stride + k]) << "wrote past width " << c.d;
      }
    }
  }
}

// Rows read in place from a wider buffer (one KV head of a cache), stored as
// floats or as half precision: every score is dot()'s of the (widened) row
// and every weighted sum one fused multiply-add per row in order, bit for
// bit, for widths with and without a tail, head counts split into groups,
// and whole and partial tiles of rows.
template <typename Element>
void expect_strided_rows_give_the_same_bits() {
  struct Case {
    int heads, n, d, stride;
  };
  const Case cases[] = {{7, 64, 64, 128}, {7, 13, 64, 192}, {2, 9, 128, 256}, {3, 5, 60, 61},
                        {1, 1, 8, 8},     {2, 11, 200, 208}, {4, 3, 40, 48},  {10, 17, 64, 136}};
  for (const Case& c : cases) {
    const std::vector<float> q = random_values(static_cast<std::size_t>(c.heads) * c.d, 6);
    const std::vector<float> stored = random_values(static_cast<std::size_t>(c.n) * c.stride, 7);
    std::vector<Element> rows(stored.size());
    std::vector<float> widened(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      rows[i] = static_cast<Element>(stored[i]);
      widened[i] = static_cast<float>(rows[i]);
    }
    std::vector<float> scores(static_cast<std::size_t>(c.heads) * c.n);
    dots_with_rows(q.data(), c.heads, rows.data(), static_cast<std::size_t>(c.stride), c.n, c.d, scores.data(), c.n);
    for (int i = 0; i < c.heads; ++i)
      for (int j = 0; j < c.n; ++j)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[i * c.n + j]),
                  std::bit_cast<std::uint32_t>(dot(q.data() + i * c.d, widened.data() + j * c.stride, c.d)))
            << "score, d " << c.d << " stride " << c.stride << " head " << i << " row " << j;

    const std::vector<float> w = random_values(static_cast<std::size_t>(c.heads) * c.n, 8);
    std::vector<float> out(static_cast<std::size_t>(c.heads) * c.d);
    weighted_sums(w.data(), c.heads, c.n, rows.data(), static_cast<std::size_t>(c.stride), c.n, c.d, out.data(), c.d);
    for (int i = 0; i < c.heads; ++i) {
      const std::vector<float> expected =
          scaled_adds_in_order(w.data() + i * c.n, rows.data(), static_cast<std::size_t>(c.stride), c.n, c.d);
      for (int k = 0; k < c.d; ++k)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i * c.d + k]), std::bit_cast<std::uint32_t>(expected[k]))
            << "weighted sum, d " << c.d << " stride " << c.stride << " head " << i << " at " << k;
    }
  }
}

// Keys laid out by columns give every score dot()'s bits: rows stored as
// floats or half precision in a wider cache row, counts that end inside a
// vector of 16 and a pair of them, queries read from an offset into the
// columns (a token whose positions start inside a block), head counts that
// leave one, two or three, widths of 16 to 128. Nothing is stored past a
// query's last row.
template <typename Element>
void expect_column_dots_give_the_bits_of_dot() {
  struct Case {
    int heads, n, d, offset;
  };
  const Case cases[] = {{7, 64, 64, 0}, {7, 57, 64, 7}, {1, 33, 64, 0},   {1, 17, 128, 15}, {2, 1, 64, 63},
                        {3, 16, 16, 0}, {4, 30, 32, 2}, {5, 48, 128, 16}, {6, 9, 64, 40},   {14, 64, 128, 0}};
  constexpr int kStride = 80;  // a block of 64 and a vector more
  for (const Case& c : cases) {
    ASSERT_LE(c.offset + c.n, 64);
    const int rows_n = c.offset + c.n, width = c.d + 24;
    const std::vector<float> q = random_values(static_cast<std::size_t>(c.heads) * c.d, 11);
    const std::vector<float> stored = random_values(static_cast<std::size_t>(rows_n) * width, 12);
    std::vector<Element> rows(stored.size());
    std::vector<float> widened(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      rows[i] = static_cast<Element>(stored[i]);
      widened[i] = static_cast<float>(rows[i]);
    }
    std::vector<float> columns(static_cast<std::size_t>(c.d) * kStride, std::numeric_limits<float>::quiet_NaN());
    columns_of(rows.data(), static_cast<std::size_t>(width), rows_n, c.d, columns.data(), kStride);
    const int out_stride = 64;
    std::vector<float> out(static_cast<std::size_t>(c.heads) * out_stride, -7.0f);
    dots_with_columns(q.data(), c.heads, columns.data() + c.offset, kStride, c.n, c.d, out.data(), out_stride);
    for (int i = 0; i < c.heads; ++i) {
      for (int j = 0; j < c.n; ++j)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i * out_stride + j]),
                  std::bit_cast<std::uint32_t>(
                      dot(q.data() + i * c.d, widened.data() + static_cast<std::size_t>(c.offset + j) * width, c.d)))
            << "heads " << c.heads << " n " << c.n << " d " << c.d << " offset " << c.offset << " head " << i << " row "
            << j;
      for (int j = c.n; j < out_stride; ++j) EXPECT_EQ(out[i * out_stride + j], -7.0f) << "wrote past row " << c.n;
    }
  }
}

TEST(RowKernelsTest, ColumnDotsGiveTheBitsOfDot) {
  if (!column_dots_run(64)) GTEST_SKIP() << "no AVX-512 here";
  expect_column_dots_give_the_bits_of_dot<float>();
  expect_column_dots_give_the_bits_of_dot<_Float16>();
}

TEST(RowKernelsTest, StridedRowsGiveTheSameBits) { expect_strided_rows_give_the_same_bits<float>(); }

TEST(RowKernelsTest, StridedHalfPrecisionRowsGiveTheBitsOfTheirWidenedFloats) {
  expect_strided_rows_give_the_same_bits<_Float16>();
}

// A cache row rounded to half precision holds what the scalar conversion
// gives, bit for bit: ties to even, the smallest subnormals, overflow to
// infinity, signed zeros and NaN, at every length around the vector width.
TEST(RowKernelsTest, HalfPrecisionRowsRoundAsTheScalarConversion) {
  std::vector<float> x = {0.0f, -0.0f, 1.0f, 1.0f + 0x1p-11f, 1.0f + 0x1p-11f + 0x1p-12f, 1.0f + 3 * 0x1p-11f,
                          65504.0f, 65520.0f, -65520.0f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1p-14f, -0x1p-20f,
                          std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  const std::vector<float> more = random_values(37, 11);
  x.insert(x.end(), more.begin(), more.end());
  for (int n : {1, 7, 8, 9, 16, 17, static_cast<int>(x.size())}) {
    std::vector<_Float16> got(n + 1, static_cast<_Float16>(42.0f));
    to_half(x.data(), got.data(), n);
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(std::bit_cast<std::uint16_t>(got[i]), std::bit_cast<std::uint16_t>(static_cast<_Float16>(x[i])))
          << "n " << n << ", x[" << i << "] = " << x[i];
    EXPECT_EQ(static_cast<float>(got[n]), 42.0f) << "nothing past n is written";
  }
}

}  // namespace
}  // namespace nerrin::cpu_detail
