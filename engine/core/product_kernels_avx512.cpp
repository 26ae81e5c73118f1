// The few-input product of a batched decode step with 512-bit registers,
// chosen at run time on CPUs with AVX-512; every other kernel is the AVX2
// set's. A decode step reads every weight once for all its rows, so the rows
// must cost little beside that read: here one register holds two inputs'
// eight-lane sums side by side, and each decoded block of codes, widened once
// to both halves, serves two inputs per multiply-add.
//
// Per input the operations and their order are those of the AVX2 word-layout
// kernel (the same lanes, fused multiply-adds, group steps and final lane
// tree), so each result equals that input's matrix-vector product bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/half.h"
#include "engine/core/linear.h"
#include "engine/core/product_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx2,fma,f16c")
// GCC 12 reports the undefined operands inside its own AVX-512 intrinsics
// (the upper half of a widened register, say) as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace nerrin {
namespace {

// Up to this many inputs go through in one pass over a row (the few inputs
// of a batched decode step); pairs of them share a register.
constexpr int kMaxPairs = 4;
// How many rows ahead the codes are fetched (the best of 1 to 8 here).
constexpr int kAheadRows = 4;

template <bool BF16>
[[gnu::always_inline]] inline float half_value(std::uint16_t v) {
  if constexpr (BF16) return bf16_to_float(v);
  else return _cvtsh_ss(v);
}

// 4-bit codes whose groups are whole 64-code chunks: the word layout of the
// AVX2 kernel (vector k of a chunk holds nibble k of its eight words).
bool takes(const Linear& m, std::int64_t n) {
  return m.bits == 4 && m.group_size > 0 && m.group_size % 64 == 0 && m.cols % m.group_size == 0 && n >= 2 &&
         n <= 2 * kMaxPairs;
}

// The inputs in the order the kernel reads them, kept per thread and only
// grown: pair p (inputs 2p and 2p + 1, the last one repeated for an odd
// count) is a run of 16-float blocks, block b holding eight numbers of each
// input side by side, each input already in the word layout's order
// (out[64c + 8k + i] = x[64c + 8i + k]).
const float* paired_inputs(const float* x, std::int64_t cols, std::int64_t n) {
  thread_local std::vector<float> buffer;
  const std::int64_t pairs = (n + 1) / 2;
  const auto size = static_cast<std::size_t>(pairs * 2 * cols);
  if (buffer.size() < size) buffer.resize(size);
  for (std::int64_t j = 0; j < 2 * pairs; ++j) {
    const float* in = x + std::min(j, n - 1) * cols;
    float* out = buffer.data() + (j / 2) * 2 * cols + (j % 2) * 8;
    for (std::int64_t c = 0; c + 64 <= cols; c += 64)
      for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 8; ++i) out[2 * (c + 8 * k) + i] = in[c + 8 * i + k];
  }
  return buffer.data();
}

// Each input once more in the word layout's order, every block of eight
// numbers twice in a row (out[j][2(c + 8k) + h * 8 + i] = x[j][c + 8i + k],
// h = 0, 1), so one 512-bit load gives both halves of a register the same
// eight inputs; per thread, only grown.
const float* doubled_inputs(const float* x, std::int64_t cols, std::int64_t n) {
  thread_local std::vector<float> buffer;
  const auto size = static_cast<std::size_t>(n * 2 * cols);
  if (buffer.size() < size) buffer.resize(size);
  for (std::int64_t j = 0; j < n; ++j) {
    const float* in = x + j * cols;
    float* out = buffer.data() + j * 2 * cols;
    for (std::int64_t c = 0; c + 64 <= cols; c += 64)
      for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 8; ++i) out[2 * (c + 8 * k) + i] = out[2 * (c + 8 * k) + 8 + i] = in[c + 8 * i + k];
  }
  return buffer.data();
}

// Vector k of the chunk whose words are w (in both halves).
template <int K>
[[gnu::always_inline]] inline __m512 nibbles(__m512i w) {
  const __m512i q = K == 0 ? w : _mm512_srli_epi32(w, 4 * K);
  return _mm512_cvtepi32_ps(_mm512_and_si512(q, _mm512_set1_epi32(15)));
}

// Half H of the 64-code chunk whose words are in both halves of w (nibbles
// 4H .. 4H + 3), added into K pairs of sums, pair k reading its
// sixteen-number blocks from xc + k * stride. Half a chunk at a time keeps
// the vectors and every pair's sums in registers.
template <int H, int K>
[[gnu::always_inline]] inline void half_products(__m512i w, const float* xc, std::int64_t stride, __m512 (&a0)[K],
                                                 __m512 (&a1)[K]) {
  const __m512 v0 = nibbles<4 * H>(w), v1 = nibbles<4 * H + 1>(w), v2 = nibbles<4 * H + 2>(w),
               v3 = nibbles<4 * H + 3>(w);
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    const float* xq = xc + k * stride + 64 * H;
    a0[k] = _mm512_fmadd_ps(v0, _mm512_loadu_ps(xq), a0[k]);
    a1[k] = _mm512_fmadd_ps(v1, _mm512_loadu_ps(xq + 16), a1[k]);
    a0[k] = _mm512_fmadd_ps(v2, _mm512_loadu_ps(xq + 32), a0[k]);
    a1[k] = _mm512_fmadd_ps(v3, _mm512_loadu_ps(xq + 48), a1[k]);
  }
}

// The whole chunk; per lane the order is nibble 0, 1, ... 7 as in the AVX2 set.
template <int K>
[[gnu::always_inline]] inline void chunk_products(__m512i w, const float* xc, std::int64_t stride, __m512 (&a0)[K],
                                                  __m512 (&a1)[K]) {
  half_products<0, K>(w, xc, stride, a0, a1);
  half_products<1, K>(w, xc, stride, a0, a1);
}

// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)), as the AVX2 set adds
// its lanes.
[[gnu::always_inline]] inline float lane_sum(__m256 v) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
}

// The sizes both row kernels walk by: groups per row, words per group and
// per row, and the distance between two inputs' (or pairs') buffers.
struct RowShape {
  std::int64_t groups, group_words, row_words, stride;
  explicit RowShape(const Linear& m)
      : groups(m.cols / m.group_size), group_words(m.group_size / 8), row_words(m.cols / 8), stride(2 * m.cols) {}
};

// Row r for the N inputs of `xp` (paired_inputs).
template <bool BF16, int N>
void row_of_pairs(const Linear& m, const float* xp, const float* sums, float* y, std::int64_t r) {
  constexpr int P = (N + 1) / 2;
  const auto [groups, group_words, row_words, pair_stride] = RowShape(m);
  const std::uint32_t* row = m.codes + r * row_words;
  __m512 d[P];
  float bias_sum[N] = {};
  for (int p = 0; p < P; ++p) d[p] = _mm512_setzero_ps();
  for (std::int64_t g = 0; g < groups; ++g) {
    // A few rows ahead at the rate this one is read: one row's work does not
    // cover the latency of the last-level cache.
    const auto* ahead = reinterpret_cast<const char*>(row + kAheadRows * row_words + g * group_words);
    for (std::int64_t at = 0; at < group_words * 4; at += 64) _mm_prefetch(ahead + at, _MM_HINT_T0);
    __m512 a0[P], a1[P];
    for (int p = 0; p < P; ++p) a0[p] = a1[p] = _mm512_setzero_ps();
    for (std::int64_t c = 0; c < m.group_size; c += 64) {
      const __m512i w = _mm512_broadcast_i64x4(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + g * group_words + c / 8)));
      chunk_products<P>(w, xp + 2 * (g * m.group_size + c), pair_stride, a0, a1);
    }
    const float scale = half_value<BF16>(m.scales[r * groups + g]);
    const float bias = half_value<BF16>(m.biases[r * groups + g]);
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) d[p] = _mm512_fmadd_ps(_mm512_set1_ps(scale), _mm512_add_ps(a0[p], a1[p]), d[p]);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) bias_sum[j] = std::fma(sums[j * groups + g], bias, bias_sum[j]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    const __m256 half = j % 2 == 0 ? _mm512_castps512_ps256(d[j / 2]) : _mm512_extractf32x8_ps(d[j / 2], 1);
    y[j * m.rows + r] = lane_sum(half) + bias_sum[j];
  }
}

// Rows r and r + 1 for the N inputs of `xd` (doubled_inputs): row r in the
// lower half of every register, row r + 1 in the upper, so each register's
// decoding serves two rows and no code is decoded twice.
template <bool BF16, int N>
void row_pair(const Linear& m, const float* xd, const float* sums, float* y, std::int64_t r) {
  const auto [groups, group_words, row_words, input_stride] = RowShape(m);
  const std::uint32_t* row = m.codes + r * row_words;
  __m512 d[N];
  float bias_sum[2][N] = {};
  for (int j = 0; j < N; ++j) d[j] = _mm512_setzero_ps();
  for (std::int64_t g = 0; g < groups; ++g) {
    const auto* ahead = reinterpret_cast<const char*>(row + kAheadRows * row_words + g * group_words);
    for (std::int64_t at = 0; at < group_words * 4; at += 64) {
      _mm_prefetch(ahead + at, _MM_HINT_T0);
      _mm_prefetch(ahead + row_words * 4 + at, _MM_HINT_T0);
    }
    __m512 a0[N], a1[N];
    for (int j = 0; j < N; ++j) a0[j] = a1[j] = _mm512_setzero_ps();
    for (std::int64_t c = 0; c < m.group_size; c += 64) {
      const auto* words = reinterpret_cast<const __m256i*>(row + g * group_words + c / 8);
      const __m512i w = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(words)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                               row + row_words + g * group_words + c / 8)),
                                           1);
      chunk_products<N>(w, xd + 2 * (g * m.group_size + c), input_stride, a0, a1);
    }
    const float s0 = half_value<BF16>(m.scales[r * groups + g]);
    const float s1 = half_value<BF16>(m.scales[(r + 1) * groups + g]);
    const float b0 = half_value<BF16>(m.biases[r * groups + g]);
    const float b1 = half_value<BF16>(m.biases[(r + 1) * groups + g]);
    const __m512 scale = _mm512_insertf32x8(_mm512_set1_ps(s0), _mm256_set1_ps(s1), 1);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
      d[j] = _mm512_fmadd_ps(scale, _mm512_add_ps(a0[j], a1[j]), d[j]);
      bias_sum[0][j] = std::fma(sums[j * groups + g], b0, bias_sum[0][j]);
      bias_sum[1][j] = std::fma(sums[j * groups + g], b1, bias_sum[1][j]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    y[j * m.rows + r] = lane_sum(_mm512_castps512_ps256(d[j])) + bias_sum[0][j];
    y[j * m.rows + r + 1] = lane_sum(_mm512_extractf32x8_ps(d[j], 1)) + bias_sum[1][j];
  }
}

template <bool BF16, int N>
void rows_of(const Linear& m, const float* x, const float* sums, float* y, std::int64_t begin, std::int64_t end) {
  std::int64_t r = begin;
  if (end - begin >= 2) {
    const float* xd = doubled_inputs(x, m.cols, N);
    for (; r + 2 <= end; r += 2) row_pair<BF16, N>(m, xd, sums, y, r);
  }
  if (r < end) row_of_pairs<BF16, N>(m, paired_inputs(x, m.cols, N), sums, y, r);
}

template <bool BF16>
void rows_by_count(const Linear& m, const float* x, std::int64_t n, const float* sums, float* y, std::int64_t begin,
                   std::int64_t end) {
  switch (n) {
    case 2: rows_of<BF16, 2>(m, x, sums, y, begin, end); break;
    case 3: rows_of<BF16, 3>(m, x, sums, y, begin, end); break;
    case 4: rows_of<BF16, 4>(m, x, sums, y, begin, end); break;
    case 5: rows_of<BF16, 5>(m, x, sums, y, begin, end); break;
    case 6: rows_of<BF16, 6>(m, x, sums, y, begin, end); break;
    case 7: rows_of<BF16, 7>(m, x, sums, y, begin, end); break;
    default: rows_of<BF16, 8>(m, x, sums, y, begin, end); break;
  }
}

}  // namespace

void avx512_affine_inputs_rows(const Linear& m, const float* x, std::int64_t n, const float* sums, float* y,
                               std::int64_t begin, std::int64_t end) {
  if (!takes(m, n)) return avx2_product_kernels().affine_inputs_rows(m, x, n, sums, y, begin, end);
  if (m.scale_dtype == DType::BF16) rows_by_count<true>(m, x, n, sums, y, begin, end);
  else rows_by_count<false>(m, x, n, sums, y, begin, end);
}

}  // namespace nerrin

#pragma GCC diagnostic pop
#pragma GCC pop_options
