#include "engine/core/matrix_products.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/product_kernels.h"

namespace nerrin {
namespace {

constexpr std::size_t kMatvecGrain = 64;
// One-input products on 8-bit inputs run blocks of at most sixteen rows, so
// short products (q, k and v: 1,152 rows) split into even shares: chunks of
// 64 rows left a fifth of the threads idle at the end of each.
constexpr std::size_t kInt8MatvecGrain = 16;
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
// Inputs per chunk when many are summed and quantized over the pool.
constexpr std::size_t kPrepareGrain = 16;

bool needs_group_sums(const Linear& linear) { return linear.rows > 0 && linear.bits != 0 && !linear.mxfp4; }

std::int64_t group_count(const Linear& linear) {
  return linear.group_size > 0 ? linear.cols / linear.group_size : 0;
}

// Sums of each group of inputs, added in index order; they carry the bias
// term. Eight groups go side by side: one group alone is a chain of
// dependent additions that runs at a third of the adder's rate, serially
// before every decode product.
void group_sums(const Linear& linear, const float* x, float* sums) {
  constexpr std::int64_t kSide = 8;
  const std::int64_t groups = group_count(linear), size = linear.group_size;
  std::int64_t g = 0;
  for (; g + kSide <= groups; g += kSide) {
    float s[kSide] = {};
    for (std::int64_t k = 0; k < size; ++k)
      for (std::int64_t i = 0; i < kSide; ++i) s[i] = s[i] + x[(g + i) * size + k];
    std::copy_n(s, kSide, sums + g);
  }
  for (; g < groups; ++g) {
    float s = 0;
    for (std::int64_t k = 0; k < size; ++k) s = s + x[g * size + k];
    sums[g] = s;
  }
}

// Everything a slice needs, reached through one pointer so the range
// function stays small enough to need no allocation. Product i owns the
// joint rows [first[i], first[i + 1]).
struct JointJob {
  const ProductKernels& kernels;
  AffineInputsRows batch_rows;
  const Product* products;
  std::size_t count;
  std::int64_t n;
  const float* sums[kMaxJoint];
  std::size_t first[kMaxJoint + 1];
  // Per product: its input quantized to 8 bits (null: float path).
  const std::int8_t* q[kMaxJoint];
  const float* q_scales[kMaxJoint];
};

// Inputs whose group sums are taken: every input of a one-input or few-input
// affine product.
bool takes_group_sums(const Linear& linear, std::int64_t n) {
  return needs_group_sums(linear) && (n == 1 || (n <= kFewInputs && linear.group_size > 0));
}

void run_rows(const JointJob& job, std::size_t i, std::int64_t begin, std::int64_t end) {
  const Product& p = job.products[i];
  const float* sums = job.sums[i];
  const Linear& m = *p.linear;
  if (job.q[i] != nullptr && job.n == 1) job.kernels.affine_int8_rows(m, job.q[i], job.q_scales[i], sums, p.y, begin, end);
  else if (job.q[i] != nullptr) job.kernels.affine_int8_inputs_rows(m, job.q[i], job.q_scales[i], job.n, sums, p.y, begin, end);
  else if (job.n != 1 && takes_group_sums(m, job.n)) job.batch_rows(m, p.x, job.n, sums, p.y, begin, end);
  else if (job.n != 1) job.kernels.decoded_rows(m, p.x, job.n, p.y, begin, end);
  else if (m.bits == 0) job.kernels.dense_rows(m, p.x, p.y, begin, end);
  else if (m.mxfp4) job.kernels.mxfp4_rows(m, p.x, p.y, begin, end);
  else job.kernels.affine_rows(m, p.x, sums, p.y, begin, end);
}

// Whether a product runs on 8-bit integer inputs: any number of them, so a
// batched decode step's rows get what each would get alone.
bool takes_int8(const Linear& linear, DecodeInputs inputs) {
  return inputs == DecodeInputs::Int8 && int8_input_fits(linear);
}

// Group sums, and for integer products the quantized inputs, of one product's
// n inputs. Many inputs are split over the pool.
struct PreparedInputs {
  float* sums = nullptr;
  std::int8_t* q = nullptr;
  float* q_scales = nullptr;
  bool finite = true;
};

void prepare_inputs(const Linear& m, const float* x, std::int64_t n, PreparedInputs& out, ThreadPool& pool) {
  const std::int64_t groups = group_count(m), cols = m.cols;
  // One-input products of 4-bit codes read their inputs in nibble-pair order.
  const bool nibble_pairs = n == 1 && m.bits == 4;
  std::atomic<bool> finite{true};
  const auto prepare = [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      const auto at = static_cast<std::int64_t>(j);
      if (out.sums != nullptr) group_sums(m, x + at * cols, out.sums + at * groups);
      if (out.q != nullptr &&
          !quantize_groups(x + at * cols, cols, m.group_size, nibble_pairs, out.q + at * cols, out.q_scales + at * groups))
        finite.store(false, std::memory_order_relaxed);
    }
  };
  if (n == 1) prepare(0, 1);
  else pool.parallel_chunks(static_cast<std::size_t>(n), prepare, kPrepareGrain);
  out.finite = finite.load();
}

// Rows per range of a paired product over many inputs: its two outputs'
// rows for all inputs stay within a core's second-level cache until
// `paired` has read them.
constexpr std::size_t kPairedRows = 64;

// With `paired`, products 0 and 1 have the same rows: a chunk takes the same
// rows of both, then calls `paired` on them on the same thread.
// With `blocks`, as with `paired`, but the range goes to blocks (see
// matmul_paired_blocks), its rows a multiple of `align`.
void run_joint(std::span<const Product> products, std::int64_t n, ThreadPool& pool, DecodeInputs inputs,
               const RowsDone* paired = nullptr, const BlocksDone* blocks = nullptr, std::size_t align = 1) {
  JointJob job{product_kernels(), batch_affine_inputs_rows(), products.data(), products.size(), n, {}, {}, {}, {}};
  std::size_t sum_count = 0, q_count = 0, scale_count = 0, rows = 0;
  bool all_int8 = true;
  for (const Product& p : products) {
    const Linear& m = *p.linear;
    const bool int8 = takes_int8(m, inputs);
    all_int8 = all_int8 && int8;
    if (takes_group_sums(m, n) || int8) sum_count += static_cast<std::size_t>(group_count(m) * n);
    if (int8) {
      q_count += static_cast<std::size_t>(m.cols * n);
      scale_count += static_cast<std::size_t>(group_count(m) * n);
    }
    rows += static_cast<std::size_t>(std::max<std::int64_t>(m.rows, 0));
  }
  if (rows == 0) return;
  // Kept per thread and only grown: a prompt's 8-bit inputs are megabytes,
  // which fresh each product cost page faults and a zero fill. No product
  // runs inside another's rows on the same thread, so one set suffices.
  thread_local std::vector<float> sums, q_scales;
  thread_local std::vector<std::int8_t> q;
  if (sums.size() < sum_count) sums.resize(sum_count);
  if (q_scales.size() < scale_count) q_scales.resize(scale_count);
  if (q.size() < q_count) q.resize(q_count);
  std::size_t sum_at = 0, q_at = 0, scale_at = 0;
  rows = 0;
  for (std::size_t i = 0; i < products.size(); ++i) {
    const Linear& m = *products[i].linear;
    job.first[i] = rows;
    rows += static_cast<std::size_t>(std::max<std::int64_t>(m.rows, 0));
    const bool int8 = takes_int8(m, inputs);
    if (!takes_group_sums(m, n) && !int8) continue;
    // Products that read the same input (q, k and v; gate and up) with the
    // same grouping share its sums and quantized form.
    std::size_t same = i;
    for (std::size_t j = 0; j < i && same == i; ++j) {
      const Linear& o = *products[j].linear;
      if (products[j].x == products[i].x && job.sums[j] != nullptr && o.cols == m.cols && o.group_size == m.group_size &&
          (!int8 || (job.q[j] != nullptr && (n > 1 || o.bits == m.bits))))
        same = j;
    }
    if (same != i) {
      job.sums[i] = job.sums[same];
      if (int8) {
        job.q[i] = job.q[same];
        job.q_scales[i] = job.q_scales[same];
      }
      continue;
    }
    PreparedInputs prepared;
    prepared.sums = sums.data() + sum_at;
    sum_at += static_cast<std::size_t>(group_count(m) * n);
    if (int8) {
      prepared.q = q.data() + q_at;
      prepared.q_scales = q_scales.data() + scale_at;
      q_at += static_cast<std::size_t>(m.cols * n);
      scale_at += static_cast<std::size_t>(group_count(m) * n);
    }
    prepare_inputs(m, products[i].x, n, prepared, pool);
    job.sums[i] = prepared.sums;
    // An input that is not finite keeps the product on floats.
    if (int8 && prepared.finite) {
      job.q[i] = prepared.q;
      job.q_scales[i] = prepared.q_scales;
    }
  }
  job.first[products.size()] = rows;
  const std::size_t grain = n == 1 && all_int8 ? kInt8MatvecGrain : n <= kFewInputs ? kMatvecGrain : kMatmulGrain;
  if (paired != nullptr || blocks != nullptr) {
    const std::size_t pair_rows = job.first[1];
    std::size_t chunk = n == 1 ? chunk_rows(pair_rows, grain, pool.size())
                               : std::min(kPairedRows, chunk_rows(pair_rows, kMatmulGrain, pool.size()));
    if (align > 1) chunk = (chunk + align - 1) / align * align;
    // Many 8-bit inputs: the two results of a range go to a block that stays
    // in this core's cache, so they are never written out whole to memory
    // (and its lines never fetched for writing).
    const bool local = blocks != nullptr && n > kFewInputs && job.q[0] != nullptr && job.q[1] != nullptr;
    pool.parallel_chunks(pair_rows, [&job, &products, paired, blocks, local, n](std::size_t b, std::size_t e) {
      if (local) {
        thread_local std::vector<float> block;
        const std::size_t width = e - b, size = static_cast<std::size_t>(n) * width;
        if (block.size() < 2 * size) block.resize(2 * size);
        for (std::size_t i = 0; i < 2; ++i)
          job.kernels.affine_int8_panel_rows(*products[i].linear, job.q[i], job.q_scales[i], n, job.sums[i],
                                             block.data() + i * size, static_cast<std::int64_t>(width),
                                             static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
        (*blocks)(b, e, block.data(), block.data() + size, width);
        return;
      }
      for (std::size_t i = 0; i < 2; ++i) run_rows(job, i, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
      if (paired != nullptr) (*paired)(b, e);
      else (*blocks)(b, e, products[0].y + b, products[1].y + b, static_cast<std::size_t>(products[0].linear->rows));
    }, chunk);
    return;
  }
  pool.parallel_chunks(rows, [&job](std::size_t b, std::size_t e) {
    for (std::size_t i = 0; i < job.count; ++i) {
      const std::size_t lo = std::max(b, job.first[i]), hi = std::min(e, job.first[i + 1]);
      if (lo >= hi) continue;
      run_rows(job, i, static_cast<std::int64_t>(lo - job.first[i]),
               static_cast<std::int64_t>(hi - job.first[i]));
    }
  }, chunk_rows(rows, grain, pool.size()));
}

}  // namespace

void matmul_all(std::span<const Product> products, std::int64_t n, ThreadPool& pool, DecodeInputs inputs) {
  if (n <= 0) return;
  for (std::size_t at = 0; at < products.size(); at += kMaxJoint)
    run_joint(products.subspan(at, std::min(kMaxJoint, products.size() - at)), n, pool, inputs);
}

void matmul_paired(const Product& first, const Product& second, std::int64_t n, ThreadPool& pool, DecodeInputs inputs,
                   const RowsDone& done) {
  if (n <= 0 || first.linear->rows <= 0) return;
  const Product products[] = {first, second};
  if (second.linear->rows != first.linear->rows) {
    matmul_all(products, n, pool, inputs);
    done(0, static_cast<std::size_t>(first.linear->rows));
    return;
  }
  run_joint(products, n, pool, inputs, &done);
}

void matmul_all(std::span<const Product> products, std::int64_t n, ThreadPool& pool) {
  matmul_all(products, n, pool, DecodeInputs::Float);
}

void matmul_paired_blocks(const Product& first, const Product& second, std::int64_t n, ThreadPool& pool,
                          DecodeInputs inputs, std::size_t align, const BlocksDone& done) {
  if (n <= 0 || first.linear->rows <= 0) return;
  const Product products[] = {first, second};
  if (second.linear->rows != first.linear->rows) {
    matmul_all(products, n, pool, inputs);
    done(0, static_cast<std::size_t>(first.linear->rows), first.y, second.y,
         static_cast<std::size_t>(first.linear->rows));
    return;
  }
  run_joint(products, n, pool, inputs, nullptr, &done, align);
}

bool prepare_int8_inputs(const Linear& linear, std::int64_t n, Int8Inputs& in) {
  // One input reads 4-bit codes' inputs in another order.
  if (!int8_input_fits(linear) || n < 2) return false;
  in.cols = linear.cols;
  in.group = linear.group_size;
  const auto groups = static_cast<std::size_t>(group_count(linear) * n);
  in.q.resize(static_cast<std::size_t>(linear.cols * n));
  in.q_scales.resize(groups);
  in.sums.resize(groups);
  in.finite = true;
  return true;
}

void fill_int8_inputs(Int8Inputs& in, const float* x, std::int64_t x_stride, std::int64_t n, std::int64_t col,
                      std::int64_t width) {
  const ProductKernels& kernels = product_kernels();
  const std::int64_t groups = in.cols / in.group, g0 = col / in.group;
  // The product's own preparation, on a block of whole groups: each group's
  // sum and scale depend on that group alone, so the results are the same.
  // A block is often one group, so eight inputs' sums go side by side (each
  // still added in index order), as eight groups of one input do there.
  constexpr std::int64_t kSide = 8;
  const std::int64_t size = in.group;
  for (std::int64_t g = 0; g < width / size; ++g) {
    std::int64_t j = 0;
    for (; j + kSide <= n; j += kSide) {
      float sum[kSide] = {};
      for (std::int64_t k = 0; k < size; ++k)
        for (std::int64_t i = 0; i < kSide; ++i) sum[i] = sum[i] + x[(j + i) * x_stride + g * size + k];
      for (std::int64_t i = 0; i < kSide; ++i) in.sums[static_cast<std::size_t>((j + i) * groups + g0 + g)] = sum[i];
    }
    for (; j < n; ++j) {
      float sum = 0;
      for (std::int64_t k = 0; k < size; ++k) sum = sum + x[j * x_stride + g * size + k];
      in.sums[static_cast<std::size_t>(j * groups + g0 + g)] = sum;
    }
  }
  for (std::int64_t j = 0; j < n; ++j)
    if (!kernels.quantize_groups(x + j * x_stride, width, in.group, false, in.q.data() + j * in.cols + col,
                                 in.q_scales.data() + j * groups + g0))
      in.finite.store(false, std::memory_order_relaxed);
}

void matmul_int8(const Linear& linear, const Int8Inputs& in, std::int64_t n, float* y, ThreadPool& pool) {
  if (n <= 0 || linear.rows <= 0) return;
  if (!int8_input_fits(linear) || n < 2 || in.cols != linear.cols || in.group != linear.group_size || !in.finite ||
      in.q.size() < static_cast<std::size_t>(linear.cols * n))
    fail("nerrin: 8-bit inputs do not fit this product");
  const Product product{&linear, nullptr, y};
  JointJob job{product_kernels(), batch_affine_inputs_rows(), &product, 1, n, {}, {}, {}, {}};
  job.sums[0] = in.sums.data();
  job.q[0] = in.q.data();
  job.q_scales[0] = in.q_scales.data();
  job.first[1] = static_cast<std::size_t>(linear.rows);
  const std::size_t grain = n == 1 ? kInt8MatvecGrain : n <= kFewInputs ? kMatvecGrain : kMatmulGrain;
  pool.parallel_chunks(job.first[1], [&job](std::size_t b, std::size_t e) {
    run_rows(job, 0, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
  }, chunk_rows(job.first[1], grain, pool.size()));
}

void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool, DecodeInputs inputs) {
  const Product product{&linear, x, y};
  run_joint({&product, 1}, 1, pool, inputs);
}

void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool) {
  matvec(linear, x, y, pool, DecodeInputs::Float);
}

void matvec_pair(const Linear& first, const Linear& second, const float* x, float* y_first, float* y_second,
                 ThreadPool& pool, DecodeInputs inputs, const RowsDone& rows_done) {
  if (first.rows != second.rows) fail("nerrin: paired products need the same rows");
  const Product products[] = {{&first, x, y_first}, {&second, x, y_second}};
  run_joint(products, 1, pool, inputs, &rows_done);
}

void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool, DecodeInputs inputs) {
  const Product product{&linear, x, y};
  matmul_all({&product, 1}, n, pool, inputs);
}

void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
  matmul(linear, x, n, y, pool, DecodeInputs::Float);
}

}  // namespace nerrin
