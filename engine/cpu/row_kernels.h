#pragma once

#include <cmath>

namespace nerrin::cpu_detail {

// Dot product of d floats in eight fixed lanes summed in a fixed order, so
// the result does not depend on how work is split over threads.
float dot(const float* a, const float* b, int d);

// out += w * v over d floats, with fused multiply-adds.
void add_scaled(float w, const float* v, float* out, int d);

// Softly caps n values to (-cap, cap) with cap * tanh(x / cap); a cap of 0
// or less leaves them as they are.
inline void soft_cap(float* x, int n, float cap) {
  if (cap <= 0) return;
  for (int i = 0; i < n; ++i) x[i] = cap * std::tanh(x[i] / cap);
}

// Rotates the pair (x[i0], x[i1]) by `angle` (in double precision; cosine and
// sine rounded to float, each output with one fused multiply-add).
inline void rotate_pair(float* x, int i0, int i1, double angle) {
  const auto c = static_cast<float>(std::cos(angle));
  const auto s = static_cast<float>(std::sin(angle));
  const float x0 = x[i0];
  const float x1 = x[i1];
  x[i0] = std::fma(x0, c, -(x1 * s));
  x[i1] = std::fma(x1, c, x0 * s);
}

}  // namespace nerrin::cpu_detail
