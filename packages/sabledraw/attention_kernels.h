// Scaled dot-product attention of one head on bfloat16 rows (bit patterns),
// for processors with AVX512-BF16. A strip of query rows meets one block of
// keys at a time: its scores are computed in float, folded into a running
// maximum and sum per row and multiplied into a float output at once, so
// no score matrix is ever stored and what a strip touches stays in L1/L2.
// Attention weights are rounded to bfloat16 before they meet the values
// (as a bfloat16 softmax would round them); the output is rounded once, to
// nearest even. Results do not depend on how callers split rows: each row
// sums its keys in the same order.
//
// The callers split heads and query rows across threads; these run on one.
#pragma once

#include <cstdint>

namespace tolvane::sabledraw::kernels {

// Whether the processor runs the loops below.
bool bf16AttentionLoops();

// The deepest head the loops take (so one block of keys and values stays
// in L2).
constexpr std::int64_t kMaxAttentionDepth = 1024;

// 16-bit elements of one head's keys and values in the layout attendRows
// reads. depth is even and at most kMaxAttentionDepth.
std::int64_t packedHeadElements(std::int64_t keys, std::int64_t depth);

// Key row i at k + i * kStride, value row i at v + i * vStride, each of
// `depth` contiguous values, into `packed` (packedHeadElements long).
void packHead(const std::uint16_t* k, std::int64_t kStride, const std::uint16_t* v, std::int64_t vStride,
              std::int64_t keys, std::int64_t depth, std::uint16_t* packed);

// For query rows q + i * qStride, i < rows: o[i] = sum_j w_ij v[j], with w_i
// the softmax over j of scale * (q[i] . k[j]).
void attendRows(const std::uint16_t* q, std::int64_t qStride, std::int64_t rows, const std::uint16_t* packed,
                std::int64_t keys, std::int64_t depth, float scale, std::uint16_t* o, std::int64_t oStride);

}  // namespace tolvane::sabledraw::kernels
