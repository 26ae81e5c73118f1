#include "engine/cpu/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/cpu/vector_clones.h"

namespace nerrin::cpu_detail {

namespace {

// The one definition of the dot product's arithmetic; inlined into each
// clone that uses it.
template <typename Element>
[[gnu::always_inline]] inline float dot_of(const float* a, const Element* b, int d) {
  float lanes[8] = {};
  int i = 0;
  for (; i + 8 <= d; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] = std::fma(a[i + l], static_cast<float>(b[i + l]), lanes[l]);
  for (int l = 0; i < d; ++i, ++l) lanes[l] = std::fma(a[i], static_cast<float>(b[i]), lanes[l]);
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

// Eight at a time with the rows known apart: the compiler keeps a loop of
// unknown length with possibly overlapping rows scalar, one multiply-add per
// number. Each number still takes one fma, so results are unchanged.
template <typename Element>
[[gnu::always_inline]] inline void add_scaled_of(float w, const Element* __restrict v, float* __restrict out, int d) {
  int i = 0;
  for (; i + 8 <= d; i += 8)
    for (int l = 0; l < 8; ++l) out[i + l] = std::fma(w, static_cast<float>(v[i + l]), out[i + l]);
  for (; i < d; ++i) out[i] = std::fma(w, static_cast<float>(v[i]), out[i]);
}

}  // namespace

NERRIN_VECTOR_CLONES float dot(const float* a, const float* b, int d) { return dot_of(a, b, d); }

NERRIN_VECTOR_CLONES void add_scaled(float w, const float* v, float* out, int d) { add_scaled_of(w, v, out, d); }

NERRIN_VECTOR_CLONES void rotate_pairs(float* x, const std::vector<PairRotation>& rotations) {
  for (const PairRotation& r : rotations) {
    const float x0 = x[r.i0];
    const float x1 = x[r.i1];
    x[r.i0] = std::fma(x0, r.c, -(x1 * r.s));
    x[r.i1] = std::fma(x1, r.c, x0 * r.s);
  }
}

NERRIN_VECTOR_CLONES void to_half(const float* __restrict x, _Float16* __restrict out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<_Float16>(x[i]);
}

#if defined(__x86_64__)
namespace {

// Keeps a loaded vector in a register: otherwise the compiler folds the load
// into each multiply-add that uses it, and this CPU issues fewer 256-bit
// loads than multiply-adds per cycle.
__attribute__((target("avx2"))) inline __m256 in_register(__m256 v) {
  asm("" : "+x"(v));
  return v;
}

// Eight floats of a row: loaded, or widened exactly from half precision.
__attribute__((target("avx2,fma,f16c"))) inline __m256 eight_of(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 eight_of(const _Float16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Lane l of each accumulator holds what dot_of's lanes[l] holds for its sum.
// Adding the 128-bit halves gives (l0 + l4, l1 + l5, l2 + l6, l3 + l7); a
// 4x4 transpose and two vertical additions then finish dot_of's tree for
// four sums at once. Only in-lane shuffles: lane-crossing ones are slow on
// CPUs that split 256-bit operations in two.
__attribute__((target("avx2,fma"))) inline __m128 four_sums(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m128 x = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 y = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
  const __m128 z = _mm_add_ps(_mm256_castps256_ps128(c), _mm256_extractf128_ps(c, 1));
  const __m128 w = _mm_add_ps(_mm256_castps256_ps128(d), _mm256_extractf128_ps(d, 1));
  const __m128 xy_low = _mm_unpacklo_ps(x, y), xy_high = _mm_unpackhi_ps(x, y);
  const __m128 zw_low = _mm_unpacklo_ps(z, w), zw_high = _mm_unpackhi_ps(z, w);
  const __m128 first = _mm_movelh_ps(xy_low, zw_low), second = _mm_movehl_ps(zw_low, xy_low);
  const __m128 third = _mm_movelh_ps(xy_high, zw_high), fourth = _mm_movehl_ps(zw_high, xy_high);
  return _mm_add_ps(_mm_add_ps(first, second), _mm_add_ps(third, fourth));
}

// Asks for the d numbers of a row ahead of their use.
template <typename Element>
__attribute__((target("avx2"))) inline void prefetch_row(const Element* row, int d) {
  const char* p = reinterpret_cast<const char*>(row);
  for (std::size_t b = 0; b < static_cast<std::size_t>(d) * sizeof(Element); b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
}

// Queries go in groups of up to seven: a group reads (and widens) each row
// once, and widening a half-precision row costs more than a multiply-add.
constexpr int kMaxHeads = 7;

// Calls each(first, std::integral_constant<int, H>{}) for consecutive groups
// of H <= kMaxHeads heads covering [0, heads).
template <typename Each>
inline void in_head_groups(int heads, Each each) {
  for (int i = 0; i < heads;) {
    const int take = std::min(heads - i, kMaxHeads);
    switch (take) {
      case 1: each(i, std::integral_constant<int, 1>{}); break;
      case 2: each(i, std::integral_constant<int, 2>{}); break;
      case 3: each(i, std::integral_constant<int, 3>{}); break;
      case 4: each(i, std::integral_constant<int, 4>{}); break;
      case 5: each(i, std::integral_constant<int, 5>{}); break;
      case 6: each(i, std::integral_constant<int, 6>{}); break;
      default: each(i, std::integral_constant<int, kMaxHeads>{}); break;
    }
    i += take;
  }
}

// H queries against R rows from `rows`: H * R chains of multiply-adds, each
// row's eight numbers loaded (or widened) once for all H queries, and one
// reduction per four scores. Needs d a multiple of 8.
template <int H, int R, typename Element>
__attribute__((target("avx2,fma,f16c"))) inline void dots_tile(const float* q, int d, const Element* rows,
                                                               std::size_t row_stride, float* out, int out_stride) {
  __m256 a[H * R];
#pragma GCC unroll 16
  for (int k = 0; k < H * R; ++k) a[k] = _mm256_setzero_ps();
  for (int at = 0; at < d; at += 8) {
    __m256 row[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) row[r] = in_register(eight_of(rows + static_cast<std::size_t>(r) * row_stride + at));
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
      const __m256 qv = _mm256_loadu_ps(q + static_cast<std::size_t>(h) * d + at);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) a[h * R + r] = _mm256_fmadd_ps(qv, row[r], a[h * R + r]);
    }
  }
  const auto at_head = [&](int h) { return out + static_cast<std::size_t>(h) * out_stride; };
  if constexpr (R % 4 == 0) {
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h)
#pragma GCC unroll 2
      for (int r = 0; r < R; r += 4)
        _mm_storeu_ps(at_head(h) + r, four_sums(a[h * R + r], a[h * R + r + 1], a[h * R + r + 2], a[h * R + r + 3]));
  } else if constexpr (R == 2) {
#pragma GCC unroll 8
    for (int h = 0; h + 1 < H; h += 2) {
      const __m128 s = four_sums(a[h * 2], a[h * 2 + 1], a[h * 2 + 2], a[h * 2 + 3]);
      _mm_storel_pi(reinterpret_cast<__m64*>(at_head(h)), s);
      _mm_storeh_pi(reinterpret_cast<__m64*>(at_head(h + 1)), s);
    }
    if constexpr (H % 2 == 1)
      _mm_storel_pi(reinterpret_cast<__m64*>(at_head(H - 1)),
                    four_sums(a[2 * H - 2], a[2 * H - 1], a[2 * H - 2], a[2 * H - 1]));
  } else {
    static_assert(R == 1);
#pragma GCC unroll 2
    for (int h = 0; h < H; h += 4) {
      float s[4];
      _mm_storeu_ps(s, four_sums(a[h], a[std::min(h + 1, H - 1)], a[std::min(h + 2, H - 1)], a[std::min(h + 3, H - 1)]));
      for (int k = 0; k < 4 && h + k < H; ++k) at_head(h + k)[0] = s[k];
    }
  }
}

// Rows per tile for H queries: the accumulators and the loaded rows fit the
// 16 vector registers (queries are read from memory by the multiply-adds),
// with at least eight independent chains to cover the multiply-add latency.
template <int H>
constexpr int kDotRows = H == 1 ? 8 : H <= 3 ? 4 : 2;
// Rows asked for ahead of the tile that reads them.
constexpr int kDotAhead = 8;

template <int H, typename Element>
__attribute__((target("avx2,fma,f16c"))) void dots_of_heads(const float* q, const Element* rows,
                                                            std::size_t row_stride, int n, int d, float* out,
                                                            int out_stride) {
  constexpr int R = kDotRows<H>;
  int j = 0;
  for (; j + R <= n; j += R) {
    // Rows a few tiles ahead are asked for now: each tile works long
    // enough between its loads that the hardware alone keeps too few
    // cache lines in flight.
    if (j + R + kDotAhead <= n)
      for (int r = 0; r < R; ++r) prefetch_row(rows + static_cast<std::size_t>(j + kDotAhead + r) * row_stride, d);
    dots_tile<H, R>(q, d, rows + static_cast<std::size_t>(j) * row_stride, row_stride, out + j, out_stride);
  }
  for (; j < n; ++j) dots_tile<H, 1>(q, d, rows + static_cast<std::size_t>(j) * row_stride, row_stride, out + j, out_stride);
}

template <typename Element>
__attribute__((target("avx2,fma,f16c"))) void dots_with_rows_avx2(const float* q, int heads, const Element* rows,
                                                                  std::size_t row_stride, int n, int d, float* out,
                                                                  int out_stride) {
  in_head_groups(heads, [&](int i, auto group) {
    dots_of_heads<decltype(group)::value>(q + static_cast<std::size_t>(i) * d, rows, row_stride, n, d,
                                          out + static_cast<std::size_t>(i) * out_stride, out_stride);
  });
}

// H weight rows over V vectors (8V numbers) of n rows: each row's slice
// loaded (or widened) once for all H heads, H * V accumulators kept in
// registers from zero (`first`) or from what `out` holds, one fused
// multiply-add per number and row.
template <int H, int V, typename Element>
__attribute__((target("avx2,fma,f16c"))) inline void sums_slice(const float* w, int w_stride, const Element* rows,
                                                                std::size_t row_stride, int n, bool first, float* out,
                                                                int out_stride) {
  __m256 acc[H * V];
#pragma GCC unroll 16
  for (int k = 0; k < H * V; ++k)
    acc[k] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(out + static_cast<std::size_t>(k / V) * out_stride + 8 * (k % V));
  for (int j = 0; j < n; ++j) {
    const Element* r = rows + static_cast<std::size_t>(j) * row_stride;
    __m256 v[V];
#pragma GCC unroll 8
    for (int x = 0; x < V; ++x) v[x] = in_register(eight_of(r + 8 * x));
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
      const __m256 wh = _mm256_broadcast_ss(w + static_cast<std::size_t>(h) * w_stride + j);
#pragma GCC unroll 8
      for (int x = 0; x < V; ++x) acc[h * V + x] = _mm256_fmadd_ps(wh, v[x], acc[h * V + x]);
    }
  }
#pragma GCC unroll 8
  for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
    for (int x = 0; x < V; ++x) _mm256_storeu_ps(out + static_cast<std::size_t>(h) * out_stride + 8 * x, acc[h * V + x]);
}

// Vectors per slice for H heads: at most 14 accumulators beside the row's
// vectors and a weight. Seven heads over two vectors need one register more
// than there are, yet beat one vector, which broadcasts each weight for a
// single multiply-add.
template <int H>
constexpr int kSumVectors = H == 1 ? 8 : H == 2 ? 4 : H <= 4 ? 3 : 2;
// Rows per pass over the slices: a narrow slice would otherwise sweep every
// row once per slice, touching one cache line of each, where a stretch of
// rows read whole streams from memory. The sums carry over in `out`, so the
// order of the multiply-adds is unchanged.
constexpr int kSumRows = 32;

template <int H, typename Element>
__attribute__((target("avx2,fma,f16c"))) void sums_of_heads(const float* w, int w_stride, const Element* rows,
                                                            std::size_t row_stride, int n, int d, float* out,
                                                            int out_stride) {
  constexpr int V = kSumVectors<H>;
  for (int j = 0; j < n || j == 0; j += kSumRows) {  // once with no rows, to write the zeros
    const int m = std::min(kSumRows, n - j);
    const Element* r = rows + static_cast<std::size_t>(j) * row_stride;
    // The next stretch's rows are asked for while this one is summed.
    for (int k = kSumRows; k < std::min(2 * kSumRows, n - j); ++k) prefetch_row(r + static_cast<std::size_t>(k) * row_stride, d);
    int at = 0;
    for (; at + 8 * V <= d; at += 8 * V) sums_slice<H, V>(w + j, w_stride, r + at, row_stride, m, j == 0, out + at, out_stride);
    for (; at < d; at += 8) sums_slice<H, 1>(w + j, w_stride, r + at, row_stride, m, j == 0, out + at, out_stride);
  }
}

template <typename Element>
__attribute__((target("avx2,fma,f16c"))) void weighted_sums_avx2(const float* w, int heads, int w_stride,
                                                                 const Element* rows, std::size_t row_stride, int n,
                                                                 int d, float* out, int out_stride) {
  in_head_groups(heads, [&](int i, auto group) {
    sums_of_heads<decltype(group)::value>(w + static_cast<std::size_t>(i) * w_stride, w_stride, rows, row_stride, n,
                                          d, out + static_cast<std::size_t>(i) * out_stride, out_stride);
  });
}

// The same sums sixteen numbers to a vector, where the CPU has AVX-512: its
// 32 registers hold seven heads' sums of a whole 64-number row, so each row
// is read and widened once instead of once per slice, and each weight is
// broadcast once per row. Every number takes the same multiply-adds in the
// same order as above, so the results are the same bits.
__attribute__((target("avx512f"))) inline __m512 sixteen_of(const float* p) { return _mm512_loadu_ps(p); }
__attribute__((target("avx512f"))) inline __m512 sixteen_of(const _Float16* p) {
  // The zero-masked form: the plain one starts from an undefined register,
  // which the compiler warns of.
  return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xffff), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

template <int H, int V, typename Element>
__attribute__((target("avx512f"))) inline void sums_slice_avx512(const float* w, int w_stride, const Element* rows,
                                                                 std::size_t row_stride, int n, bool first, float* out,
                                                                 int out_stride) {
  __m512 acc[H * V];
#pragma GCC unroll 32
  for (int k = 0; k < H * V; ++k)
    acc[k] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(out + static_cast<std::size_t>(k / V) * out_stride + 16 * (k % V));
  for (int j = 0; j < n; ++j) {
    const Element* r = rows + static_cast<std::size_t>(j) * row_stride;
    __m512 v[V];
#pragma GCC unroll 8
    for (int x = 0; x < V; ++x) v[x] = sixteen_of(r + 16 * x);
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
      const __m512 wh = _mm512_set1_ps(w[static_cast<std::size_t>(h) * w_stride + j]);
#pragma GCC unroll 8
      for (int x = 0; x < V; ++x) acc[h * V + x] = _mm512_fmadd_ps(wh, v[x], acc[h * V + x]);
    }
  }
#pragma GCC unroll 8
  for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
    for (int x = 0; x < V; ++x) _mm512_storeu_ps(out + static_cast<std::size_t>(h) * out_stride + 16 * x, acc[h * V + x]);
}

// Vectors per slice for H heads: at most 28 accumulators beside the row's
// vectors and a weight.
template <int H>
constexpr int kSumVectors512 = H <= 3 ? 8 : H == 4 ? 6 : H <= 6 ? 4 : 4;

template <int H, typename Element>
__attribute__((target("avx512f"))) void sums_of_heads_avx512(const float* w, int w_stride, const Element* rows,
                                                              std::size_t row_stride, int n, int d, float* out,
                                                              int out_stride) {
  constexpr int V = kSumVectors512<H>;
  for (int j = 0; j < n || j == 0; j += kSumRows) {  // once with no rows, to write the zeros
    const int m = std::min(kSumRows, n - j);
    const Element* r = rows + static_cast<std::size_t>(j) * row_stride;
    for (int k = kSumRows; k < std::min(2 * kSumRows, n - j); ++k) prefetch_row(r + static_cast<std::size_t>(k) * row_stride, d);
    int at = 0;
    for (; at + 16 * V <= d; at += 16 * V)
      sums_slice_avx512<H, V>(w + j, w_stride, r + at, row_stride, m, j == 0, out + at, out_stride);
    for (; at < d; at += 16) sums_slice_avx512<H, 1>(w + j, w_stride, r + at, row_stride, m, j == 0, out + at, out_stride);
  }
}

template <typename Element>
__attribute__((target("avx512f"))) void weighted_sums_avx512(const float* w, int heads, int w_stride,
                                                              const Element* rows, std::size_t row_stride, int n, int d,
                                                              float* out, int out_stride) {
  in_head_groups(heads, [&](int i, auto group) {
    sums_of_heads_avx512<decltype(group)::value>(w + static_cast<std::size_t>(i) * w_stride, w_stride, rows,
                                                 row_stride, n, d, out + static_cast<std::size_t>(i) * out_stride,
                                                 out_stride);
  });
}

// Sixteen rows of sixteen numbers into sixteen columns: pairs of rows
// interleaved, then 4x4 blocks within each 128-bit lane, then the lanes.
// The zero-masked forms, as in sixteen_of: the plain ones start from an
// undefined register.
constexpr __mmask16 kAll = 0xffff;
__attribute__((target("avx512f"))) inline void transpose16(__m512 (&r)[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_maskz_unpacklo_ps(kAll, r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_maskz_unpackhi_ps(kAll, r[2 * k], r[2 * k + 1]);
  }
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    r[4 * k] = _mm512_maskz_shuffle_ps(kAll, t[4 * k], t[4 * k + 2], 0x44);
    r[4 * k + 1] = _mm512_maskz_shuffle_ps(kAll, t[4 * k], t[4 * k + 2], 0xEE);
    r[4 * k + 2] = _mm512_maskz_shuffle_ps(kAll, t[4 * k + 1], t[4 * k + 3], 0x44);
    r[4 * k + 3] = _mm512_maskz_shuffle_ps(kAll, t[4 * k + 1], t[4 * k + 3], 0xEE);
  }
  // r[4k + m] now holds, in 128-bit lane L, element 4L + m of rows 4k..4k+3.
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    const __m512 b0 = _mm512_maskz_shuffle_f32x4(kAll, r[m], r[4 + m], 0x44),
                 b1 = _mm512_maskz_shuffle_f32x4(kAll, r[m], r[4 + m], 0xEE);
    const __m512 b2 = _mm512_maskz_shuffle_f32x4(kAll, r[8 + m], r[12 + m], 0x44),
                 b3 = _mm512_maskz_shuffle_f32x4(kAll, r[8 + m], r[12 + m], 0xEE);
    t[m] = _mm512_maskz_shuffle_f32x4(kAll, b0, b2, 0x88);
    t[4 + m] = _mm512_maskz_shuffle_f32x4(kAll, b0, b2, 0xDD);
    t[8 + m] = _mm512_maskz_shuffle_f32x4(kAll, b1, b3, 0x88);
    t[12 + m] = _mm512_maskz_shuffle_f32x4(kAll, b1, b3, 0xDD);
  }
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) r[k] = t[k];
}

template <typename Element>
__attribute__((target("avx512f"))) void columns_of_avx512(const Element* rows, std::size_t row_stride, int n, int d,
                                                          float* out, int out_stride) {
  for (int j = 0; j < n; j += 16)
    for (int i = 0; i < d; i += 16) {
      __m512 r[16];
#pragma GCC unroll 16
      for (int k = 0; k < 16; ++k)
        r[k] = j + k < n ? sixteen_of(rows + static_cast<std::size_t>(j + k) * row_stride + i) : _mm512_setzero_ps();
      transpose16(r);
#pragma GCC unroll 16
      for (int k = 0; k < 16; ++k) _mm512_storeu_ps(out + static_cast<std::size_t>(i + k) * out_stride + j, r[k]);
    }
}

// H queries against V vectors of 16 rows: lane l of accumulator (h, x, l)
// holds, for each of its rows, what dot_of's lanes[l] holds, fed in the
// same order; one load of a column slice serves all H queries.
template <int H, int V>
__attribute__((target("avx512f"))) inline void column_dots_tile(const float* q, int d, const float* columns,
                                                                int column_stride, int n, float* out, int out_stride) {
  __m512 acc[H][V][8];
#pragma GCC unroll 8
  for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
    for (int x = 0; x < V; ++x)
#pragma GCC unroll 8
      for (int l = 0; l < 8; ++l) acc[h][x][l] = _mm512_setzero_ps();
  for (int c = 0; c < d; c += 8)
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) {
      const float* column = columns + static_cast<std::size_t>(c + l) * column_stride;
      __m512 k[V];
#pragma GCC unroll 8
      for (int x = 0; x < V; ++x) {
        // In a register, for the reason in_register gives.
        k[x] = _mm512_loadu_ps(column + 16 * x);
        asm("" : "+v"(k[x]));
      }
#pragma GCC unroll 8
      for (int h = 0; h < H; ++h) {
        const __m512 qv = _mm512_set1_ps(q[static_cast<std::size_t>(h) * d + c + l]);
#pragma GCC unroll 8
        for (int x = 0; x < V; ++x) acc[h][x][l] = _mm512_fmadd_ps(qv, k[x], acc[h][x][l]);
      }
    }
#pragma GCC unroll 8
  for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
    for (int x = 0; x < V; ++x) {
      const int left = n - 16 * x;
      if (left <= 0) break;
      const __m512(&a)[8] = acc[h][x];
      const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a[0], a[4]), _mm512_add_ps(a[1], a[5])),
                                     _mm512_add_ps(_mm512_add_ps(a[2], a[6]), _mm512_add_ps(a[3], a[7])));
      const auto mask = static_cast<__mmask16>(left >= 16 ? 0xffff : (1u << left) - 1);
      _mm512_mask_storeu_ps(out + static_cast<std::size_t>(h) * out_stride + 16 * x, mask, s);
    }
}

__attribute__((target("avx512f"))) void dots_with_columns_avx512(const float* q, int heads, const float* columns,
                                                                 int column_stride, int n, int d, float* out,
                                                                 int out_stride) {
  // Three queries over one vector of rows (24 accumulators), or one over
  // two where a single query is left.
  for (int h = 0; h < heads;) {
    const int take = std::min(heads - h, 3);
    const float* qh = q + static_cast<std::size_t>(h) * d;
    float* oh = out + static_cast<std::size_t>(h) * out_stride;
    if (take == 1) {
      int j = 0;
      for (; j + 16 < n; j += 32) column_dots_tile<1, 2>(qh, d, columns + j, column_stride, n - j, oh + j, out_stride);
      if (j < n) column_dots_tile<1, 1>(qh, d, columns + j, column_stride, n - j, oh + j, out_stride);
    } else {
      for (int j = 0; j < n; j += 16) {
        if (take == 3) column_dots_tile<3, 1>(qh, d, columns + j, column_stride, n - j, oh + j, out_stride);
        else column_dots_tile<2, 1>(qh, d, columns + j, column_stride, n - j, oh + j, out_stride);
      }
    }
    h += take;
  }
}

bool has_avx512() {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
#if TOLVANE_TESTING
  if (avx512_off_for_testing) return false;
#endif
  return avx512;
}

}  // namespace
#endif

namespace {

template <typename Element>
void dots_with_rows_portable(const float* q, int heads, const Element* rows, std::size_t row_stride, int n, int d,
                             float* out, int out_stride) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < heads; ++i)
      out[static_cast<std::size_t>(i) * out_stride + j] =
          dot_of(q + static_cast<std::size_t>(i) * d, rows + static_cast<std::size_t>(j) * row_stride, d);
}

template <typename Element>
void weighted_sums_portable(const float* w, int heads, int w_stride, const Element* rows, std::size_t row_stride,
                            int n, int d, float* out, int out_stride) {
  for (int i = 0; i < heads; ++i) {
    float* o = out + static_cast<std::size_t>(i) * out_stride;
    std::fill_n(o, d, 0.0f);
    for (int j = 0; j < n; ++j)
      add_scaled_of(w[static_cast<std::size_t>(i) * w_stride + j], rows + static_cast<std::size_t>(j) * row_stride, o, d);
  }
}

template <typename Element>
void dots_with_rows_any(const float* q, int heads, const Element* rows, std::size_t row_stride, int n, int d,
                        float* out, int out_stride) {
#if defined(__x86_64__)
  if (has_avx2_fma() && d % 8 == 0) {
    dots_with_rows_avx2(q, heads, rows, row_stride, n, d, out, out_stride);
    return;
  }
#endif
  dots_with_rows_portable(q, heads, rows, row_stride, n, d, out, out_stride);
}

template <typename Element>
void weighted_sums_any(const float* w, int heads, int w_stride, const Element* rows, std::size_t row_stride, int n,
                       int d, float* out, int out_stride) {
#if defined(__x86_64__)
  if (d % 16 == 0 && has_avx512()) {
    weighted_sums_avx512(w, heads, w_stride, rows, row_stride, n, d, out, out_stride);
    return;
  }
  if (has_avx2_fma() && d % 8 == 0) {
    weighted_sums_avx2(w, heads, w_stride, rows, row_stride, n, d, out, out_stride);
    return;
  }
#endif
  weighted_sums_portable(w, heads, w_stride, rows, row_stride, n, d, out, out_stride);
}

}  // namespace

#if defined(__x86_64__)
bool has_avx2_fma() {
  // Half-precision rows are widened with F16C, which every AVX2 CPU has.
  static const bool avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  return avx2;
}
#endif

bool column_dots_run(int d) {
#if defined(__x86_64__)
  return d % 16 == 0 && has_avx512();
#else
  (void)d;
  return false;
#endif
}

void columns_of(const float* rows, std::size_t row_stride, int n, int d, float* out, int out_stride) {
#if defined(__x86_64__)
  columns_of_avx512(rows, row_stride, n, d, out, out_stride);
#endif
}

void columns_of(const _Float16* rows, std::size_t row_stride, int n, int d, float* out, int out_stride) {
#if defined(__x86_64__)
  columns_of_avx512(rows, row_stride, n, d, out, out_stride);
#endif
}

void dots_with_columns(const float* q, int heads, const float* columns, int column_stride, int n, int d, float* out,
                       int out_stride) {
#if defined(__x86_64__)
  dots_with_columns_avx512(q, heads, columns, column_stride, n, d, out, out_stride);
#endif
}

void dots_with_rows(const float* q, int heads, const float* rows, std::size_t row_stride, int n, int d, float* out,
                    int out_stride) {
  dots_with_rows_any(q, heads, rows, row_stride, n, d, out, out_stride);
}

void dots_with_rows(const float* q, int heads, const _Float16* rows, std::size_t row_stride, int n, int d, float* out,
                    int out_stride) {
  dots_with_rows_any(q, heads, rows, row_stride, n, d, out, out_stride);
}

void dots_with_rows(const float* q, int heads, const float* rows, int n, int d, float* out, int out_stride) {
  dots_with_rows(q, heads, rows, static_cast<std::size_t>(d), n, d, out, out_stride);
}

void weighted_sums(const float* w, int heads, int w_stride, const float* rows, std::size_t row_stride, int n, int d,
                   float* out, int out_stride) {
  weighted_sums_any(w, heads, w_stride, rows, row_stride, n, d, out, out_stride);
}

void weighted_sums(const float* w, int heads, int w_stride, const _Float16* rows, std::size_t row_stride, int n, int d,
                   float* out, int out_stride) {
  weighted_sums_any(w, heads, w_stride, rows, row_stride, n, d, out, out_stride);
}

}  // namespace nerrin::cpu_detail
