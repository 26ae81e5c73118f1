#include "engine/cpu/row_norm.h"

#include <cmath>

namespace nerrin {

void rms(const float* x, int d, const float* w, float eps, float offset, float* y) {
  double sum = 0;
  for (int i = 0; i < d; ++i) sum += static_cast<double>(x[i]) * x[i];
  const auto s = static_cast<float>(1.0 / std::sqrt(sum / d + eps));
  if (w) {
    for (int i = 0; i < d; ++i) y[i] = (x[i] * s) * (offset + w[i]);
  } else {
    for (int i = 0; i < d; ++i) y[i] = x[i] * s;
  }
}

}  // namespace nerrin
