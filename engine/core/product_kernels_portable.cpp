// Builds the shared kernels for the compiler's default target, without AVX2 or VNNI switches.
#define NERRIN_KERNEL_SET portable_kernels
#include "engine/core/product_kernels.inc"

namespace nerrin {
const ProductKernels& portable_product_kernels() { return portable_kernels::kernels(); }
}  // namespace nerrin
