// The LibTorch side of the background-removal network. Include only in the
// few units that compute. Image-like tensors are channels-last [B, H, W, C];
// convolution kernels are [out, kh, kw, in] and reach LibTorch as
// channels-last views (a permutation, no copy).
#pragma once

#include <ATen/core/Tensor.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compute-service/MLXBgRemove/birefnet.h"

namespace tolvane::birefnet {

struct Weights::Impl {
  std::map<std::string, at::Tensor> arrays;
};

// The tensor under `key`, or none.
const at::Tensor* lookup(const Weights& weights, const std::string& key);
// The tensor under `key`; GraphError missingTensor(key) when absent.
const at::Tensor& require(const Weights& weights, const std::string& key);

// ---- Shared layers

// Stride `stride`, zero-pad `pad` on every side, dilation 1, one group.
at::Tensor conv(const at::Tensor& x, const at::Tensor& weight, const at::Tensor* bias, std::int64_t pad,
                std::int64_t stride = 1);
// conv(x, p.weight, k/2) + p.bias when present.
at::Tensor convSame(const std::string& prefix, const at::Tensor& x, const Weights& weights);
// x · p.weightᵀ + p.bias when present.
at::Tensor linear(const std::string& prefix, const at::Tensor& x, const Weights& weights);
// Over the last axis, epsilon 1e-5; p.weight and p.bias both required.
at::Tensor layerNorm(const std::string& prefix, const at::Tensor& x, const Weights& weights);
// x × m.scale + m.shift, the folded statistics.
at::Tensor batchNorm(const std::string& prefix, const at::Tensor& x, const Weights& weights);

// ---- Deformable convolution (modulated, stride 1, output size = input size)

// The bilinearly sampled, modulated columns of kernel row `ky`: [H·W, k·C],
// entry (p·k + kx)·C + c. x [H, W, C], offsets [H·W, 2k²] (dy, dx per tap),
// modulation [H·W, k²]; all contiguous float32.
at::Tensor deformableColumns(const at::Tensor& x, const at::Tensor& offsets, const at::Tensor& modulation,
                             std::int64_t k, std::int64_t ky);
// x [1, H, W, C] with the convolution under `prefix` (offset_conv,
// modulator_conv, regular_conv) → [1, H, W, O].
at::Tensor deformableConv(const std::string& prefix, const at::Tensor& x, std::int64_t k, const Weights& weights);

// ---- Swin backbone

// [nW, 144, 144] float32: -100 between tokens of different regions of the
// grid rolled by 6, 0 within one.
at::Tensor shiftMask(std::int64_t paddedH, std::int64_t paddedW);
at::Tensor swinBlock(const std::string& prefix, const at::Tensor& x, std::int64_t h, std::int64_t w, std::int64_t heads,
                     std::int64_t shift, const at::Tensor& mask, const Weights& weights);
// Image [B, H, W, 3] → the four stage outputs, stage 0 first.
std::vector<at::Tensor> swin(const at::Tensor& image, const Weights& weights);

// ---- Decoder

// Bilinear with corner alignment; the same tensor when the size is unchanged.
at::Tensor resize(const at::Tensor& t, std::int64_t outH, std::int64_t outW);
// The image cut into a grid of h×w tiles stacked as channels, colour-major.
at::Tensor patches(const at::Tensor& t, std::int64_t h, std::int64_t w);
at::Tensor decoderBlock(const std::string& prefix, const at::Tensor& t, const Weights& weights);
at::Tensor asppDeformable(const std::string& prefix, const at::Tensor& t, const Weights& weights);
at::Tensor gradientGate(int level, const at::Tensor& t, const Weights& weights);

// x [1, 1024, 1024, 3] normalised RGB → logits [1, 1024, 1024, 1] float32.
// GraphError invalidInput for any other shape, missingTensor for an absent
// required parameter.
at::Tensor logits(const at::Tensor& x, const Weights& weights);

}  // namespace tolvane::birefnet
