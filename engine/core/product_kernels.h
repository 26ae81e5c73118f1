#pragma once

#include <cstdint>

#include "engine/core/linear.h"

namespace nerrin {

// Row kernels of the matrix products, one set per instruction-set level;
// each writes the outputs of rows [begin, end) only.
struct ProductKernels {
  // Affine codes; `sums` holds the input's group sums.
  void (*affine_rows)(const Linear& m, const float* x, const float* sums, float* y, std::int64_t begin, std::int64_t end);
  void (*mxfp4_rows)(const Linear& m, const float* x, float* y, std::int64_t begin, std::int64_t end);
  void (*dense_rows)(const Linear& m, const float* x, float* y, std::int64_t begin, std::int64_t end);
  // n inputs; rows decoded once and reused for every input.
  void (*decoded_rows)(const Linear& m, const float* x, std::int64_t n, float* y, std::int64_t begin, std::int64_t end);
  // A few inputs of affine codes, each row's codes decoded once for all of
  // them; `sums` holds each input's group sums one after the other. Every
  // result equals that input's affine_rows result bit for bit.
  void (*affine_inputs_rows)(const Linear& m, const float* x, std::int64_t n, const float* sums, float* y,
                             std::int64_t begin, std::int64_t end);
};

const ProductKernels& portable_product_kernels();
#if defined(__x86_64__)
const ProductKernels& avx2_product_kernels();
#endif

// The fastest set this CPU runs; all sets give identical results.
const ProductKernels& product_kernels();

}  // namespace nerrin
