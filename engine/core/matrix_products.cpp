#include "engine/core/matrix_products.h"

#include <algorithm>
#include <vector>

#include "engine/core/product_kernels.h"

namespace nerrin {
namespace {

constexpr std::size_t kMatvecGrain = 64;
constexpr std::size_t kMatmulGrain = 16;
// Chunks per thread: enough that threads slowed by other processes hand
// their share to the rest, few enough that taking one costs nothing.
constexpr std::size_t kChunksPerThread = 8;

// Rows per chunk: a multiple of the grain (which keeps the kernels' row
// blocks whole), at least one grain.
std::size_t chunk_rows(std::size_t rows, std::size_t grain, unsigned threads) {
  const std::size_t per = (rows + threads * kChunksPerThread - 1) / (threads * kChunksPerThread);
  return std::max(grain, (per + grain - 1) / grain * grain);
}
// Products that share one dispatch; longer lists go out in several.
constexpr std::size_t kMaxJoint = 8;
// Up to this many inputs (a batched decode step) affine rows take the kernel
// that decodes each row once for every input; more go through decoded panels.
constexpr std::int64_t kFewInputs = 8;

bool needs_group_sums(const Linear& linear) { return linear.rows > 0 && linear.bits != 0 && !linear.mxfp4; }

std::int64_t group_count(const Linear& linear) {
  return linear.group_size > 0 ? linear.cols / linear.group_size : 0;
}

// Sums of each group of inputs, added in index order; they carry the bias term.
void group_sums(const Linear& linear, const float* x, float* sums) {
  for (std::int64_t g = 0, groups = group_count(linear); g < groups; ++g) {
    float s = 0;
    for (std::int64_t k = 0; k < linear.group_size; ++k) s = s + x[g * linear.group_size + k];
    sums[g] = s;
  }
}

// Everything a slice needs, reached through one pointer so the range
// function stays small enough to need no allocation. Product i owns the
// joint rows [first[i], first[i + 1]).
struct JointJob {
  const ProductKernels& kernels;
  const Product* products;
  std::size_t count;
  std::int64_t n;
  const float* sums[kMaxJoint];
  std::size_t first[kMaxJoint + 1];
};

// Inputs whose group sums are taken: every input of a one-input or few-input
// affine product.
bool takes_group_sums(const Linear& linear, std::int64_t n) {
  return needs_group_sums(linear) && (n == 1 || (n <= kFewInputs && linear.group_size > 0));
}

void run_rows(const JointJob& job, const Product& p, const float* sums, std::int64_t begin, std::int64_t end) {
  const Linear& m = *p.linear;
  if (job.n != 1 && takes_group_sums(m, job.n)) job.kernels.affine_inputs_rows(m, p.x, job.n, sums, p.y, begin, end);
  else if (job.n != 1) job.kernels.decoded_rows(m, p.x, job.n, p.y, begin, end);
  else if (m.bits == 0) job.kernels.dense_rows(m, p.x, p.y, begin, end);
  else if (m.mxfp4) job.kernels.mxfp4_rows(m, p.x, p.y, begin, end);
  else job.kernels.affine_rows(m, p.x, sums, p.y, begin, end);
}

void run_joint(std::span<const Product> products, std::int64_t n, ThreadPool& pool) {
  JointJob job{product_kernels(), products.data(), products.size(), n, {}, {}};
  std::size_t sum_count = 0;
  for (const Product& p : products)
    if (takes_group_sums(*p.linear, n)) sum_count += static_cast<std::size_t>(group_count(*p.linear) * n);
  std::vector<float> sums(sum_count);
  std::size_t rows = 0, sum_at = 0;
  for (std::size_t i = 0; i < products.size(); ++i) {
    const Linear& m = *products[i].linear;
    job.first[i] = rows;
    rows += static_cast<std::size_t>(std::max<std::int64_t>(m.rows, 0));
    if (takes_group_sums(m, n)) {
      job.sums[i] = sums.data() + sum_at;
      for (std::int64_t j = 0; j < n; ++j) {
        group_sums(m, products[i].x + j * m.cols, sums.data() + sum_at);
        sum_at += static_cast<std::size_t>(group_count(m));
      }
    }
  }
  job.first[products.size()] = rows;
  if (rows == 0) return;
  const std::size_t grain = n <= kFewInputs ? kMatvecGrain : kMatmulGrain;
  pool.parallel_chunks(rows, [&job](std::size_t b, std::size_t e) {
    for (std::size_t i = 0; i < job.count; ++i) {
      const std::size_t lo = std::max(b, job.first[i]), hi = std::min(e, job.first[i + 1]);
      if (lo >= hi) continue;
      run_rows(job, job.products[i], job.sums[i], static_cast<std::int64_t>(lo - job.first[i]),
               static_cast<std::int64_t>(hi - job.first[i]));
    }
  }, chunk_rows(rows, grain, pool.size()));
}

}  // namespace

void matmul_all(std::span<const Product> products, std::int64_t n, ThreadPool& pool) {
  if (n <= 0) return;
  for (std::size_t at = 0; at < products.size(); at += kMaxJoint)
    run_joint(products.subspan(at, std::min(kMaxJoint, products.size() - at)), n, pool);
}

void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool) {
  const Product product{&linear, x, y};
  run_joint({&product, 1}, 1, pool);
}

void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
  const Product product{&linear, x, y};
  matmul_all({&product, 1}, n, pool);
}

}  // namespace nerrin
