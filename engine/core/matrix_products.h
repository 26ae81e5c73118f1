#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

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

// How products of 4- and 8-bit affine codes read their inputs: exact floats,
// or each input quantized per group to 8-bit integers so rows run as integer
// dot products (faster, less precise; the same result on every instruction
// set and thread count, and whether an input goes alone or with many).
enum class DecodeInputs { Float, Int8 };

// matmul_all with a choice of input form for affine products.
void matmul_all(std::span<const Product> products, std::int64_t n, ThreadPool& pool, DecodeInputs inputs);

// Ranges [begin, end) of the inputs 0 .. n - 1, or of a product's output
// rows (every input's), handed to a step that belongs to them.
using RowsDone = std::function<void(std::size_t begin, std::size_t end)>;

// matmul_all whose inputs are made in its dispatch: make_inputs(begin, end)
// writes inputs [begin, end) (of every product; a norm of each row, say)
// before any is read. For a batched step's few inputs (2 to 8) the threads
// entering the dispatch each make whole inputs, and all wait until every
// one is made: the step costs no dispatch and no wait on one thread of its
// own. Other counts make them all at once on the calling thread first. The
// results are matmul_all's after make_inputs(0, n).
void matmul_all(std::span<const Product> products, std::int64_t n, ThreadPool& pool, DecodeInputs inputs,
                const RowsDone& make_inputs);

// matmul that hands each range of output rows to `done(begin, end)` on the
// thread that computed it, once every input's results there are written
// (y[k * rows + r] for every k, begin <= r < end): a step on just those
// results (a residual add, the best of a range of logits) needs no dispatch
// of its own and finds them in that core's cache. The ranges cover the rows
// once. The results are matmul's.
void matmul_then(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool, DecodeInputs inputs,
                 const RowsDone& done);

// Two products of the same rows over the same inputs (a gated MLP's gate and
// up) in one dispatch: each range of rows is computed for both by one thread
// and handed at once to `done(begin, end)` on that thread, while those rows
// of every input are still in its caches, so a step on them (the
// activation) needs no dispatch of its own. The results are matmul_all's.
void matmul_paired(const Product& first, const Product& second, std::int64_t n, ThreadPool& pool, DecodeInputs inputs,
                   const RowsDone& done);
// The 8-bit form of n inputs to one product, as the product itself would
// quantize them (per group, with the exact float group sums), filled in
// blocks of columns by whoever makes the inputs (fill_int8_inputs), so the
// floats need not be stored whole first.
struct Int8Inputs {
  std::int64_t cols = 0, group = 0;
  std::vector<std::int8_t> q;          // input j at j * cols
  std::vector<float> q_scales, sums;   // input j's groups at j * (cols / group)
  std::atomic<bool> finite{true};      // false once a block held a value that is not finite
};
// Sizes `in` for n inputs of `linear` (at least two); false when its
// products do not run on 8-bit inputs.
bool prepare_int8_inputs(const Linear& linear, std::int64_t n, Int8Inputs& in);
// Columns [col, col + width) of the n inputs, whole groups, from x (input
// j's first of them at x + j * x_stride). Safe from several threads on
// disjoint columns.
void fill_int8_inputs(Int8Inputs& in, const float* x, std::int64_t x_stride, std::int64_t n, std::int64_t col,
                      std::int64_t width);
// matmul of inputs filled whole and finite: the same results as matmul on
// their floats with 8-bit inputs. With `done`, each range of output rows
// goes to it as in matmul_then.
void matmul_int8(const Linear& linear, const Int8Inputs& in, std::int64_t n, float* y, ThreadPool& pool,
                 const RowsDone* done = nullptr);

// matmul_paired that hands each range to `done(begin, end, first, second,
// stride)` with input j's row r of the two products at first[j * stride + r
// - begin] (second likewise). Many inputs on 8 bits go into blocks of the
// calling thread's own, never into the products' y; otherwise the blocks
// are the products' y. Ranges are whole multiples of `align` rows (but the
// last). With `make_inputs`, the inputs are made in the dispatch as in
// matmul_all. The results are matmul_all's.
using BlocksDone =
    std::function<void(std::size_t begin, std::size_t end, float* first, float* second, std::size_t stride)>;
void matmul_paired_blocks(const Product& first, const Product& second, std::int64_t n, ThreadPool& pool,
                          DecodeInputs inputs, std::size_t align, const BlocksDone& done,
                          const RowsDone* make_inputs = nullptr);

// The input of a one-input product prepared in parts (its group sums and,
// on 8-bit inputs, its quantized groups), on the threads that make its
// values, so that the product does not prepare it serially before its
// dispatch. The product then gives what matvec gives.
struct PreparedInput {
  // Sized for `linear`'s input in this form; nothing is prepared yet.
  void reset(const Linear& linear, DecodeInputs inputs);
  // Prepares inputs [begin, end) of x, which start and end on `alignment`
  // (or at the end of the input). Parts may be prepared at once on
  // different threads.
  void prepare(const float* x, std::size_t begin, std::size_t end);
  std::size_t alignment = 1;

  const Linear* linear = nullptr;
  bool usable = false;  // false: the input has a partial group; the product prepares it itself
  std::vector<float> sums, q_scales;  // sums empty: the product takes none
  std::vector<std::int8_t> q;         // empty: float inputs
  std::atomic<bool> finite{true};
};
// matvec of `linear` on x, every part of which `prepared` has prepared.
void matvec_prepared(const Linear& linear, const float* x, const PreparedInput& prepared, float* y, ThreadPool& pool,
                     DecodeInputs inputs);
// matmul_paired of one input; the two must have the same rows. The ranges
// handed to rows_done start and end on multiples of `align` (or at the end),
// so they can prepare the next product's input.
void matvec_pair(const Linear& first, const Linear& second, const float* x, float* y_first, float* y_second,
                 ThreadPool& pool, DecodeInputs inputs, const RowsDone& rows_done, std::size_t align = 1);

// matmul and matvec with a choice of input form.
void matmul(const Linear& linear, const float* x, std::int64_t n, float* y, ThreadPool& pool, DecodeInputs inputs);
void matvec(const Linear& linear, const float* x, float* y, ThreadPool& pool, DecodeInputs inputs);

}  // namespace nerrin
