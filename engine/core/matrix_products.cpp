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

// Everything a slice needs, reached through one pointer so the range
// function stays small enough to need no allocation.
struct ProductJob {
  const ProductKernels& kernels;
  const Linear& linear;
  const float* x;
  const float* sums;
  std::int64_t n;
  float* y;
};

}  // namespace

void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool) {
  if (linear.rows <= 0) return;
  const auto rows = static_cast<std::size_t>(linear.rows);
  std::vector<float> sums;
  if (linear.bits != 0 && !linear.mxfp4) sums = group_sums(linear, x);
  const ProductJob job{product_kernels(), linear, x, sums.data(), 1, y};
  pool.parallel_for(rows, [&job](std::size_t b, std::size_t e) {
    const auto begin = static_cast<std::int64_t>(b), end = static_cast<std::int64_t>(e);
    if (job.linear.bits == 0) job.kernels.dense_rows(job.linear, job.x, job.y, begin, end);
    else if (job.linear.mxfp4) job.kernels.mxfp4_rows(job.linear, job.x, job.y, begin, end);
    else job.kernels.affine_rows(job.linear, job.x, job.sums, job.y, begin, end);
  }, kMatvecGrain);
}

void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
  if (n == 1) {
    matvec(linear, x, y, pool);
    return;
  }
  if (linear.rows <= 0 || n <= 0) return;
  const ProductJob job{product_kernels(), linear, x, nullptr, n, y};
  pool.parallel_for(static_cast<std::size_t>(linear.rows), [&job](std::size_t b, std::size_t e) {
    job.kernels.decoded_rows(job.linear, job.x, job.n, job.y, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
  }, kMatmulGrain);
}

}  // namespace nerrin
