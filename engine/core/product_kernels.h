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
  // 4- and 8-bit affine codes with groups of whole 32-code blocks, against an
  // input quantized per group to 8-bit integers by quantize_groups (`q`,
  // `q_scales`); `sums` holds the exact float group sums for the bias terms.
  // Code times input sums are integers, so every set gives the same result.
  void (*affine_int8_rows)(const Linear& m, const std::int8_t* q, const float* q_scales, const float* sums,
                           float* y, std::int64_t begin, std::int64_t end);
  // n inputs of affine_int8_rows one after the other (input j at q + j * cols,
  // its scales and sums at j * groups), quantized by quantize_groups without
  // nibble pairs; rows unpacked once for all of them (up to
  // split_int8_inputs(m) inputs, the VNNI set reads them straight from the
  // matrix instead, in passes of a few). Each result equals that input's
  // affine_int8_rows result bit for bit.
  void (*affine_int8_inputs_rows)(const Linear& m, const std::int8_t* q, const float* q_scales, std::int64_t n,
                                  const float* sums, float* y, std::int64_t begin, std::int64_t end);
  // quantize_groups below.
  bool (*quantize_groups)(const float* x, std::int64_t cols, std::int64_t group, bool nibble_pairs, std::int8_t* q,
                          float* scales);
  // A tight loop of the instruction a family of products is built on: `run`
  // does `rounds` rounds on the calling thread and returns the multiply-adds
  // they made (one code times one input each), for setting a product's rate
  // against this CPU's peak.
  struct Peak {
    double (*run)(std::int64_t rounds);
    const char* instruction;
  };
  Peak int8_peak;   // the products on 8-bit inputs
  Peak float_peak;  // the products on float inputs
  // affine_int8_inputs_rows through the unpacked panels whatever n is, into
  // a block of the caller's: input j's row r at y[j * y_stride + r - begin].
  void (*affine_int8_panel_rows)(const Linear& m, const std::int8_t* q, const float* q_scales, std::int64_t n,
                                 const float* sums, float* y, std::int64_t y_stride, std::int64_t begin,
                                 std::int64_t end);
};

// Inputs up to which affine_int8_inputs_rows may run without panels (see
// there): its callers then give it whole outputs, not blocks of panels. 8-bit
// codes cost panels twice the unpacking (two nibble planes), so passes of a
// few stay cheaper for longer (measured: 1.15-1.24x at 32 and 40 inputs,
// even at 48; 4-bit codes even at 24 and behind at 32).
inline std::int64_t split_int8_inputs(const Linear& m) { return m.bits == 8 ? 40 : 24; }

// Whether affine_int8_rows takes this matrix.
inline bool int8_input_fits(const Linear& m) {
  return m.rows > 0 && !m.mxfp4 && (m.bits == 4 || m.bits == 8) && m.group_size > 0 && m.group_size % 32 == 0 &&
         m.group_size <= 512 && m.cols % m.group_size == 0;
}

// Whether the few-input products on 8-bit inputs of this CPU's set read
// m.interleaved_codes when it is there (the AVX2 set's, for 4-bit codes in
// whole 64-code groups), so a load with batched rows makes it for m.
bool reads_interleaved_codes(const Linear& m);

// Quantizes `cols` inputs per group of `group` to integers in [-127, 127]:
// scale = max |x| / 127 over the group, q = x / scale rounded to nearest
// (ties to even). For 4-bit codes (`nibble_pairs`) each 32-input block is
// stored as its 16 even inputs, then its 16 odd ones, the order in which a
// block's code bytes split into low and high nibbles. False when an input is
// not finite (the caller then keeps the float path). Every set gives the same
// result.
bool quantize_groups(const float* x, std::int64_t cols, std::int64_t group, bool nibble_pairs, std::int8_t* q,
                     float* scales);

const ProductKernels& portable_product_kernels();
#if defined(__x86_64__)
// Whether this CPU runs the AVX2 set (AVX2, FMA, F16C) and the AVX-512 VNNI
// set (AVX-512 F, BW, DQ, VL and VNNI on top).
bool avx2_kernels_run();
bool vnni_kernels_run();
const ProductKernels& avx2_product_kernels();
// The AVX2 set with the products on 8-bit inputs on 512-bit registers and
// vpdpbusd; the same results bit for bit.
const ProductKernels& vnni_product_kernels();
// The VNNI set with prompts' products of 4-bit codes through the tile unit
// where it runs (amx_kernels_run() in amx_products.h), else the VNNI set
// itself; the same results bit for bit.
const ProductKernels& amx_product_kernels();
// affine_inputs_rows on 512-bit registers (CPUs with AVX-512 F, DQ and VL)
// for 4-bit codes in groups of whole 64-code chunks and 2 to 8 inputs; other
// shapes go to the AVX2 set. Same results as every set, bit for bit.
void avx512_affine_inputs_rows(const Linear& m, const float* x, std::int64_t n, const float* sums, float* y,
                               std::int64_t begin, std::int64_t end);
// Whether the VNNI set's product of four 8-bit inputs (a batched step's four
// rows) keeps two sums per input. Where the 512-bit vpdpbusd issues every
// cycle (Intel's cores), four chains of one sum each leave it waiting on its
// own latency (measured 6-12% slower); where it takes two cycles (AMD's, two
// 256-bit halves), four suffice and four more sums cost the registers the
// block needs (measured 6% slower). The same results either way.
bool four_inputs_two_sums();
#if TOLVANE_TESTING
// 1: always two sums, -1: never, 0: by the CPU.
inline int four_inputs_two_sums_for_testing = 0;
#endif
#endif

// The fastest set this CPU runs; all sets give identical results.
const ProductKernels& product_kernels();

// The few-input product of a batched decode step (affine_inputs_rows) on the
// widest registers this CPU has; the same results as product_kernels()'s.
using AffineInputsRows = void (*)(const Linear& m, const float* x, std::int64_t n, const float* sums, float* y,
                                  std::int64_t begin, std::int64_t end);
AffineInputsRows batch_affine_inputs_rows();

}  // namespace nerrin
