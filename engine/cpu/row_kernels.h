#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace nerrin::cpu_detail {

// Dot product of d floats in eight fixed lanes summed in a fixed order, so
// the result does not depend on how work is split over threads.
float dot(const float* a, const float* b, int d);

// out[i] = x[i] rounded to half precision (to nearest, ties to even), for
// the n numbers of a key/value cache row; vector instructions where the CPU
// has them, with the same rounding.
void to_half(const float* x, _Float16* out, int n);

// out += w * v over d floats, with fused multiply-adds.
void add_scaled(float w, const float* v, float* out, int d);

// out[i * out_stride + j] = dot(q + i * d, rows + j * d, d) for `heads`
// queries and n rows, each exactly as dot() gives it.
void dots_with_rows(const float* q, int heads, const float* rows, int n, int d, float* out, int out_stride);
// The same over rows `row_stride` numbers apart, as one head's rows lie in a
// key/value cache: read in place, no copy. Half-precision rows are widened
// exactly as they are read, so their scores are dot()'s of the widened rows.
void dots_with_rows(const float* q, int heads, const float* rows, std::size_t row_stride, int n, int d, float* out,
                    int out_stride);
void dots_with_rows(const float* q, int heads, const _Float16* rows, std::size_t row_stride, int n, int d, float* out,
                    int out_stride);

// For each of `heads` weight rows (w + i * w_stride), out + i * out_stride
// becomes the sum over j = 0 .. n - 1 of w[j] * (rows + j * row_stride):
// one fused multiply-add per number and row, in row order from zero, exactly
// as add_scaled row after row onto zeros. Each row is read once for several
// heads; half-precision rows are widened exactly as they are read.
void weighted_sums(const float* w, int heads, int w_stride, const float* rows, std::size_t row_stride, int n, int d,
                   float* out, int out_stride);
void weighted_sums(const float* w, int heads, int w_stride, const _Float16* rows, std::size_t row_stride, int n, int d,
                   float* out, int out_stride);

// Scores of many queries against one block of rows, where the CPU has
// AVX-512 and d is a multiple of 16 (column_dots_run(d)): the rows are laid
// out column by column once (columns_of), then dots_with_columns gives
// dot()'s bits for each query and row, keeping dot()'s lane of each number
// but putting the rows side by side in a vector, so its eight lanes are
// summed with vertical additions and every loaded number serves several
// queries.
bool column_dots_run(int d);
// out[i * out_stride + j] = rows[j * row_stride + i] for i < d, j < n, half
// precision widened exactly; columns n up to the next multiple of 16 are 0.
// out_stride >= n rounded up to 16.
void columns_of(const float* rows, std::size_t row_stride, int n, int d, float* out, int out_stride);
void columns_of(const _Float16* rows, std::size_t row_stride, int n, int d, float* out, int out_stride);
// out[h * out_stride + j] = dot(q + h * d, row j, d) for `heads` queries and
// rows j < n whose numbers are columns[i * column_stride + j]; columns up to
// j = n rounded up to 16 are read (their scores are not stored).
void dots_with_columns(const float* q, int heads, const float* columns, int column_stride, int n, int d, float* out,
                       int out_stride);

#if TOLVANE_TESTING
// Keeps weighted_sums on its AVX2 form on a CPU with AVX-512, so that form
// is tested there too.
inline bool avx512_off_for_testing = false;
#endif

// Softly caps n values to (-cap, cap) with cap * tanh(x / cap); a cap of 0
// or less leaves them as they are.
inline void soft_cap(float* x, int n, float cap) {
  if (cap <= 0) return;
  for (int i = 0; i < n; ++i) x[i] = cap * std::tanh(x[i] / cap);
}

// The rotation of the pair (x[i0], x[i1]) by an angle: its cosine and sine,
// taken in double precision and rounded to float. Every head at a position
// turns by the same angles, so they are worked out once per position.
struct PairRotation {
  int i0;
  int i1;
  float c;
  float s;
};

inline PairRotation pair_rotation(int i0, int i1, double angle) {
  return {i0, i1, static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// Rotates the pairs of x, each output with one fused multiply-add (an
// instruction where the CPU has one, not a library call: every head of every
// layer turns its pairs).
void rotate_pairs(float* x, const std::vector<PairRotation>& rotations);

#if defined(__x86_64__)
// Whether this CPU runs the AVX2 + FMA kernels (asked once).
bool has_avx2_fma();
#endif

}  // namespace nerrin::cpu_detail
