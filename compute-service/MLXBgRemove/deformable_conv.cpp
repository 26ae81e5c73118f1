// Modulated deformable convolution on the CPU: every kernel tap samples the
// input bilinearly at a learned fractional offset and is scaled by a learned
// weight. The samples of one kernel row are gathered into columns, then one
// matrix product per row does all the arithmetic on LibTorch's fast path.
// Splitting by kernel row bounds the column buffer to H·W·k·C values instead
// of H·W·k²·C (a seventh for k = 7).
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cmath>

#include "compute-service/MLXBgRemove/birefnet_tensors.h"

namespace tolvane::birefnet {

at::Tensor deformableColumns(const at::Tensor& x, const at::Tensor& offsets, const at::Tensor& modulation,
                             std::int64_t k, std::int64_t ky) {
  const std::int64_t H = x.size(0), W = x.size(1), C = x.size(2);
  const std::int64_t K2 = k * k, pad = k / 2;
  at::Tensor out = at::empty({H * W, k * C}, x.options());
  const float* inp = x.data_ptr<float>();
  const float* off = offsets.data_ptr<float>();
  const float* mask = modulation.data_ptr<float>();
  float* cols = out.data_ptr<float>();
  // Channels are innermost (channels-last), so the four corners and their
  // weights are worked out once per pixel and tap, and the channel loop reads
  // contiguous memory.
  at::parallel_for(0, H * W, 64, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t p = begin; p < end; ++p) {
      const std::int64_t h = p / W, w = p % W;
      for (std::int64_t kx = 0; kx < k; ++kx) {
        const std::int64_t kk = ky * k + kx;
        const float dy = off[p * 2 * K2 + 2 * kk];
        const float dx = off[p * 2 * K2 + 2 * kk + 1];
        const float m = mask[p * K2 + kk];
        const float sy = static_cast<float>(h - pad + ky) + dy;
        const float sx = static_cast<float>(w - pad + kx) + dx;
        float* dst = cols + (p * k + kx) * C;
        // Samples at -1 or beyond either edge see only zero padding.
        if (!(sy > -1.0f && sy < static_cast<float>(H) && sx > -1.0f && sx < static_cast<float>(W))) {
          std::fill(dst, dst + C, 0.0f);
          continue;
        }
        const float fy = std::floor(sy), fx = std::floor(sx);
        const std::int64_t y0 = static_cast<std::int64_t>(fy), x0 = static_cast<std::int64_t>(fx);
        const float ly = sy - fy, lx = sx - fx, hy = 1.0f - ly, hx = 1.0f - lx;
        const float* corner[4] = {nullptr, nullptr, nullptr, nullptr};
        float weight[4] = {0, 0, 0, 0};
        const auto take = [&](int i, std::int64_t yy, std::int64_t xx, float wgt) {
          if (yy >= 0 && yy <= H - 1 && xx >= 0 && xx <= W - 1) {
            corner[i] = inp + (yy * W + xx) * C;
            weight[i] = wgt;
          }
        };
        take(0, y0, x0, hy * hx);
        take(1, y0, x0 + 1, hy * lx);
        take(2, y0 + 1, x0, ly * hx);
        take(3, y0 + 1, x0 + 1, ly * lx);
        for (std::int64_t c = 0; c < C; ++c) {
          float v = 0.0f;
          for (int i = 0; i < 4; ++i)
            if (corner[i] != nullptr) v += weight[i] * corner[i][c];
          dst[c] = v * m;
        }
      }
    }
  });
  return out;
}

at::Tensor deformableConv(const std::string& prefix, const at::Tensor& x, std::int64_t k, const Weights& weights) {
  const std::int64_t H = x.size(1), W = x.size(2), C = x.size(3);
  const at::Tensor& offsetWeight = require(weights, prefix + ".offset_conv.weight");
  const at::Tensor offsets = conv(x, offsetWeight, lookup(weights, prefix + ".offset_conv.bias"), k / 2);
  const at::Tensor& modulatorWeight = require(weights, prefix + ".modulator_conv.weight");
  const at::Tensor modulation =
      at::sigmoid(conv(x, modulatorWeight, lookup(weights, prefix + ".modulator_conv.bias"), k / 2)) * 2.0;
  const at::Tensor& regular = require(weights, prefix + ".regular_conv.weight");  // [O, k, k, C]
  const std::int64_t O = regular.size(0);
  const at::Tensor input = x.reshape({H, W, C}).to(at::kFloat).contiguous();
  const at::Tensor off = offsets.reshape({H * W, 2 * k * k}).contiguous();
  const at::Tensor mod = modulation.reshape({H * W, k * k}).contiguous();
  at::Tensor sum;
  for (std::int64_t ky = 0; ky < k; ++ky) {
    const at::Tensor columns = deformableColumns(input, off, mod, k, ky);
    const at::Tensor slice = regular.select(1, ky).reshape({O, k * C});
    const at::Tensor partial = at::matmul(columns, slice.t());
    sum = ky == 0 ? partial : sum + partial;
  }
  return sum.reshape({1, H, W, O}).to(x.scalar_type());
}

}  // namespace tolvane::birefnet
