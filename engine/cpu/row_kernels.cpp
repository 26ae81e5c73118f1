#include "engine/cpu/row_kernels.h"

#include <cmath>

#include "engine/cpu/vector_clones.h"

namespace nerrin::cpu_detail {

NERRIN_VECTOR_CLONES float dot(const float* a, const float* b, int d) {
  float lanes[8] = {};
  int i = 0;
  for (; i + 8 <= d; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] = std::fma(a[i + l], b[i + l], lanes[l]);
  for (int l = 0; i < d; ++i, ++l) lanes[l] = std::fma(a[i], b[i], lanes[l]);
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

NERRIN_VECTOR_CLONES void add_scaled(float w, const float* v, float* out, int d) {
  for (int i = 0; i < d; ++i) out[i] = std::fma(w, v[i], out[i]);
}

}  // namespace nerrin::cpu_detail
