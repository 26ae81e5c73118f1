// The VAE decoder: 32 latent channels to RGB, 8 times larger in each
// direction, channels-last and in float32 throughout.
#include <ATen/ATen.h>

#include <cmath>
#include <stdexcept>

#include "compute-service/Flux2Image/flux2_networks.h"

namespace tolvane::flux2 {
namespace {

// The size test comes first, so a text shorter than the prefix is simply no match; "bn.x" against
// "decoder." yields false.
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void VAEDecoder::Conv::init(Module& module, const std::string& path, std::int64_t in, std::int64_t out,
                            std::int64_t kernel) {
  // Kernels are held as [out, kh, kw, in], the layout sanitize produces; the call operator turns
  // them back into [out, in, kh, kw] for LibTorch.
  weight = placeholder({out, kernel, kernel, in});
  bias = placeholder({out});
  // The module receives the address of the member, so a layer should stay at its place in memory
  // once it has been initialised.
  module.registerParameter(path + ".weight", &weight);
  module.registerParameter(path + ".bias", &bias);
}

// Stride is 1 and the padding is half the kernel, so height and width are kept for the odd kernels
// used here: 3 pads by 1, 1 pads by 0.
at::Tensor VAEDecoder::Conv::operator()(const at::Tensor& x) const {
  // Channels-last tensors seen as NCHW are LibTorch's channels-last format.
  const std::int64_t pad = weight.size(1) / 2;
  return at::conv2d(x.permute({0, 3, 1, 2}), weight.permute({0, 3, 1, 2}), bias, {1, 1}, {pad, pad})
      .permute({0, 2, 3, 1})
      .contiguous();
}

void VAEDecoder::GroupNorm::init(Module& module, const std::string& path, std::int64_t channels,
                                 std::int64_t groupCount, double epsilon) {
  // The zero test stands before the remainder, which would otherwise divide by zero. An even split
  // is required because the call operator cuts the channels into groups of c / groups.
  if (groupCount <= 0 || channels % groupCount != 0)
    throw std::invalid_argument("group normalisation of " + std::to_string(channels) + " channels in " +
                                std::to_string(groupCount) + " groups: " + path);
  groups = groupCount;
  eps = epsilon;
  weight = placeholder({channels});
  bias = placeholder({channels});
  module.registerParameter(path + ".weight", &weight);
  module.registerParameter(path + ".bias", &bias);
}

at::Tensor VAEDecoder::GroupNorm::operator()(const at::Tensor& x) const {
  // A group is a run of C / G neighbouring channels over every pixel.
  const std::int64_t b = x.size(0), c = x.size(-1);
  // For x of {1, 4, 4, 64} and 32 groups this is {1, 16, 32, 2}: 16 pixels, 32 groups, 2 channels
  // each.
  const at::Tensor grouped = x.reshape({b, -1, groups, c / groups});
  // Reducing over pixels and over the channels inside a group leaves {b, 1, groups, 1}, which
  // broadcasts back over grouped. The variance divides by N, not N - 1.
  const auto [var, mean] = at::var_mean(grouped, {1, 3}, /*unbiased=*/false, /*keepdim=*/true);
  // Adding eps under the root keeps a constant group, whose variance is 0, finite. Scale and shift
  // come after the reshape because they are per channel, not per group.
  return ((grouped - mean) * at::rsqrt(var + eps)).reshape(x.sizes()) * weight + bias;
}

// Registers the layers under the names that sanitize lets through, so path strings and tensor
// names have to agree. Widths are followed from the widest block down, with previous carrying the
// channel count from one block to the next.
VAEDecoder::VAEDecoder(VAEConfig config) : config_(std::move(config)) {
  const VAEConfig& c = config_;
  if (c.blockOutChannels.empty()) throw std::invalid_argument("VAE without blocks");
  const std::int64_t top = c.blockOutChannels.back();
  postQuant_.init(module, "post_quant_conv", c.latentChannels, c.latentChannels, 1);
  convIn_.init(module, "decoder.conv_in", c.latentChannels, top, 3);
  initResnet(mid0_, "decoder.mid_block.resnets.0", top, top);
  initResnet(mid1_, "decoder.mid_block.resnets.1", top, top);
  const std::string a = "decoder.mid_block.attentions.0";
  midAttention_.norm.init(module, a + ".group_norm", top, c.groups, c.eps);
  midAttention_.q.init(module, a + ".to_q", top, top, true);
  midAttention_.k.init(module, a + ".to_k", top, top, true);
  midAttention_.v.init(module, a + ".to_v", top, top, true);
  midAttention_.out.init(module, a + ".to_out.0", top, top, true);
  std::int64_t previous = top;
  const std::size_t blocks = c.blockOutChannels.size();
  // Sized in full before any init, because init hands out addresses of tensors inside the blocks
  // and a later growth would move them.
  up_.resize(blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    // The configuration lists widths in the opposite order: {128, 256, 512, 512} is walked as 512,
    // 512, 256, 128.
    const std::int64_t out = c.blockOutChannels[blocks - 1 - k];
    const std::string p = "decoder.up_blocks." + std::to_string(k);
    UpBlock& block = up_[k];
    block.resnets.resize(static_cast<std::size_t>(c.layersPerBlock + 1));
    // Only the first residual block of an up block may change the width; the rest map out to out.
    for (std::size_t r = 0; r < block.resnets.size(); ++r)
      initResnet(block.resnets[r], p + ".resnets." + std::to_string(r), r == 0 ? previous : out, out);
    // The last block does not enlarge, so n blocks double the size n - 1 times: four blocks give 2
    // · 2 · 2 = 8.
    if (k + 1 < blocks) {
      block.upsampler.emplace();
      block.upsampler->init(module, p + ".upsamplers.0.conv", out, out, 3);
    }
    previous = out;
  }
  normOut_.init(module, "decoder.conv_norm_out", previous, c.groups, c.eps);
  convOut_.init(module, "decoder.conv_out", previous, 3, 3);
}

void VAEDecoder::initResnet(Resnet& r, const std::string& path, std::int64_t in, std::int64_t out) {
  r.norm1.init(module, path + ".norm1", in, config_.groups, config_.eps);
  r.conv1.init(module, path + ".conv1", in, out, 3);
  r.norm2.init(module, path + ".norm2", out, config_.groups, config_.eps);
  r.conv2.init(module, path + ".conv2", out, out, 3);
  // The shortcut exists just where the widths differ, since the sum in resnet needs both sides to
  // have the same channel count.
  if (in != out) {
    r.shortcut.emplace();
    r.shortcut->init(module, path + ".conv_shortcut", in, out, 1);
  }
}

// Splits a checkpoint into the decoder's own tensors and the two batch statistics, which are
// returned separately as float32. Names with neither decoder prefix are dropped.
VAEWeights VAEDecoder::sanitize(array::Weights checkpoint) {
  VAEWeights out;
  for (auto& [name, entry] : checkpoint.impl().arrays) {
    if (name == "bn.running_mean") out.mean = entry.tensor.to(at::kFloat);
    if (name == "bn.running_var") out.variance = entry.tensor.to(at::kFloat);
    if (!startsWith(name, "decoder.") && !startsWith(name, "post_quant_conv.")) continue;
    // Tensors of a rank other than 4, such as biases, keep their layout.
    array::Weights::Impl::Entry kept = entry;
    // Checkpoint kernels are [out, in, kh, kw]; the decoder holds [out, kh, kw, in].
    if (kept.tensor.dim() == 4) kept.tensor = kept.tensor.permute({0, 2, 3, 1}).contiguous();
    out.decoder.impl().arrays[name] = kept;
  }
  return out;
}

at::Tensor VAEDecoder::resnet(const Resnet& r, const at::Tensor& x) const {
  at::Tensor h = r.conv1(at::silu(r.norm1(x)));
  h = r.conv2(at::silu(r.norm2(h)));
  return (r.shortcut ? (*r.shortcut)(x) : x) + h;
}

// Treats the picture as a sequence of h · w tokens of c values with a head axis of 1, so a 32 × 32
// input gives 1024 tokens. The result is folded back to {b, h, w, c} to be added to the input.
at::Tensor VAEDecoder::spatialAttention(const Attention& a, const at::Tensor& x) const {
  const std::int64_t b = x.size(0), h = x.size(1), w = x.size(2), c = x.size(3);
  const at::Tensor n = a.norm(x).reshape({b, 1, h * w, c});
  const at::Tensor o = attention(a.q(n), a.k(n), a.v(n));
  return x + a.out(o).reshape({b, h, w, c});
}

at::Tensor VAEDecoder::operator()(const at::Tensor& latent) const {
  at::Tensor x = convIn_(postQuant_(latent.to(at::kFloat)));
  x = resnet(mid0_, x);
  x = spatialAttention(midAttention_, x);
  x = resnet(mid1_, x);
  for (const UpBlock& block : up_) {
    for (const Resnet& r : block.resnets) x = resnet(r, x);
    if (block.upsampler) {
      const std::int64_t b = x.size(0), h = x.size(1), w = x.size(2), c = x.size(3);
      // Nearest-neighbour doubling: the two axes of size 1 are expanded to 2, which repeats each
      // pixel in a 2 × 2 square, and the reshape merges them into height and width.
      x = x.view({b, h, 1, w, 1, c}).expand({b, h, 2, w, 2, c}).reshape({b, 2 * h, 2 * w, c});
      x = (*block.upsampler)(x);
    }
  }
  return convOut_(at::silu(normOut_(x)));
}

}  // namespace tolvane::flux2
