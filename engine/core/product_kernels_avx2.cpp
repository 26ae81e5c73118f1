// The kernels once more with AVX2, FMA and F16C, chosen at run time only on CPUs
// that have them. Every header is included before the target switch, so
// inline functions and templates shared with other files stay portable; only
// this file's own kernels use the wider instructions.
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
#pragma GCC target("avx2,fma,f16c")
#define NERRIN_KERNEL_SET avx2_kernels
#define NERRIN_KERNEL_AVX2 1
#include "engine/core/product_kernels.inc"
#pragma GCC pop_options

namespace nerrin {
const ProductKernels& avx2_product_kernels() { return avx2_kernels::kernels(); }
}  // namespace nerrin
