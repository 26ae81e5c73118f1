#include "engine/cpu/row_norm.h"

#include <cmath>
#include <cstddef>

namespace nerrin {

namespace {

// A row scaled by the norm of its sum of squares, then by the weights.
void scale_row(const float* x, int d, double sum, const float* w, float eps, float offset, float* y) {
  const auto s = static_cast<float>(1.0 / std::sqrt(sum / d + eps));
  if (w) {
    for (int i = 0; i < d; ++i) y[i] = (x[i] * s) * (offset + w[i]);
  } else {
    for (int i = 0; i < d; ++i) y[i] = x[i] * s;
  }
}

}  // namespace

void rms(const float* x, int d, const float* w, float eps, float offset, float* y) {
  double sum = 0;
  for (int i = 0; i < d; ++i) sum += static_cast<double>(x[i]) * x[i];
  scale_row(x, d, sum, w, eps, offset, y);
}

void rms_rows(const float* x, int rows, int d, const float* w, float eps, float offset, float* y) {
  constexpr int kSide = 4;
  const auto at = [d](int r) { return static_cast<std::size_t>(r) * static_cast<std::size_t>(d); };
  int r = 0;
  for (; r + kSide <= rows; r += kSide) {
    // Each row's terms are added in index order, as rms adds them.
    double sum[kSide] = {};
    for (int i = 0; i < d; ++i)
      for (int k = 0; k < kSide; ++k) sum[k] += static_cast<double>(x[at(r + k) + i]) * x[at(r + k) + i];
    for (int k = 0; k < kSide; ++k) scale_row(x + at(r + k), d, sum[k], w, eps, offset, y + at(r + k));
  }
  for (; r < rows; ++r) rms(x + at(r), d, w, eps, offset, y + at(r));
}

}  // namespace nerrin
