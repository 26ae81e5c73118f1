/*
 * The numeric steps of a vision tower on row-major float matrices: norms, bias and residual
 * addition, GELU and multi-head attention. The norms and the GELU split their rows through
 * for_rows, which works because no row depends on another. Attention::run gathers one head at a
 * time into member buffers and leaves the heavy products to matmul, wrapping those buffers as
 * dense matrices.
 */
#include "engine/vision/tower_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/matrix_products.h"
#include "engine/vision/tensor_reading.h"

namespace nerrin::vision {
namespace {

// Runs fn over [0, n) in slices, on the pool when there is one.
template <typename F>
void for_rows(std::int64_t n, ThreadPool* pool, F&& fn) {
  // Without a pool, or with fewer than 64 items, fn runs once on the calling thread. It must
  // therefore give the same result for any split of the range.
  if (pool == nullptr || n < 64) {
    fn(0, n);
    return;
  }
  pool->parallel_for(
      static_cast<std::size_t>(n),
      [&](std::size_t begin, std::size_t end) { fn(static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end)); },
      16);
}

}  // namespace

void layer_norm_rows(const float* x, std::int64_t rows, std::int64_t width, const float* weight, const float* bias,
                     float eps, float* out, ThreadPool* pool) {
  for_rows(rows, pool, [&](std::int64_t first, std::int64_t last) {
  for (std::int64_t r = first; r < last; ++r) {
    const float* row = x + r * width;
    float* dst = out + r * width;
    // Sums are kept in double so that rounding does not build up over a wide row.
    double mean = 0;
    for (std::int64_t e = 0; e < width; ++e) mean += row[e];
    mean /= static_cast<double>(width);
    double var = 0;
    for (std::int64_t e = 0; e < width; ++e) {
      double d = row[e] - mean;
      var += d * d;
    }
    var /= static_cast<double>(width);
    // The epsilon sits inside the root, so a constant row, with variance 0, does not divide by
    // zero; its centred values are 0 and the output is just the bias.
    const double inv = 1.0 / std::sqrt(var + static_cast<double>(eps));
    for (std::int64_t e = 0; e < width; ++e) {
      // Mean and variance are complete before the first write, and each element is read before its
      // own slot is written, so out may be the same buffer as x.
      dst[e] = std::fma(static_cast<float>((row[e] - mean) * inv), weight[e], bias[e]);
    }
  }
  });
}

void rms_norm_rows(const float* x, std::int64_t rows, std::int64_t width, const float* weight, float eps, float* out,
                   ThreadPool* pool) {
  for_rows(rows, pool, [&](std::int64_t first, std::int64_t last) {
  for (std::int64_t r = first; r < last; ++r) {
    const float* row = x + r * width;
    float* dst = out + r * width;
    double sum = 0;
    for (std::int64_t e = 0; e < width; ++e) sum += static_cast<double>(row[e]) * row[e];
    // Unlike layer_norm_rows, no mean is removed. The row {3, 4} has mean square 12.5, so it is
    // scaled by about 0.283 to {0.85, 1.13}.
    const float inv = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(width) + static_cast<double>(eps)));
    // A null weight means plain normalisation. A given weight is multiplied in as it stands, so an
    // offset stored relative to one has to be added beforehand.
    if (weight != nullptr) {
      for (std::int64_t e = 0; e < width; ++e) dst[e] = row[e] * inv * weight[e];
    } else {
      for (std::int64_t e = 0; e < width; ++e) dst[e] = row[e] * inv;
    }
  }
  });
}

void add_bias_rows(float* rows, std::int64_t count, const std::vector<float>& bias) {
  // The bias length sets the row width, so rows must be packed with no gap between them; an empty
  // bias changes nothing.
  const std::int64_t width = static_cast<std::int64_t>(bias.size());
  for (std::int64_t r = 0; r < count; ++r) {
    float* row = rows + r * width;
    for (std::int64_t o = 0; o < width; ++o) row[o] += bias[static_cast<std::size_t>(o)];
  }
}

void add_into(float* x, const float* y, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) x[i] += y[i];
}

float gelu_tanh(float v) {
  const float a = 0.5f * v;
  const float p = (v * 0.044715f) * v;
  // u is v + 0.044715 * v^3, formed with one rounding, and 0.7978846 is sqrt(2 / pi). For v = 1, u
  // is 1.044715, the tanh about 0.682 and the result about 0.841.
  const float u = std::fma(p, v, v);
  return a * (std::tanh(u * 0.7978846f) + 1.0f);
}

void gelu_tanh(float* x, std::int64_t count, ThreadPool* pool) {
  for_rows(count, pool, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first; i < last; ++i) x[i] = gelu_tanh(x[i]);
  });
}

void Attention::run(const float* q, const float* k, const float* v, std::int64_t stride, std::int64_t n,
                    std::int32_t heads, std::int32_t head_dim, float scale, float* out, ThreadPool& pool) {
  const std::int64_t d = head_dim;
  const std::int64_t width = static_cast<std::int64_t>(heads) * d;
  // The buffers are members and keep their memory between calls, so one Attention must not run on
  // two threads at once. scores_ grows with the square of n: 4096 tokens need 16,777,216 floats,
  // or 64 MiB.
  keys_.resize(static_cast<std::size_t>(n * d));
  values_t_.resize(static_cast<std::size_t>(n * d));
  queries_.resize(static_cast<std::size_t>(n * d));
  scores_.resize(static_cast<std::size_t>(n * n));
  head_out_.resize(static_cast<std::size_t>(n * d));
  for (std::int32_t h = 0; h < heads; ++h) {
    // Head h takes d columns starting here: with 2 heads of 8, head 1 covers columns 8 to 15.
    // Input rows are stride floats apart, which may be more than width.
    const std::int64_t off = h * d;
    for (std::int64_t t = 0; t < n; ++t) {
      for (std::int64_t e = 0; e < d; ++e) {
        keys_[static_cast<std::size_t>(t * d + e)] = k[t * stride + off + e];
        // Scaling the queries here scales each dot product, so the scores need no extra pass.
        queries_[static_cast<std::size_t>(t * d + e)] = q[t * stride + off + e] * scale;
        // Stored column by column, one row of n per value dimension, because the second product
        // sums over tokens.
        values_t_[static_cast<std::size_t>(e * n + t)] = v[t * stride + off + e];
      }
    }
    // scores[t][j] = K_j . (scale Q_t): the keys act as the weight matrix.
    matmul(dense_linear("attention_keys", n, d, keys_.data()), queries_.data(), n, scores_.data(), pool);
    pool.parallel_for(
        static_cast<std::size_t>(n),
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t t = begin; t < end; ++t) {
            float* row = scores_.data() + t * static_cast<std::size_t>(n);
            // Softmax over one row. With the maximum subtracted, the largest term is exp(0) = 1,
            // so nothing overflows and z is at least 1 for finite scores.
            float m = -std::numeric_limits<float>::infinity();
            for (std::int64_t j = 0; j < n; ++j) m = std::max(m, row[j]);
            float z = 0;
            for (std::int64_t j = 0; j < n; ++j) {
              row[j] = std::exp(row[j] - m);
              z += row[j];
            }
            const float inv = 1.0f / z;
            for (std::int64_t j = 0; j < n; ++j) row[j] *= inv;
          }
        },
        16);
    // head_out[t][e] = sum_j V_j[e] p_tj: the transposed values act as the weight matrix.
    matmul(dense_linear("attention_values", d, n, values_t_.data()), scores_.data(), n, head_out_.data(), pool);
    // Puts the head's packed rows back into its own columns of out, whose rows are width floats
    // apart. The next head then overwrites the shared buffers.
    for (std::int64_t t = 0; t < n; ++t) {
      std::copy_n(head_out_.data() + t * d, d, out + t * width + off);
    }
  }
}

}  // namespace nerrin::vision
