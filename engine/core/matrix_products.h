#pragma once

#include <cstdint>
#include <span>

#include "engine/core/linear.h"
#include "engine/core/thread_pool.h"

namespace nerrin {

// y[r] = sum_k W[r][k] * x[k], computed on the stored form. x holds `cols`
// floats, y receives `rows`; they must not overlap.
void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool);

// n input vectors one after the other; y[k * rows + r] = W[r] . x_k. For
// n == 1 this is exactly matvec.
void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool);

// One product of a joint dispatch: `linear` applied to n inputs at x, the
// results at y as in matmul.
struct Product {
  const Linear* linear;
  const float* x;
  float* y;
};

// Several products over the same number of inputs (matrices that read the
// same input, say) in one pool dispatch, their rows split over the pool
// together; each result is exactly what matmul gives for it alone. Short
// products are dominated by the dispatch, so this saves one per product.
void matmul_all(std::span<const Product> products, std::int64_t n, ThreadPool& pool);

}  // namespace nerrin
