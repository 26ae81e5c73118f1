// The kernels once more for CPUs with AVX-512 (F, BW, DQ, VL) and its 8-bit
// dot-product instruction (VNNI), chosen at run time only on CPUs that have
// them: the products on 8-bit inputs sum four code-input products per 32-bit
// lane in one instruction. Every other kernel is the AVX2 set's code, and all
// integer sums are exact, so the results are those of every set, bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "engine/core/half.h"
#include "engine/core/linear.h"
#include "engine/core/product_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx2,fma,f16c")
// GCC 12 reports the undefined operands inside its own AVX-512 intrinsics
// (the upper half of a widened register, say) as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define NERRIN_KERNEL_SET vnni_kernels
#define NERRIN_KERNEL_AVX2 1
#define NERRIN_KERNEL_VNNI 1
#include "engine/core/product_kernels.inc"
#pragma GCC diagnostic pop
#pragma GCC pop_options

namespace nerrin {
const ProductKernels& vnni_product_kernels() { return vnni_kernels::kernels(); }
// The tile state must be granted before any thread touches it.
const ProductKernels& amx_product_kernels() {
  return amx_kernels_run() ? vnni_kernels::amx_kernels() : vnni_kernels::kernels();
}
}  // namespace nerrin
