#include "engine/core/product_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nerrin {

bool quantize_groups(const float* x, std::int64_t cols, std::int64_t group, bool nibble_pairs, std::int8_t* q,
                     float* scales) {
  for (std::int64_t g = 0; g * group < cols; ++g) {
    const float* in = x + g * group;
    float top = 0;
    for (std::int64_t k = 0; k < group; ++k) {
      // Checked value by value: a maximum can step over a NaN.
      if (!std::isfinite(in[k])) return false;
      top = std::max(top, std::fabs(in[k]));
    }
    const float scale = top / 127.0f;
    scales[g] = scale;
    std::int8_t* out = q + g * group;
    for (std::int64_t k = 0; k < group; ++k) {
      // Each value rounds on its own; the clamp only guards the last ulp.
      const long v = scale > 0 ? std::lrint(in[k] / scale) : 0;
      const std::int64_t at = nibble_pairs ? k / 32 * 32 + (k % 2) * 16 + k % 32 / 2 : k;
      out[at] = static_cast<std::int8_t>(std::clamp<long>(v, -127, 127));
    }
  }
  return true;
}

const ProductKernels& product_kernels() {
  static const ProductKernels& chosen = [] () -> const ProductKernels& {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
      return avx2_product_kernels();
#endif
    return portable_product_kernels();
  }();
  return chosen;
}

}  // namespace nerrin
