// The residual-in-residual dense block network (RRDBNet) of 4x
// super-resolution, computed on the array library in float32 from a weights
// file in the array library's channels-last layout: every convolution layer
// has NAME.weight (out, kernel height, kernel width, in) and NAME.bias (out).
// The feature and growth widths follow from the tensors' shapes.
//
//   lrelu(v) = max(v, 0.2 v); conv: 3x3, stride 1, padding 1, plus bias
//   f = conv_first(x)
//   h = f; for each trunk block i: t = rdb3(rdb2(rdb1(h))); h = 0.2 t + h
//   y = f + conv_body(h)
//   y = lrelu(conv_up1(2x nearest(y))); y = lrelu(conv_up2(2x nearest(y)))
//   out = conv_last(lrelu(conv_hr(y)))
//   rdb(x) with convs c1..c5 over the growing concatenation [x, x1, ...]:
//   x1..x4 = lrelu(c_k([x, x1, .., x_{k-1}])), x5 = c5([x, .., x4]);
//   returns 0.2 x5 + x
//
// This header never includes LibTorch.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/array/array_weights.h"

namespace tolvane::upscale {

inline constexpr char kGraphErrorDomain[] = "RRDBNet.GraphError";
enum class GraphErrorCase { missingTensor = 0, missingBlocks = 1 };

// The number of trunk blocks: one more than the largest decimal index i of a
// name "body.<i>.…", or 0 without one.
int blockCount(const array::Weights& weights);

// The network's layers ready to compute with (transposed once per job).
class RRDBNet {
 public:
  // Throws DomainError kGraphErrorDomain missingBlocks ("Upscale checkpoint
  // has no RRDB blocks") when the weights have no trunk block.
  explicit RRDBNet(const array::Weights& weights);
  ~RRDBNet();
  RRDBNet(RRDBNet&&) noexcept;

  int blocks() const;
  // RGB values 0..1, rows top to bottom (height x width x 3) in; the network's
  // output (4 height x 4 width x 3), not clipped. A layer the network reaches
  // and the weights lack throws DomainError kGraphErrorDomain missingTensor
  // ("Upscale checkpoint is missing <layer>.weight/.bias").
  std::vector<float> forward(std::span<const float> rgb, std::int64_t height, std::int64_t width) const;

  struct Layers;

 private:
  std::unique_ptr<Layers> layers_;
};

}  // namespace tolvane::upscale
