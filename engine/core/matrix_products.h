#pragma once

#include <cstdint>

#include "engine/core/linear.h"
#include "engine/core/thread_pool.h"

namespace nerrin {

// y[r] = sum_k W[r][k] * x[k], computed on the stored form. x holds `cols`
// floats, y receives `rows`; they must not overlap.
void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool);

// n input vectors one after the other; y[k * rows + r] = W[r] . x_k. For
// n == 1 this is exactly matvec.
void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool);

}  // namespace nerrin
