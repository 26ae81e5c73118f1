#include "engine/core/matrix_products.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/core/error.h"
#include "engine/core/product_kernels.h"
#include "engine/core/shared_items.h"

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
#if defined(__x86_64__)
bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// Eight groups at a time: each group's first eight inputs, transposed, are
// eight vectors of one input of every group, added one after the other, so
// every lane adds its group's inputs in index order, as the loop below. The
// last few groups go the same way, with empty lanes beside them. Group g
// starts at x + g * stride and its sum goes to sums[g * sums_stride].
__attribute__((target("avx2"))) void strided_sums_avx2(const float* x, std::int64_t groups, std::int64_t size,
                                                       std::int64_t stride, float* sums, std::int64_t sums_stride) {
  for (std::int64_t g = 0; g < groups; g += 8) {
    const int count = static_cast<int>(std::min<std::int64_t>(8, groups - g));
    __m256 s = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < size; k += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = i < count ? _mm256_loadu_ps(x + (g + i) * stride + k) : _mm256_setzero_ps();
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
      const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      // Input k + j of the eight groups, in order of j.
      const __m256 column[8] = {
          _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
          _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
          _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
          _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
      for (const __m256 c : column) s = _mm256_add_ps(s, c);
    }
    if (count == 8 && sums_stride == 1) {
      _mm256_storeu_ps(sums + g, s);
    } else {
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, s);
      for (int i = 0; i < count; ++i) sums[(g + i) * sums_stride] = lanes[i];
    }
  }
}
#endif

// Sums of `groups` groups of `size` inputs from x.
void group_sums(const float* x, std::int64_t groups, std::int64_t size, float* sums) {
  constexpr std::int64_t kSide = 8;
  std::int64_t g = 0;
#if defined(__x86_64__)
  // Before every decode product, on the calling thread alone.
  if (has_avx2() && size % 8 == 0) {
    strided_sums_avx2(x, groups, size, size, sums, 1);
    return;
  }
#endif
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

void group_sums(const Linear& linear, const float* x, float* sums) {
  group_sums(x, group_count(linear), linear.group_size, sums);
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
  // A batched step's few inputs are prepared inside the dispatch (prepare
  // below) rather than on the calling thread before it: per input read,
  // its group sums (and 8-bit form) go out in slices of groups.
  struct Input {
    const Linear* linear;
    const float* x;
    float* sums;
    std::int8_t* q;  // null: group sums only
    float* q_scales;
    std::atomic<bool> finite{true};
  };
  Input inputs[kMaxJoint];
  std::size_t input_count = 0;
  std::size_t input_of[kMaxJoint] = {};  // per product: 1 + its input above, 0 for none
  std::size_t slices_per_input = 0;
  // With `make`, the inputs themselves are made first, one input an item
  // (see matmul_all with make_inputs).
  const RowsDone* make = nullptr;
  // On lines of their own: every thread takes from them at once.
  SharedItems made;
  SharedItems slices;

  // Every thread entering the job first makes inputs still left, then
  // prepares slices still left: the caller starts on them at once, while the
  // workers wake.
  void prepare() {
    if (make != nullptr) made.run(static_cast<std::size_t>(n), [this](std::size_t j) { (*make)(j, j + 1); });
    slices.run(input_count * slices_per_input,
               [this](std::size_t s) { prepare_slice(inputs[s / slices_per_input], s % slices_per_input); });
  }
  // Groups [slice * groups / slices, ...) of every input: each group's sum
  // and codes depend on that group alone, so slices give the whole input's
  // results.
  void prepare_slice(Input& in, std::size_t slice) {
    const Linear& m = *in.linear;
    const std::int64_t groups = group_count(m), size = m.group_size, cols = m.cols;
    const auto slices = static_cast<std::int64_t>(slices_per_input), at = static_cast<std::int64_t>(slice);
    const std::int64_t g0 = at * groups / slices, g1 = (at + 1) * groups / slices;
    if (g0 >= g1) return;
    for (std::int64_t j = 0; j < n; ++j) {
      const float* x = in.x + j * cols + g0 * size;
      group_sums(x, g1 - g0, size, in.sums + j * groups + g0);
      if (in.q != nullptr && !kernels.quantize_groups(x, (g1 - g0) * size, size, false, in.q + j * cols + g0 * size,
                                                      in.q_scales + j * groups + g0))
        in.finite.store(false, std::memory_order_relaxed);
    }
  }
  // Whether product i runs on its 8-bit inputs: once prepared, only if
  // they were all finite.
  bool int8(std::size_t i) const {
    return q[i] != nullptr && (input_of[i] == 0 || inputs[input_of[i] - 1].finite.load(std::memory_order_relaxed));
  }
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
  else if (job.int8(i)) job.kernels.affine_int8_inputs_rows(m, job.q[i], job.q_scales[i], job.n, sums, p.y, begin, end);
  else if (job.n != 1 && takes_group_sums(m, job.n)) job.batch_rows(m, p.x, job.n, sums, p.y, begin, end);
  else if (job.n != 1) job.kernels.decoded_rows(m, p.x, job.n, p.y, begin, end);
  else if (m.bits == 0) job.kernels.dense_rows(m, p.x, p.y, begin, end);
  else if (m.mxfp4) job.kernels.mxfp4_rows(m, p.x, p.y, begin, end);
  else job.kernels.affine_rows(m, p.x, sums, p.y, begin, end);
}

// One-input rows as pieces that the pool may compute more than once (see
// ThreadPool::Pieces), joint or paired as run_joint has them: each piece
// goes to the scratch first and is copied to the outputs when published,
// with `paired` called on it then. The inputs are copied in here, since a late computation may run after the
// caller has reused its own; the matrices are the pool owner's, which
// outlive the pool. The kernels are those of run_rows on one input, on the
// same boundaries, so every row is what it would be without pieces.
class RedoableRows final : public ThreadPool::Pieces {
 public:
  RedoableRows(const JointJob& job, const RowsDone* paired) : kernels_(job.kernels), count_(job.count), paired_(paired) {
    // Where each product's inputs start in the copies; products that read
    // the same inputs share one copy.
    std::size_t floats = 0, bytes = 0;
    struct At {
      const void* from;
      std::size_t at;
    };
    std::vector<At> seen;
    const auto place = [&seen](const void* from, std::size_t size, std::size_t& total) {
      for (const At& a : seen)
        if (a.from == from) return a.at;
      seen.push_back({from, total});
      total += size;
      return seen.back().at;
    };
    struct Offsets {
      std::size_t x = 0, sums = 0, q = 0, q_scales = 0;
    } offsets[kMaxJoint];
    for (std::size_t i = 0; i < count_; ++i) {
      const Product& p = job.products[i];
      const Linear& m = *p.linear;
      const auto groups = static_cast<std::size_t>(group_count(m)), cols = static_cast<std::size_t>(m.cols);
      Part& part = parts_[i];
      part.linear = &m;
      part.y = p.y;
      // Paired products take the same rows of both; joint ones, rows of one
      // after another. Either way a product's rows have a stretch of the
      // scratch of their own.
      part.rows = static_cast<std::size_t>(std::max<std::int64_t>(m.rows, 0));
      part.first = paired == nullptr ? job.first[i] : 0;
      part.scratch = paired == nullptr ? job.first[i] : i * part.rows;
      part.int8 = job.q[i] != nullptr;
      if (part.int8) {
        offsets[i].q = place(job.q[i], cols, bytes);
        offsets[i].q_scales = place(job.q_scales[i], groups, floats);
      } else {
        offsets[i].x = place(p.x, cols, floats);
      }
      part.has_sums = job.sums[i] != nullptr;
      if (part.has_sums) offsets[i].sums = place(job.sums[i], groups, floats);
    }
    floats_.resize(floats);
    bytes_.resize(bytes);
    for (std::size_t i = 0; i < count_; ++i) {
      const Product& p = job.products[i];
      const auto groups = static_cast<std::size_t>(group_count(*p.linear)), cols = static_cast<std::size_t>(p.linear->cols);
      Part& part = parts_[i];
      if (part.int8) {
        part.q = bytes_.data() + offsets[i].q;
        part.q_scales = floats_.data() + offsets[i].q_scales;
        std::copy_n(job.q[i], cols, bytes_.data() + offsets[i].q);
        std::copy_n(job.q_scales[i], groups, floats_.data() + offsets[i].q_scales);
      } else {
        part.x = floats_.data() + offsets[i].x;
        std::copy_n(p.x, cols, floats_.data() + offsets[i].x);
      }
      if (part.has_sums) {
        part.sums = floats_.data() + offsets[i].sums;
        std::copy_n(job.sums[i], groups, floats_.data() + offsets[i].sums);
      }
    }
    scratch_size_ = paired == nullptr ? job.first[count_] : count_ * parts_[0].rows;
  }

  std::size_t scratch_size() const override { return scratch_size_; }

  void compute(std::size_t b, std::size_t e, float* scratch) const override {
    for (std::size_t i = 0; i < count_; ++i) {
      const Part& part = parts_[i];
      const std::size_t lo = std::max(b, part.first), hi = std::min(e, part.first + part.rows);
      if (lo >= hi) continue;
      const Linear& m = *part.linear;
      float* y = scratch + part.scratch;
      const auto begin = static_cast<std::int64_t>(lo - part.first), end = static_cast<std::int64_t>(hi - part.first);
      if (part.int8) kernels_.affine_int8_rows(m, part.q, part.q_scales, part.sums, y, begin, end);
      else if (m.bits == 0) kernels_.dense_rows(m, part.x, y, begin, end);
      else if (m.mxfp4) kernels_.mxfp4_rows(m, part.x, y, begin, end);
      else kernels_.affine_rows(m, part.x, part.sums, y, begin, end);
    }
  }

  void publish(std::size_t b, std::size_t e, const float* scratch) const override {
    for (std::size_t i = 0; i < count_; ++i) {
      const Part& part = parts_[i];
      const std::size_t lo = std::max(b, part.first), hi = std::min(e, part.first + part.rows);
      if (lo < hi) std::copy(scratch + part.scratch + (lo - part.first), scratch + part.scratch + (hi - part.first),
                             part.y + (lo - part.first));
    }
    if (paired_ != nullptr) (*paired_)(b, e);
  }

 private:
  struct Part {
    const Linear* linear = nullptr;
    float* y = nullptr;
    // Its rows are [first, first + rows) of the job's; row first + r goes to
    // scratch[scratch + r].
    std::size_t first = 0, rows = 0, scratch = 0;
    bool int8 = false, has_sums = false;
    const float* x = nullptr;
    const float* sums = nullptr;
    const std::int8_t* q = nullptr;
    const float* q_scales = nullptr;
  };
  const ProductKernels& kernels_;
  std::size_t count_;
  const RowsDone* paired_;
  Part parts_[kMaxJoint];
  std::size_t scratch_size_ = 0;
  std::vector<float> floats_;
  std::vector<std::int8_t> bytes_;
};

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
// With `ready`, the one input of product 0 is prepared already. With
// `align`, a paired one-input product hands over ranges on its multiples.
// With `blocks`, as with `paired`, but the range goes to blocks (see
// matmul_paired_blocks), its rows a multiple of `align`.
void run_joint(std::span<const Product> products, std::int64_t n, ThreadPool& pool, DecodeInputs inputs,
               const RowsDone* paired = nullptr, const PreparedInput* ready = nullptr, std::size_t align = 1,
               const BlocksDone* blocks = nullptr, const RowsDone* after = nullptr, const RowsDone* make = nullptr) {
  JointJob job{product_kernels(), batch_affine_inputs_rows(), products.data(), products.size(), n, {}, {}, {}, {}};
  // A batched step's few inputs are made inside the dispatch; any other
  // count, here first.
  if (make != nullptr) {
    if (n > 1 && n <= kFewInputs) job.make = make;
    else (*make)(0, static_cast<std::size_t>(n));
  }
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
  if (rows == 0) {
    if (job.make != nullptr) (*make)(0, static_cast<std::size_t>(n));
    return;
  }
  // A decode step's inputs are small and prepared before every product:
  // they go in the calling thread's scratch, kept and only grown, instead of
  // three allocations per product. A prompt's 8-bit inputs are megabytes,
  // which fresh each product cost page faults and a zero fill: kept too. No
  // product runs inside another's rows on the same thread, so one set of
  // each suffices.
  thread_local std::vector<float> one_sums, one_q_scales;
  thread_local std::vector<std::int8_t> one_q;
  thread_local std::vector<float> many_sums, many_q_scales;
  thread_local std::vector<std::int8_t> many_q;
  std::vector<float>& sums = n == 1 ? one_sums : many_sums;
  std::vector<float>& q_scales = n == 1 ? one_q_scales : many_q_scales;
  std::vector<std::int8_t>& q = n == 1 ? one_q : many_q;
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
    if (i == 0 && ready != nullptr) {
      job.sums[0] = ready->sums.data();
      if (int8 && !ready->q.empty() && ready->finite.load()) {
        job.q[0] = ready->q.data();
        job.q_scales[0] = ready->q_scales.data();
      }
      continue;
    }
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
      job.input_of[i] = job.input_of[same];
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
    if (n > 1 && n <= kFewInputs) {
      // Prepared inside the dispatch (JointJob::prepare).
      JointJob::Input& in = job.inputs[job.input_count++];
      in.linear = &m;
      in.x = products[i].x;
      in.sums = prepared.sums;
      in.q = prepared.q;
      in.q_scales = prepared.q_scales;
      job.input_of[i] = job.input_count;
      job.sums[i] = prepared.sums;
      job.q[i] = prepared.q;
      job.q_scales[i] = prepared.q_scales;
      continue;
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
  // A slice per thread: a few microseconds of work in all.
  if (job.input_count != 0) job.slices_per_input = pool.size();
  // Up to this many inputs (a short prompt's, which the rows kernels may read
  // straight from the matrix) the rows are dealt in runs, as a batched
  // step's are; the smallest of the products' counts holds for all.
  std::int64_t split = split_int8_inputs(*products[0].linear);
  for (const Product& p : products) split = std::min(split, split_int8_inputs(*p.linear));
  const bool runs = n <= split;
  std::size_t grain = n == 1 && all_int8 ? kInt8MatvecGrain : n <= kFewInputs ? kMatvecGrain : kMatmulGrain;
  // A few 8-bit inputs run sixteen-row blocks too: their chunks stay as long
  // as the float path's, but the last pieces split down to one block, so
  // 896 rows no longer leave a thread a whole extra chunk of 64.
  const std::size_t chunk_grain = grain;
  if (n > 1 && n <= kFewInputs && all_int8 && paired == nullptr && blocks == nullptr) grain = kInt8MatvecGrain;
  if (n == 1 && paired != nullptr) grain = std::lcm(grain, std::max<std::size_t>(align, 1));
  // A batched step's or a short prompt's blocks are dealt in runs, whose
  // last pieces split down to one grain: each must still be whole multiples
  // of `align`.
  if (n > 1 && runs && blocks != nullptr) grain = std::lcm(grain, std::max<std::size_t>(align, 1));
  if (paired != nullptr || blocks != nullptr) {
    const std::size_t pair_rows = job.first[1];
    std::size_t chunk = n == 1 ? chunk_rows(pair_rows, grain, pool.size())
                               : std::min(kPairedRows, chunk_rows(pair_rows, kMatmulGrain, pool.size()));
    if (n > 1 && align > 1) chunk = (chunk + align - 1) / align * align;
    // Many 8-bit inputs: the two results of a range go to a block that stays
    // in this core's cache, so they are never written out whole to memory
    // (and its lines never fetched for writing). A short prompt's rows
    // kernel may read the codes without panels, into whole outputs.
    const bool local = blocks != nullptr && !runs && job.q[0] != nullptr && job.q[1] != nullptr;
    const RowsDone pair = [&job, &products, paired, blocks, local, n](std::size_t b, std::size_t e) {
      job.prepare();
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
    };
    if (n == 1 && blocks == nullptr && runs && pool.redoes_pieces())
      pool.parallel_pieces(pair_rows, std::make_shared<RedoableRows>(job, paired), chunk, grain);
    else if (runs) pool.parallel_runs(pair_rows, pair, chunk, grain);
    else pool.parallel_chunks(pair_rows, pair, chunk);
    return;
  }
  const RowsDone joint = [&job, after](std::size_t b, std::size_t e) {
    job.prepare();
    for (std::size_t i = 0; i < job.count; ++i) {
      const std::size_t lo = std::max(b, job.first[i]), hi = std::min(e, job.first[i + 1]);
      if (lo >= hi) continue;
      run_rows(job, i, static_cast<std::int64_t>(lo - job.first[i]),
               static_cast<std::int64_t>(hi - job.first[i]));
    }
    if (after != nullptr) (*after)(b, e);  // one product: its rows are the joint rows
  };
  // One input, a batched step's few or a short prompt's: rows stream from
  // memory, and each thread's chunks follow one another, so the kernels' lead
  // into the next rows is not wasted (12- and 16-token prompts 6-8% faster
  // than with chunks dealt one at a time, measured).
  // A step run on each range as it is made (`after`) stays on the thread that
  // made it: a piece computed again publishes rows, not steps.
  if (n == 1 && runs && pool.redoes_pieces() && after == nullptr)
    pool.parallel_pieces(rows, std::make_shared<RedoableRows>(job, nullptr), chunk_rows(rows, chunk_grain, pool.size()),
                         grain);
  else if (runs) pool.parallel_runs(rows, joint, chunk_rows(rows, chunk_grain, pool.size()), grain);
  else pool.parallel_chunks(rows, joint, chunk_rows(rows, grain, pool.size()));
}

}  // namespace

void matmul_all(std::span<const Product> products, std::int64_t n, ThreadPool& pool, DecodeInputs inputs) {
  if (n <= 0) return;
  for (std::size_t at = 0; at < products.size(); at += kMaxJoint)
    run_joint(products.subspan(at, std::min(kMaxJoint, products.size() - at)), n, pool, inputs);
}

void matmul_all(std::span<const Product> products, std::int64_t n, ThreadPool& pool, DecodeInputs inputs,
                const RowsDone& make_inputs) {
  if (n <= 0) return;
  for (std::size_t at = 0; at < products.size(); at += kMaxJoint)
    run_joint(products.subspan(at, std::min(kMaxJoint, products.size() - at)), n, pool, inputs, nullptr, nullptr, 1,
              nullptr, nullptr, at == 0 ? &make_inputs : nullptr);
}

void matmul_then(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool, DecodeInputs inputs,
                 const RowsDone& done) {
  if (n <= 0) return;
  const Product product{&linear, x, y};
  run_joint({&product, 1}, n, pool, inputs, nullptr, nullptr, 1, nullptr, &done);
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
                          DecodeInputs inputs, std::size_t align, const BlocksDone& done, const RowsDone* make_inputs) {
  if (n <= 0) return;
  if (first.linear->rows <= 0) {
    if (make_inputs != nullptr) (*make_inputs)(0, static_cast<std::size_t>(n));
    return;
  }
  const Product products[] = {first, second};
  if (second.linear->rows != first.linear->rows) {
    if (make_inputs != nullptr) matmul_all(products, n, pool, inputs, *make_inputs);
    else matmul_all(products, n, pool, inputs);
    done(0, static_cast<std::size_t>(first.linear->rows), first.y, second.y,
         static_cast<std::size_t>(first.linear->rows));
    return;
  }
  run_joint(products, n, pool, inputs, nullptr, nullptr, align, &done, nullptr, make_inputs);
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
#if defined(__x86_64__)
    // The inputs' groups stand a stride apart, as a product's own groups
    // stand side by side: the same transposed sums, in the same order.
    if (has_avx2() && size % 8 == 0) {
      strided_sums_avx2(x + g * size, n, size, x_stride, in.sums.data() + g0 + g, groups);
      continue;
    }
#endif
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

void matmul_int8(const Linear& linear, const Int8Inputs& in, std::int64_t n, float* y, ThreadPool& pool,
                 const RowsDone* done) {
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
  const RowsDone rows = [&job, done](std::size_t b, std::size_t e) {
    run_rows(job, 0, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    if (done != nullptr) (*done)(b, e);
  };
  // A batched step's few inputs: as run_joint deals them.
  if (n <= kFewInputs) pool.parallel_runs(job.first[1], rows, chunk_rows(job.first[1], kMatvecGrain, pool.size()), kInt8MatvecGrain);
  else pool.parallel_chunks(job.first[1], rows, chunk_rows(job.first[1], kMatmulGrain, pool.size()));
}

void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool, DecodeInputs inputs) {
  const Product product{&linear, x, y};
  run_joint({&product, 1}, 1, pool, inputs);
}

void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool) {
  matvec(linear, x, y, pool, DecodeInputs::Float);
}

void matvec_pair(const Linear& first, const Linear& second, const float* x, float* y_first, float* y_second,
                 ThreadPool& pool, DecodeInputs inputs, const RowsDone& rows_done, std::size_t align) {
  if (first.rows != second.rows) fail("nerrin: paired products need the same rows");
  const Product products[] = {{&first, x, y_first}, {&second, x, y_second}};
  run_joint(products, 1, pool, inputs, &rows_done, nullptr, align);
}

void PreparedInput::reset(const Linear& m, DecodeInputs inputs) {
  linear = &m;
  usable = m.group_size <= 0 || m.cols % m.group_size == 0;
  const bool int8 = usable && takes_int8(m, inputs);
  const std::size_t groups = usable ? static_cast<std::size_t>(group_count(m)) : 0;
  sums.resize(takes_group_sums(m, 1) || int8 ? groups : 0);
  q.resize(int8 ? static_cast<std::size_t>(m.cols) : 0);
  q_scales.resize(int8 ? groups : 0);
  alignment = m.group_size > 0 ? static_cast<std::size_t>(m.group_size) : 1;
  finite.store(true, std::memory_order_relaxed);
}

void PreparedInput::prepare(const float* x, std::size_t begin, std::size_t end) {
  if (sums.empty() || begin >= end) return;
  const Linear& m = *linear;
  const auto size = static_cast<std::size_t>(m.group_size);
  const std::size_t g0 = begin / size;
  // The same steps as for the whole input, on these groups alone: each
  // group's numbers depend only on its own inputs.
  Linear part = m;
  part.cols = static_cast<std::int64_t>(end - begin);
  group_sums(part, x + begin, sums.data() + g0);
  if (!q.empty() && !quantize_groups(x + begin, part.cols, m.group_size, m.bits == 4, q.data() + begin,
                                     q_scales.data() + g0))
    finite.store(false, std::memory_order_relaxed);
}

void matvec_prepared(const Linear& linear, const float* x, const PreparedInput& prepared, float* y, ThreadPool& pool,
                     DecodeInputs inputs) {
  if (prepared.linear != &linear) fail("nerrin: the input was prepared for another product");
  const Product product{&linear, x, y};
  run_joint({&product, 1}, 1, pool, inputs, nullptr, prepared.usable ? &prepared : nullptr);
}

void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool, DecodeInputs inputs) {
  const Product product{&linear, x, y};
  matmul_all({&product, 1}, n, pool, inputs);
}

void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
  matmul(linear, x, n, y, pool, DecodeInputs::Float);
}

}  // namespace nerrin
