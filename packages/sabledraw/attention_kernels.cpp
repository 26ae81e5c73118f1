/*
 * Computes softmax attention for one head with AVX512-BF16 instructions. packHead lays keys and
 * values out in the order the loops read them. attendRows checks the processor and calls
 * attendVector, which takes one block of keys at a time and passes every strip of query rows over
 * it: scoreTile makes the scores, foldRow turns them into weights and updates each row's maximum
 * and sum, and mixTile adds the weighted values to a float output. Division by the sum comes last,
 * once all keys have been seen.
 */
#include "packages/sabledraw/attention_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "packages/sabledraw/vector_math.h"

// Enables the instructions for single functions, so the rest of the file can be built for a
// plainer processor. Such a function may run only after bf16AttentionLoops() has returned true.
#define TOLVANE_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,fma")))

namespace tolvane::sabledraw::kernels {
namespace {

using namespace avx512;

// A strip is 6 query rows: 6 x 64 scores, or 6 rows x 64 output columns,
// take 24 of the 32 vector registers as accumulators.
constexpr std::int64_t kStrip = 6;
// Four vectors of 16 scores. Padding to this multiple also keeps foldRow's steps of 32 keys and
// mixTile's key pairs whole.
constexpr std::int64_t kTileKeys = 64;

// Next multiple of `to` for n >= 0: roundUp(70, 64) is 133 / 64 * 64 = 128.
std::int64_t roundUp(std::int64_t n, std::int64_t to) { return (n + to - 1) / to * to; }

// Lanes of a group of 16 that hold one of the `left` real keys (none when
// left <= 0).
TOLVANE_AVX512 inline __mmask16 realKeys(std::int64_t left) { return left <= 0 ? 0 : tail(left); }

// Keys per block: keys and values of a block take about 64 KiB, so they
// stay in L2 while every strip of a caller's rows passes over them.
std::int64_t blockKeys(std::int64_t depth) {
  // Rounded down to whole tiles so that every block starts on a tile: depth 40 gives 409, then 384
  // keys. Depth 1024 gives 16, which rounds to 0, and the clamp lifts it to one tile of 64.
  return std::clamp<std::int64_t>(16384 / depth / kTileKeys * kTileKeys, kTileKeys, 512);
}

// Layout of a packed head, keys padded with zeros to whole tiles:
//   keys:   [key / 16][depth pair][key % 16][2]   (16 keys' pairs per vector)
//   values: [key pair][padded depth][2]            (a pair of keys per column)
struct Layout {
  // For 70 keys of depth 40: paddedKeys is 128, pairs 20 and paddedDepth 48, so 5120 key elements
  // are followed by 6144 value elements, 11264 in all.
  std::int64_t keys, depth, paddedKeys, pairs, paddedDepth;
  Layout(std::int64_t keyCount, std::int64_t d)
      : keys(keyCount), depth(d), paddedKeys(roundUp(keyCount, kTileKeys)), pairs(d / 2), paddedDepth(roundUp(d, 16)) {
    if (keyCount <= 0 || d <= 0 || d % 2 != 0 || d > kMaxAttentionDepth)
      throw std::invalid_argument("attention loops take an even depth of at most " +
                                  std::to_string(kMaxAttentionDepth) + " and at least one key");
  }
  std::int64_t keyElements() const { return paddedKeys * depth; }
  std::int64_t elements() const { return keyElements() + paddedKeys * paddedDepth; }
};

TOLVANE_AVX512_BF16 inline __m512bh pairs16(const std::uint16_t* p) {
  return reinterpret_cast<__m512bh>(_mm512_loadu_si512(p));
}

// Every lane of the result holds the same two numbers. memcpy reads them without assuming 4-byte
// alignment.
TOLVANE_AVX512_BF16 inline __m512bh broadcastPair(const std::uint16_t* p) {
  std::int32_t bits;
  std::memcpy(&bits, p, sizeof bits);
  return reinterpret_cast<__m512bh>(_mm512_set1_epi32(bits));
}

// scores[r][0..63] = q[r] . k[key] for the 64 keys of one tile.
TOLVANE_AVX512_BF16 void scoreTile(const std::uint16_t* const* q, std::int64_t pairs, const std::uint16_t* tile,
                                   float* scores, std::int64_t scoreStride) {
  __m512 acc[kStrip][4];
#pragma GCC unroll 6
  for (auto& row : acc)
#pragma GCC unroll 4
    for (auto& a : row) a = _mm512_setzero_ps();
  const std::int64_t group = pairs * 32;
  for (std::int64_t p = 0; p < pairs; ++p) {
    const std::uint16_t* kp = tile + p * 32;
    const __m512bh b0 = pairs16(kp), b1 = pairs16(kp + group), b2 = pairs16(kp + 2 * group),
                   b3 = pairs16(kp + 3 * group);
#pragma GCC unroll 6
    for (std::int64_t r = 0; r < kStrip; ++r) {
      // Each lane adds both products of depth pair p for its own key, so the 16 lanes of a vector
      // end as 16 separate dot products.
      const __m512bh a = broadcastPair(q[r] + 2 * p);
      acc[r][0] = _mm512_dpbf16_ps(acc[r][0], a, b0);
      acc[r][1] = _mm512_dpbf16_ps(acc[r][1], a, b1);
      acc[r][2] = _mm512_dpbf16_ps(acc[r][2], a, b2);
      acc[r][3] = _mm512_dpbf16_ps(acc[r][3], a, b3);
    }
  }
#pragma GCC unroll 6
  for (std::int64_t r = 0; r < kStrip; ++r)
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) _mm512_storeu_ps(scores + r * scoreStride + 16 * i, acc[r][i]);
}

// out[r][c..c+16*N) += sum over key pairs of weights[r][pair] . values[pair][c..].
template <int N>
TOLVANE_AVX512_BF16 void mixTile(const std::uint16_t* weights, std::int64_t weightStride, std::int64_t keyPairs,
                                 const std::uint16_t* values, std::int64_t valueStride, float* out,
                                 std::int64_t outStride) {
  // Every loop over rows and vectors unrolled, so the accumulators live in
  // registers.
  __m512 acc[kStrip][N];
#pragma GCC unroll 6
  // Starting from what out holds carries the sums over from earlier blocks; attendVector clears it
  // before the first one.
  for (std::int64_t r = 0; r < kStrip; ++r)
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) acc[r][i] = _mm512_loadu_ps(out + r * outStride + 16 * i);
  for (std::int64_t j = 0; j < keyPairs; ++j) {
    __m512bh b[N];
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) b[i] = pairs16(values + j * valueStride + 32 * i);
#pragma GCC unroll 6
    for (std::int64_t r = 0; r < kStrip; ++r) {
      // Weights of keys 2j and 2j + 1. Each lane adds both keys' contributions to one output
      // column.
      const __m512bh a = broadcastPair(weights + r * weightStride + 2 * j);
#pragma GCC unroll 4
      for (int i = 0; i < N; ++i) acc[r][i] = _mm512_dpbf16_ps(acc[r][i], a, b[i]);
    }
  }
#pragma GCC unroll 6
  for (std::int64_t r = 0; r < kStrip; ++r)
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) _mm512_storeu_ps(out + r * outStride + 16 * i, acc[r][i]);
}

// One row's scores of a block (`valid` real keys of `count`) into bfloat16
// weights against the row's running maximum, which it raises; returns the
// factor that brings earlier sums to the new maximum and adds the block's
// weights (as rounded) to `sum`.
TOLVANE_AVX512_BF16 float foldRow(const float* scores, std::int64_t count, std::int64_t valid, float scale,
                                  std::uint16_t* weights, float& maximum, float& sum) {
  __m512 top = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  // Padding keys are masked out: their zero vectors score 0, which would win over real scores that
  // are all negative.
  for (std::int64_t c = 0; c < valid; c += 16)
    top = _mm512_mask_max_ps(top, tail(valid - c), top, _mm512_loadu_ps(scores + c));
  // The maximum is taken before scaling, so scale must not be negative.
  const float raised = std::max(maximum, _mm512_reduce_max_ps(top) * scale);
  // Earlier weights were relative to the old maximum. When it goes from 2 to 3 they shrink by
  // exp(-1), about 0.37; an unchanged maximum gives exactly 1. The first block has nothing to
  // carry over and gets 0, without subtracting infinities.
  const float factor = maximum == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(maximum - raised);
  maximum = raised;
  const __m512 scale16 = _mm512_set1_ps(scale), max16 = _mm512_set1_ps(raised);
  __m512 total = _mm512_setzero_ps();
  for (std::int64_t c = 0; c < count; c += 32) {
    // Lanes past the real keys get weight 0, so padding adds nothing to the sum or the output.
    const __m512 e0 = _mm512_maskz_mov_ps(realKeys(valid - c),
                                          exponential(_mm512_fmsub_ps(_mm512_loadu_ps(scores + c), scale16, max16)));
    const __m512 e1 = _mm512_maskz_mov_ps(
        realKeys(valid - c - 16), exponential(_mm512_fmsub_ps(_mm512_loadu_ps(scores + c + 16), scale16, max16)));
    // The second argument fills the lower half, which keeps the weights in key order.
    const __m512bh w = _mm512_cvtne2ps_pbh(e1, e0);
    _mm512_storeu_si512(weights + c, reinterpret_cast<__m512i>(w));
    const __m512i bits = reinterpret_cast<__m512i>(w);
    // A bfloat16 is the upper half of a float, so shifting left by 16 yields the even keys'
    // weights, and masking off the low bits in the next step yields the odd ones. Summing the
    // rounded weights makes the divisor match what mixTile multiplies with.
    total = _mm512_add_ps(total, _mm512_castsi512_ps(_mm512_slli_epi32(bits, 16)));
    total = _mm512_add_ps(total, _mm512_castsi512_ps(_mm512_and_si512(bits, _mm512_set1_epi32(-65536))));
  }
  sum = sum * factor + _mm512_reduce_add_ps(total);
  return factor;
}

struct Workspace {
  std::vector<float> out, maximum, sum, scores;
  std::vector<std::uint16_t> weights;
};

TOLVANE_AVX512_BF16 void attendVector(const std::uint16_t* q, std::int64_t qStride, std::int64_t rows,
                                      const std::uint16_t* packed, const Layout& layout, float scale,
                                      std::uint16_t* o, std::int64_t oStride) {
  thread_local Workspace w;
  // Eight rows make 2 strips and 12 padded rows; the four surplus rows are computed but never
  // stored to o.
  const std::int64_t strips = (rows + kStrip - 1) / kStrip, padded = strips * kStrip;
  const std::int64_t width = layout.paddedDepth, block = blockKeys(layout.depth);
  w.out.assign(static_cast<std::size_t>(padded * width), 0.0f);
  w.maximum.assign(static_cast<std::size_t>(padded), -std::numeric_limits<float>::infinity());
  w.sum.assign(static_cast<std::size_t>(padded), 0.0f);
  // Scores and weights need no clearing, as each strip writes them before reading them.
  w.scores.resize(static_cast<std::size_t>(kStrip * block));
  w.weights.resize(static_cast<std::size_t>(kStrip * block));
  const std::uint16_t* values = packed + layout.keyElements();
  for (std::int64_t first = 0; first < layout.keys; first += block) {
    const std::int64_t valid = std::min(block, layout.keys - first);
    const std::int64_t count = roundUp(valid, kTileKeys);
    for (std::int64_t s = 0; s < strips; ++s) {
      // The last strip repeats its last row where it runs past `rows`.
      const std::uint16_t* qs[kStrip];
      for (std::int64_t r = 0; r < kStrip; ++r) qs[r] = q + std::min(s * kStrip + r, rows - 1) * qStride;
      for (std::int64_t t = 0; t < count; t += kTileKeys)
        scoreTile(qs, layout.pairs, packed + (first + t) * layout.depth, w.scores.data() + t, block);
      float* out = w.out.data() + s * kStrip * width;
      for (std::int64_t r = 0; r < kStrip; ++r) {
        const std::int64_t row = s * kStrip + r;
        const float factor = foldRow(w.scores.data() + r * block, count, valid, scale, w.weights.data() + r * block,
                                     w.maximum[row], w.sum[row]);
        // Earlier sums must be rescaled before mixTile adds weights that are relative to the new
        // maximum.
        if (factor != 1.0f)
          for (std::int64_t c = 0; c < width; c += 16)
            _mm512_storeu_ps(out + r * width + c, _mm512_mul_ps(_mm512_loadu_ps(out + r * width + c),
                                                                 _mm512_set1_ps(factor)));
      }
      const std::uint16_t* blockValues = values + first * width;
      for (std::int64_t c = 0; c < width; c += 64) {
        // width is a multiple of 16, so 64, 48, 32 or 16 columns are left here; depth 40 has width
        // 48 and takes the variant with N = 3.
        const std::int64_t left = std::min<std::int64_t>(64, width - c);
        const std::uint16_t* v = blockValues + 2 * c;
        if (left == 64) mixTile<4>(w.weights.data(), block, count / 2, v, 2 * width, out + c, width);
        else if (left == 48) mixTile<3>(w.weights.data(), block, count / 2, v, 2 * width, out + c, width);
        else if (left == 32) mixTile<2>(w.weights.data(), block, count / 2, v, 2 * width, out + c, width);
        else mixTile<1>(w.weights.data(), block, count / 2, v, 2 * width, out + c, width);
      }
    }
  }
  for (std::int64_t row = 0; row < rows; ++row) {
    // A row's best key has a weight of about 1, so with finite scores the sum stays well away from
    // 0.
    const __m512 inverse = _mm512_set1_ps(1.0f / w.sum[row]);
    for (std::int64_t c = 0; c < layout.depth; c += 16)
      store(o + row * oStride + c, tail(layout.depth - c),
            _mm512_mul_ps(_mm512_loadu_ps(w.out.data() + row * width + c), inverse));
  }
}

bool processorHasBf16Loops() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bf16");
}

}  // namespace

// The processor is asked once; later calls return the stored answer.
bool bf16AttentionLoops() {
  static const bool has = processorHasBf16Loops();
  return has;
}

std::int64_t packedHeadElements(std::int64_t keys, std::int64_t depth) { return Layout(keys, depth).elements(); }

// One pointer runs through packed from start to end, so the nesting of the loops is the layout
// itself. A change here needs the same change in scoreTile and mixTile.
void packHead(const std::uint16_t* k, std::int64_t kStride, const std::uint16_t* v, std::int64_t vStride,
              std::int64_t keys, std::int64_t depth, std::uint16_t* packed) {
  const Layout layout(keys, depth);
  std::uint16_t* out = packed;
  for (std::int64_t g = 0; g < layout.paddedKeys; g += 16)
    for (std::int64_t p = 0; p < layout.pairs; ++p)
      for (std::int64_t i = 0; i < 16; ++i, out += 2) {
        const bool real = g + i < keys;
        out[0] = real ? k[(g + i) * kStride + 2 * p] : 0;
        out[1] = real ? k[(g + i) * kStride + 2 * p + 1] : 0;
      }
  // Padding is written as zeros because even a zero weight times leftover infinite or NaN bits
  // would spoil the sums.
  for (std::int64_t j = 0; j < layout.paddedKeys; j += 2)
    for (std::int64_t c = 0; c < layout.paddedDepth; ++c)
      for (std::int64_t e = 0; e < 2; ++e, ++out) *out = j + e < keys && c < depth ? v[(j + e) * vStride + c] : 0;
}

void attendRows(const std::uint16_t* q, std::int64_t qStride, std::int64_t rows, const std::uint16_t* packed,
                std::int64_t keys, std::int64_t depth, float scale, std::uint16_t* o, std::int64_t oStride) {
  if (!bf16AttentionLoops()) throw std::logic_error("bfloat16 attention loops called on a processor without them");
  if (rows <= 0) return;
  // keys and depth must be those given to packHead, as the positions inside packed are worked out
  // from them again.
  attendVector(q, qStride, rows, packed, Layout(keys, depth), scale, o, oStride);
}

}  // namespace tolvane::sabledraw::kernels
