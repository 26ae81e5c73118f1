// The decoder of the background-removal network: the two backbone passes
// (full and half size) merged per stage, squeezed, then decoded top-down
// through four blocks with deformable pyramids, lateral connections,
// input-patch branches and gradient gates. Evaluation is eager on LibTorch, so
// the barriers of a lazy array library are simply the order of the steps.
#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>

#include "compute-service/MLXBgRemove/birefnet_tensors.h"

namespace tolvane::birefnet {
namespace {

// Linear interpolation along one axis: output d is source i0[d] weighted by 1 − frac[d] plus
// source i1[d] weighted by frac[d].
struct Taps {
  at::Tensor i0, i1, frac;
};

// Corner-aligned source positions of every output index.
Taps taps(std::int64_t in, std::int64_t out, at::ScalarType dtype) {
  std::vector<std::int32_t> i0(out), i1(out);
  std::vector<float> frac(out);
  for (std::int64_t d = 0; d < out; ++d) {
    // First and last samples of both grids coincide. From 3 to 5 samples the positions are 0, 0.5,
    // 1, 1.5 and 2, so d = 3 blends sources 1 and 2 equally. A single output sample would divide
    // by zero, so it takes source 0.
    const double src = (out == 1 || in == 1) ? 0.0 : static_cast<double>(in - 1) * d / static_cast<double>(out - 1);
    const std::int64_t lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(src)), 0, in - 1);
    i0[d] = static_cast<std::int32_t>(lo);
    // At the last sample lo + 1 would lie past the end; the clamp makes both neighbours the same,
    // and frac is 0 there.
    i1[d] = static_cast<std::int32_t>(std::min(in - 1, lo + 1));
    frac[d] = static_cast<float>(src) - static_cast<float>(lo);
  }
  const auto ints = [](const std::vector<std::int32_t>& v) {
    return at::tensor(at::ArrayRef<std::int32_t>(v), at::kInt).to(at::kLong);
  };
  return {ints(i0), ints(i1), at::tensor(at::ArrayRef<float>(frac), at::kFloat).to(dtype)};
}

at::Tensor lateral(int n, const at::Tensor& t, const Weights& weights) {
  const std::string p = "decoder.lateral_block" + std::to_string(n) + ".conv";
  return conv(t, require(weights, p + ".weight"), lookup(weights, p + ".bias"), 0);
}

// The input-patch branch on the caller's input.
at::Tensor inputPatches(int n, const at::Tensor& x, std::int64_t h, std::int64_t w, const Weights& weights) {
  const std::string p = "decoder.ipt_blk" + std::to_string(n);
  const at::Tensor tiles = resize(patches(x, h, w), h, w);
  return convSame(p + ".conv_out", convSame(p + ".conv1", tiles, weights), weights);
}

at::Tensor cat(std::initializer_list<at::Tensor> parts) { return at::cat(std::vector<at::Tensor>(parts), 3); }

}  // namespace

// Bilinear resize of a [batch, height, width, channels] tensor, done as rows first and columns
// second. When the size already matches, the input tensor itself is returned, not a copy.
at::Tensor resize(const at::Tensor& t, std::int64_t outH, std::int64_t outW) {
  if (t.size(1) == outH && t.size(2) == outW) return t;
  const Taps rows = taps(t.size(1), outH, t.scalar_type());
  at::Tensor r = t.index_select(1, rows.i0) * (1 - rows.frac.reshape({1, outH, 1, 1})) +
                 t.index_select(1, rows.i1) * rows.frac.reshape({1, outH, 1, 1});
  const Taps cols = taps(t.size(2), outW, t.scalar_type());
  return r.index_select(2, cols.i0) * (1 - cols.frac.reshape({1, 1, outW, 1})) +
         r.index_select(2, cols.i1) * cols.frac.reshape({1, 1, outW, 1});
}

// Cuts the image into gh·gw tiles of h×w and stacks them as channels, so h and w must divide the
// image size or the reshape fails. Channels run by colour, then tile row, then tile column. With
// 1024 cut to 32, the pixel at row 33, column 0 of colour 0 lands at row 1, column 0, channel 32.
at::Tensor patches(const at::Tensor& t, std::int64_t h, std::int64_t w) {
  const std::int64_t b = t.size(0), gh = t.size(1) / h, gw = t.size(2) / w, c = t.size(3);
  return t.reshape({b, gh, h, gw, w, c}).permute({0, 2, 4, 5, 1, 3}).reshape({b, h, w, c * gh * gw});
}

at::Tensor decoderBlock(const std::string& prefix, const at::Tensor& t, const Weights& weights) {
  at::Tensor y = at::relu(batchNorm(prefix + ".bn_in", convSame(prefix + ".conv_in", t, weights), weights));
  y = asppDeformable(prefix + ".dec_att", y, weights);
  // No ReLU follows the last norm, so a block's output can be negative.
  return batchNorm(prefix + ".bn_out", convSame(prefix + ".conv_out", y, weights), weights);
}

at::Tensor asppDeformable(const std::string& a, const at::Tensor& t, const Weights& weights) {
  const auto branch = [&](const std::string& p, std::int64_t k) {
    return at::relu(batchNorm(p + ".bn", deformableConv(p + ".atrous_conv", t, k, weights), weights));
  };
  const at::Tensor a1 = branch(a + ".aspp1", 1);
  // The order of the parts is fixed by the checkpoint: conv1's kernel has its input channels laid
  // out as aspp1, the three deformable branches, then the pooled one.
  std::vector<at::Tensor> parts = {a1};
  const std::int64_t kernels[3] = {1, 3, 7};
  for (int i = 0; i < 3; ++i) parts.push_back(branch(a + ".aspp_deforms." + std::to_string(i), kernels[i]));
  // Averages over the whole grid to one value per channel; the result is later expanded to aspp1's
  // grid so that it can be joined.
  at::Tensor g = t.mean({1, 2}, /*keepdim=*/true);
  g = at::relu(batchNorm(a + ".global_avg_pool.2",
                         conv(g, require(weights, a + ".global_avg_pool.1.weight"), nullptr, 0), weights));
  parts.push_back(g.expand_as(a1));
  const at::Tensor joined = at::cat(parts, 3);
  return at::relu(batchNorm(a + ".bn1", conv(joined, require(weights, a + ".conv1.weight"), nullptr, 0), weights));
}

at::Tensor gradientGate(int level, const at::Tensor& t, const Weights& weights) {
  const std::string n = std::to_string(level);
  const at::Tensor y = at::relu(batchNorm("decoder.gdt_convs_" + n + ".1", convSame("decoder.gdt_convs_" + n + ".0", t, weights), weights));
  const std::string p = "decoder.gdt_convs_attn_" + n + ".0";
  const at::Tensor a = conv(y, require(weights, p + ".weight"), lookup(weights, p + ".bias"), 0);
  // The sigmoid lies between 0 and 1 and has one channel, which broadcasts: all channels at a
  // position are damped by the same factor.
  return t * at::sigmoid(a);
}

// Returns raw scores of shape [1, 1024, 1024, 1], with no sigmoid applied. Only a single 1024×1024
// image with channels last is accepted, since the input-patch kernels are sized for the tile
// counts of that resolution.
at::Tensor logits(const at::Tensor& x, const Weights& weights) {
  if (x.dim() != 4 || x.size(0) != 1 || x.size(1) != 1024 || x.size(2) != 1024 || x.size(3) != 3)
    throw GraphError::invalidInput();
  c10::InferenceMode inference;
  const at::Tensor input = x.to(at::kFloat).contiguous();
  const std::vector<at::Tensor> f = swin(input, weights);
  const std::vector<at::Tensor> g = swin(resize(input, 512, 512), weights);
  std::vector<at::Tensor> xs;
  // Half-size features are brought to the full pass's grid before joining, which doubles the
  // channel count per stage.
  for (std::size_t i = 0; i < f.size(); ++i)
    xs.push_back(cat({f[i], resize(g[i], f[i].size(1), f[i].size(2))}));
  const at::Tensor &x1 = xs[0], &x2 = xs[1], &x3 = xs[2], &x4 = xs[3];
  const std::int64_t S = x4.size(1), U = x4.size(2);
  // All stages are resized to the coarsest grid, so the squeeze block sees fine and coarse
  // features at one position.
  const at::Tensor cxt = cat({resize(x1, S, U), resize(x2, S, U), resize(x3, S, U), x4});
  at::Tensor d = decoderBlock("squeeze_module.0", cxt, weights);

  d = decoderBlock("decoder.decoder_block4", cat({d, inputPatches(5, input, S, U, weights)}), weights);
  d = gradientGate(4, d, weights);
  // Ordered from coarse to fine. Lateral and patch layers carry a number one higher than the block
  // they feed, so the numbers in a row differ on purpose.
  const struct {
    const at::Tensor& feature;
    int lateral, patch, block;
  } levels[] = {{x3, 4, 4, 3}, {x2, 3, 3, 2}, {x1, 2, 2, 1}};
  for (const auto& level : levels) {
    const std::int64_t h = level.feature.size(1), w = level.feature.size(2);
    // The previous output must be enlarged before the addition, and its width already equals that
    // of the lateral feature.
    d = resize(d, h, w) + lateral(level.lateral, level.feature, weights);
    d = decoderBlock("decoder.decoder_block" + std::to_string(level.block),
                     cat({d, inputPatches(level.patch, input, h, w, weights)}), weights);
    // The checkpoint holds gates for levels 4 to 2 only, so block 1 goes on ungated.
    if (level.block != 1) d = gradientGate(level.block, d, weights);
  }
  d = cat({resize(d, 1024, 1024), inputPatches(1, input, 1024, 1024, weights)});
  const at::Tensor& out = require(weights, "decoder.conv_out1.0.weight");
  return conv(d, out, lookup(weights, "decoder.conv_out1.0.bias"), 0);
}

}  // namespace tolvane::birefnet
