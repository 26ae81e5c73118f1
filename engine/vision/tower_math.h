#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/thread_pool.h"

// Row operations shared by the CPU towers. Norm statistics are taken in
// double so every tower agrees closely with its reference.
namespace nerrin::vision {

// out[r] = (x[r] - mean) / sqrt(var + eps) * weight + bias, per row of `width`.
// With a pool the rows are split over it; every row is computed the same way.
void layer_norm_rows(const float* x, std::int64_t rows, std::int64_t width, const float* weight, const float* bias,
                     float eps, float* out, ThreadPool* pool = nullptr);

// y = x / sqrt(mean(x^2) + eps) * weight over each row of `width` (no
// weight: plain scaling); the mean is taken in double. x and out may be the same.
void rms_norm_rows(const float* x, std::int64_t rows, std::int64_t width, const float* weight, float eps, float* out,
                   ThreadPool* pool = nullptr);

// rows[r][o] += bias[o].
void add_bias_rows(float* rows, std::int64_t count, const std::vector<float>& bias);

// x[i] += y[i].
void add_into(float* x, const float* y, std::int64_t count);

// GELU, tanh form: 0.5 v (1 + tanh(sqrt(2/pi) (v + 0.044715 v^3))).
void gelu_tanh(float* x, std::int64_t count, ThreadPool* pool = nullptr);
float gelu_tanh(float v);

// Bidirectional multi-head attention over n tokens (no mask, no positions):
// q, k, v and out are n rows of heads * head_dim. Each head runs as two
// matrix products through the engine's kernels (scores, then weighted
// values) with a softmax between them.
class Attention {
 public:
  void run(const float* q, const float* k, const float* v, std::int64_t n, std::int32_t heads, std::int32_t head_dim,
           float scale, float* out, ThreadPool& pool) {
    const std::int64_t width = static_cast<std::int64_t>(heads) * head_dim;
    run(q, k, v, width, n, heads, head_dim, scale, out, pool);
  }
  // The same with q, k and v rows `stride` floats apart (a fused qkv buffer).
  void run(const float* q, const float* k, const float* v, std::int64_t stride, std::int64_t n, std::int32_t heads,
           std::int32_t head_dim, float scale, float* out, ThreadPool& pool);

 private:
  std::vector<float> keys_;      // n x head_dim, one head
  std::vector<float> values_t_;  // head_dim x n, one head
  std::vector<float> queries_;   // n x head_dim, one head
  std::vector<float> scores_;    // n x n
  std::vector<float> head_out_;  // n x head_dim
};

}  // namespace nerrin::vision
