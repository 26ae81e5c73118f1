/*
 * Picks, at run time, which set of row kernels the matrix products call. CPU feature tests feed
 * product_kernels(), which settles on one set at its first call and keeps it; quantize_groups
 * forwards to that set, and the other choosers build on the same tests.
 */
#include "engine/core/product_kernels.h"

#include <cstdint>

namespace nerrin {

bool quantize_groups(const float* x, std::int64_t cols, std::int64_t group, bool nibble_pairs, std::int8_t* q,
                     float* scales) {
  return product_kernels().quantize_groups(x, cols, group, nibble_pairs, q, scales);
}

#if defined(__x86_64__)
bool avx2_kernels_run() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

bool vnni_kernels_run() {
  // avx2_kernels_run() stays first: it runs __builtin_cpu_init() before the feature queries that
  // follow.
  return avx2_kernels_run() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vnni");
}

bool four_inputs_two_sums() {
#if TOLVANE_TESTING
  // Read on every call, ahead of the cached CPU answer, so a test can switch it back and forth.
  if (four_inputs_two_sums_for_testing != 0) return four_inputs_two_sums_for_testing > 0;
#endif
  static const bool intel = [] {
    __builtin_cpu_init();
    return __builtin_cpu_is("intel") != 0;
  }();
  return intel;
}
#endif

const ProductKernels& product_kernels() {
  static const ProductKernels& chosen = []() -> const ProductKernels& {
#if defined(__x86_64__)
    if (vnni_kernels_run()) return amx_product_kernels();
    if (avx2_kernels_run()) return avx2_product_kernels();
#endif
    return portable_product_kernels();
  }();
  return chosen;
}

bool reads_interleaved_codes(const Linear& m) {
#if defined(__x86_64__)
  // Comparing addresses tests which set was chosen, so a CPU with VNNI gets false even though it
  // also runs AVX2.
  return &product_kernels() == &avx2_product_kernels() && int8_input_fits(m) && m.bits == 4 &&
         m.group_size % 64 == 0 && m.rows >= 8;
#else
  (void)m;
  return false;
#endif
}

AffineInputsRows batch_affine_inputs_rows() {
  static const AffineInputsRows chosen = [] {
#if defined(__x86_64__)
    // Tested apart from the chosen set: a CPU with AVX-512 F, DQ and VL but no VNNI has the AVX2
    // set, yet gets the 512-bit kernel here.
    if (avx2_kernels_run() && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
      return &avx512_affine_inputs_rows;
#endif
    return product_kernels().affine_inputs_rows;
  }();
  return chosen;
}

}  // namespace nerrin
