#include "engine/core/matrix_products.h"

#include <vector>

#include "engine/core/product_kernels.h"

namespace nerrin {
namespace {

constexpr std::size_t kMatvecGrain = 64;
constexpr std::size_t kMatmulGrain = 16;

// Sums of each group of inputs, added in index order; they carry the bias term.
std::vector<float> group_sums(const Linear& linear, const float* x) {
  const std::int64_t groups = linear.group_size > 0 ? linear.cols / linear.group_size : 0;
  std::vector<float> sums(static_cast<std::size_t>(groups));
  for (std::int64_t g = 0; g < groups; ++g) {
    float s = 0;
    for (std::int64_t k = 0; k < linear.group_size; ++k) s = s + x[g * linear.group_size + k];
    sums[static_cast<std::size_t>(g)] = s;
  }
  return sums;
}

}  // namespace

void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool) {
  if (linear.rows <= 0) return;
  const ProductKernels& kernels = product_kernels();
  const auto rows = static_cast<std::size_t>(linear.rows);
  if (linear.bits == 0) {
    pool.parallel_for(rows, [&](std::size_t b, std::size_t e) {
      kernels.dense_rows(linear, x, y, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    }, kMatvecGrain);
    return;
  }
  if (linear.mxfp4) {
    pool.parallel_for(rows, [&](std::size_t b, std::size_t e) {
      kernels.mxfp4_rows(linear, x, y, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    }, kMatvecGrain);
    return;
  }
  const std::vector<float> sums = group_sums(linear, x);
  const float* s = sums.data();
  pool.parallel_for(rows, [&](std::size_t b, std::size_t e) {
    kernels.affine_rows(linear, x, s, y, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
  }, kMatvecGrain);
}

void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
  if (n == 1) {
    matvec(linear, x, y, pool);
    return;
  }
  if (linear.rows <= 0 || n <= 0) return;
  const ProductKernels& kernels = product_kernels();
  pool.parallel_for(static_cast<std::size_t>(linear.rows), [&](std::size_t b, std::size_t e) {
    kernels.decoded_rows(linear, x, n, y, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
  }, kMatmulGrain);
}

}  // namespace nerrin
