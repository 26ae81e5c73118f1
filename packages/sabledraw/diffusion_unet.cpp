// The UNet that predicts noise and the autoencoder that maps latents to
// pixels, in the diffusers layout.
#include <ATen/ATen.h>

#include <cmath>
#include <stdexcept>

#include "packages/sabledraw/diffusion_networks.h"

namespace tolvane::sabledraw::nets {
namespace {

std::string indexed(const std::string& path, std::size_t i) { return path + "." + std::to_string(i); }

// A list longer than the block count is accepted, and the UNet constructor never reads its extra
// entries. Only a shorter list is refused, because the constructor indexes these lists without
// further bounds checks.
void requireBlocks(const std::vector<std::int64_t>& list, std::size_t blocks, const char* name) {
  if (list.size() < blocks) throw std::invalid_argument(std::string("the UNet has fewer ") + name + " than blocks");
}

// An odd kernel k can be padded by (k - 1) / 2 on both sides and keep height and width unchanged:
// 3 pads by 1 and 5 by 2. An even kernel has no such symmetric padding.
void requireKernel(std::int64_t kernel) {
  if (kernel <= 0 || kernel % 2 == 0) throw std::invalid_argument("convolution kernels must be odd and positive");
}

}  // namespace

// Turns each number in t into cosines followed by sines along a new last axis, so [batch] becomes
// [batch, width] and [batch, ids] becomes [batch, ids, width]. The width must be even, because the
// result holds 2 * (width / 2) values.
at::Tensor sinusoidalEncoding(const at::Tensor& t, std::int64_t width) {
  const std::int64_t half = width / 2;
  // sigma_q = 10000^(-q / half), from 1 down to the minimum frequency.
  const float minimum = std::exp(18.420681f / static_cast<float>(width) - 9.2103405f);
  // s runs evenly from 1 to 0, and the division by half - 1 is why a single frequency is handled
  // apart. With width 4, minimum is exp(4.605 - 9.210) = 0.01 and s is {1, 0}, which gives the
  // frequencies {1, 0.01}.
  const at::Tensor s = half > 1 ? 1 - at::arange(half, at::kFloat) / static_cast<double>(half - 1)
                                : at::ones({half}, at::kFloat);
  const at::Tensor frequencies = at::exp(s * (0 - std::log(minimum)) + std::log(minimum));
  const at::Tensor a = t.to(at::kFloat).unsqueeze(-1) * frequencies;
  return at::cat({at::cos(a), at::sin(a)}, -1);
}

// The parameter paths built here must match the names in the weights. Self-attention takes its
// keys and values at the width of the image features, while attn2 takes them at memoryWidth, the
// width of the encoder output passed as memory.
void Transformer2D::init(Module& module, const std::string& path, std::int64_t channels, std::int64_t heads,
                         std::int64_t memoryWidth, std::int64_t depth) {
  norm.init(module, path + ".norm", 32, channels);
  projIn.init(module, path + ".proj_in", channels, channels);
  blocks.resize(static_cast<std::size_t>(depth));
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const std::string p = indexed(path + ".transformer_blocks", k);
    Block& block = blocks[k];
    block.norm1.init(module, p + ".norm1", channels);
    block.attn1.init(module, p + ".attn1", channels, heads, channels, false);
    block.norm2.init(module, p + ".norm2", channels);
    block.attn2.init(module, p + ".attn2", channels, heads, memoryWidth, false);
    block.norm3.init(module, p + ".norm3", channels);
    // linear1 and linear2 both widen to four times the channels because the forward pass
    // multiplies their outputs element by element; linear3 brings the product back to the width of
    // the residual sum.
    block.linear1.init(module, p + ".linear1", channels, 4 * channels);
    block.linear2.init(module, p + ".linear2", channels, 4 * channels);
    block.linear3.init(module, p + ".linear3", 4 * channels, channels);
  }
  projOut.init(module, path + ".proj_out", channels, channels);
}

// Channels are the last axis, so flattening the two middle axes gives one token per pixel: [2, 64,
// 64, 320] becomes [2, 4096, 320]. Each sub-layer normalises its own input and adds its result to
// the unnormalised y.
at::Tensor Transformer2D::operator()(const at::Tensor& x, const at::Tensor& memory) const {
  const std::int64_t b = x.size(0), c = x.size(3);
  at::Tensor y = projIn(norm(x).reshape({b, -1, c}));
  for (const Block& block : blocks) {
    at::Tensor z = block.norm1(y);
    y = y + block.attn1(z, z, z, std::nullopt);
    z = block.norm2(y);
    y = y + block.attn2(z, memory, memory, std::nullopt);
    z = block.norm3(y);
    // This is a gated feed-forward step, in which the GELU branch decides how much of the linear1
    // branch passes through. Swapping the two layers would load without a shape error but change
    // the result.
    y = y + block.linear3(block.linear1(z) * geluErf(block.linear2(z)));
  }
  // The token axis is unfolded to the input's shape before the outer residual, so the whole
  // transformer learns a correction to x.
  return projOut(y).reshape(x.sizes()) + x;
}

void UNetModel::TimestepEmbedding::init(Module& module, const std::string& path, std::int64_t in, std::int64_t width) {
  linear1.init(module, path + ".linear_1", in, width);
  linear2.init(module, path + ".linear_2", width, width);
}

at::Tensor UNetModel::TimestepEmbedding::operator()(const at::Tensor& x) const { return linear2(at::silu(linear1(x))); }

// Checks the configuration before any layer is built, then registers layers under the names the
// weights use. The widths computed here must agree with the order in which the forward pass pushes
// and pops skip tensors; a change to one side needs the same change to the other.
UNetModel::UNetModel(const UNetConfiguration& configuration) : config(configuration) {
  const UNetConfiguration& c = config;
  const std::size_t n = c.blockOutChannels.size();
  if (n == 0 || n > 8) throw std::invalid_argument("the UNet needs 1 to 8 blocks");
  requireBlocks(c.layersPerBlock, n, "layer counts");
  requireBlocks(c.transformerLayersPerBlock, n, "transformer depths");
  requireBlocks(c.numHeads, n, "head counts");
  requireBlocks(c.crossAttentionDimension, n, "cross-attention widths");
  if (c.downBlockTypes.size() < n || c.upBlockTypes.size() < n)
    throw std::invalid_argument("the UNet has fewer block types than blocks");
  requireKernel(c.convolutionInKernel);
  requireKernel(c.convolutionOutKernel);
  const std::int64_t b0 = c.blockOutChannels.front();
  const std::int64_t last = c.blockOutChannels.back();
  // The timestep vector is four times as wide as the first block, for example 1280 for 320, and
  // the resnets are all built to receive that width.
  const std::int64_t t = 4 * b0;
  const std::int64_t g = c.normNumGroups;

  convIn.init(module, "conv_in", c.inputChannels, b0, c.convolutionInKernel, 1, (c.convolutionInKernel - 1) / 2);
  timeEmbedding.init(module, "time_embedding", b0, t);
  // The extra embedding exists only when all three settings are present. Its input width has to
  // equal the pooled text width plus the number of time ids times additionTimeEmbedDimension,
  // since the forward pass joins those two parts.
  if (c.additionEmbedType == "text_time" && c.additionTimeEmbedDimension && c.projectionClassEmbeddingsInputDimension)
    addEmbedding.emplace().init(module, "add_embedding", *c.projectionClassEmbeddingsInputDimension, t);

  // The first width is repeated so that block i reads channels[i] and produces channels[i + 1].
  // Blocks {320, 640, 1280} give {320, 320, 640, 1280}, so block 0 goes from 320 to 320.
  std::vector<std::int64_t> channels{b0};
  channels.insert(channels.end(), c.blockOutChannels.begin(), c.blockOutChannels.end());
  downBlocks.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = indexed("down_blocks", i);
    Block& block = downBlocks[i];
    const std::int64_t out = channels[i + 1];
    const auto layers = static_cast<std::size_t>(c.layersPerBlock[i]);
    block.resnets.resize(layers);
    // Only the first resnet of a block changes the width; the others take and return out channels.
    for (std::size_t j = 0; j < layers; ++j)
      block.resnets[j].init(module, indexed(path + ".resnets", j), j == 0 ? channels[i] : out, out, g, t);
    if (c.downBlockTypes[i].find("CrossAttn") != std::string::npos) {
      block.attentions.resize(layers);
      for (std::size_t j = 0; j < layers; ++j)
        block.attentions[j].init(module, indexed(path + ".attentions", j), out, c.numHeads[i],
                                 c.crossAttentionDimension[i], c.transformerLayersPerBlock[i]);
    }
    // The last block keeps its resolution, so n blocks halve height and width n - 1 times.
    if (i + 1 < n) block.downsample.emplace().init(module, path + ".downsample", out, out, 3, 2, 1);
  }

  mid0.init(module, "mid_blocks.0", last, last, g, t);
  mid1.init(module, "mid_blocks.1", last, c.numHeads[n - 1], c.crossAttentionDimension[n - 1],
            c.transformerLayersPerBlock[n - 1]);
  mid2.init(module, "mid_blocks.2", last, last, g, t);

  // The last width is appended so that up[i + 2] also exists for the deepest block, whose input
  // comes from the middle blocks. The example above becomes {320, 320, 640, 1280, 1280}.
  std::vector<std::int64_t> up = channels;
  up.push_back(last);
  upBlocks.resize(n);
  for (std::size_t stored = 0; stored < n; ++stored) {
    // Up blocks are stored deepest first, but i still counts from the highest resolution. The
    // per-block settings, upBlockTypes included, are therefore read in the same order as for the
    // down blocks.
    const std::size_t i = n - 1 - stored;
    const std::string path = indexed("up_blocks", stored);
    Block& block = upBlocks[stored];
    const std::int64_t in = up[i], out = up[i + 1], prev = up[i + 2];
    // One resnet more than on the way down is needed to use up every skip tensor. Three blocks of
    // two layers push 1 + 6 + 2 = 9 tensors, and three up blocks of three resnets pop 9.
    const auto layers = static_cast<std::size_t>(c.layersPerBlock[i] + 1);
    block.resnets.resize(layers);
    for (std::size_t j = 0; j < layers; ++j) {
      // A resnet's input is the running tensor joined with one skip tensor. For the deepest of
      // {320, 640, 1280} the widths are 1280 + 1280, 1280 + 1280 and 1280 + 640; the last skip is
      // narrower because it was pushed by the downsampling of the block above.
      const std::int64_t width = (j == 0 ? prev : out) + (j + 1 == layers ? in : out);
      block.resnets[j].init(module, indexed(path + ".resnets", j), width, out, g, t);
    }
    if (c.upBlockTypes[i].find("CrossAttn") != std::string::npos) {
      block.attentions.resize(layers);
      for (std::size_t j = 0; j < layers; ++j)
        block.attentions[j].init(module, indexed(path + ".attentions", j), out, c.numHeads[i],
                                 c.crossAttentionDimension[i], c.transformerLayersPerBlock[i]);
    }
    if (i > 0) block.upsample.emplace().init(module, path + ".upsample", out, out, 3, 1, 1);
  }
  normOut.init(module, "conv_norm_out", g, b0);
  convOut.init(module, "conv_out", b0, c.outputChannels, c.convolutionOutKernel, 1, (c.convolutionOutKernel - 1) / 2);
}

// Expects [batch, height, width, channels]. With n blocks, height and width should be multiples of
// 2^(n - 1): an edge of 65 is downsampled to 33 and doubled to 66, which cannot be joined with its
// skip tensor of 65.
at::Tensor UNetModel::operator()(const at::Tensor& input, const at::Tensor& timestep, const at::Tensor& encoderX,
                                 const std::optional<std::pair<at::Tensor, at::Tensor>>& textTime) const {
  const at::ScalarType type = input.scalar_type();
  // The encoding is computed in 32-bit floats and converted to the input's type only afterwards,
  // so half precision does not blur large timesteps.
  at::Tensor temb = timeEmbedding(sinusoidalEncoding(timestep, config.blockOutChannels.front()).to(type));
  // Without an additional embedding in the configuration, textTime is ignored rather than refused.
  if (textTime && addEmbedding) {
    const auto& [pooled, timeIds] = *textTime;
    const at::Tensor e = sinusoidalEncoding(timeIds, *config.additionTimeEmbedDimension);
    // The encodings of one image's ids are laid end to end: six ids at width 256 give [batch, 6,
    // 256] and then [batch, 1536].
    const at::Tensor flat = e.reshape({e.size(0), -1}).to(type);
    temb = temb + (*addEmbedding)(at::cat({pooled.to(type), flat}, -1));
  }
  at::Tensor x = convIn(input);
  // The stack starts with the output of convIn, which the very last up resnet consumes.
  std::vector<at::Tensor> skips{x};
  for (const Block& block : downBlocks) {
    for (std::size_t j = 0; j < block.resnets.size(); ++j) {
      x = block.resnets[j](x, temb);
      if (!block.attentions.empty()) x = block.attentions[j](x, encoderX);
      skips.push_back(x);
    }
    if (block.downsample) {
      x = (*block.downsample)(x);
      skips.push_back(x);
    }
  }
  x = mid0(x, temb);
  x = mid1(x, encoderX);
  x = mid2(x, temb);
  for (const Block& block : upBlocks) {
    for (std::size_t j = 0; j < block.resnets.size(); ++j) {
      // Skips are taken in reverse order of pushing, which pairs each up resnet with features of
      // its own resolution. The running tensor comes first in the join, and the weights depend on
      // that order.
      x = at::cat({x, skips.back()}, -1);
      skips.pop_back();
      x = block.resnets[j](x, temb);
      if (!block.attentions.empty()) x = block.attentions[j](x, encoderX);
    }
    // Doubling comes after the block's resnets, so the next block starts at the resolution of the
    // skips it is about to pop.
    if (block.upsample) x = (*block.upsample)(upsampleNearest(x, 2));
  }
  return convOut(normOut.apply(x, true));
}

// ---- Autoencoder

void Autoencoder::Attention::init(Module& module, const std::string& path, std::int64_t channels, std::int64_t groups) {
  norm.init(module, path + ".group_norm", groups, channels);
  query.init(module, path + ".query_proj", channels, channels);
  key.init(module, path + ".key_proj", channels, channels);
  value.init(module, path + ".value_proj", channels, channels);
  out.init(module, path + ".out_proj", channels, channels);
}

// Self-attention over all pixels with a single head: the axis of length one stands where the heads
// would be, and height and width are merged into the token axis. The result is added to the
// unnormalised input.
at::Tensor Autoencoder::Attention::operator()(const at::Tensor& x) const {
  const std::int64_t b = x.size(0), c = x.size(3);
  const at::Tensor y = norm(x);
  const auto flat = [&](const at::Tensor& t) { return t.reshape({b, 1, -1, c}); };
  const at::Tensor o = attend(flat(query(y)), flat(key(y)), flat(value(y)), std::nullopt);
  return x + out(o.reshape(x.sizes()));
}

namespace {

// Shared by encoder and decoder. The empty option builds the resnets without a timestep input, so
// they must also be called with std::nullopt.
void initCoderMiddle(Autoencoder::Coder& coder, Module& module, const std::string& path, std::int64_t channels,
                     std::int64_t groups) {
  coder.mid0.init(module, path + ".mid_blocks.0", channels, channels, groups, std::nullopt);
  coder.mid1.init(module, path + ".mid_blocks.1", channels, groups);
  coder.mid2.init(module, path + ".mid_blocks.2", channels, channels, groups, std::nullopt);
}

void initCoderBlock(Autoencoder::Block& block, Module& module, const std::string& path, std::int64_t in,
                    std::int64_t out, std::int64_t layers, std::int64_t groups) {
  block.resnets.resize(static_cast<std::size_t>(layers));
  for (std::size_t k = 0; k < block.resnets.size(); ++k)
    block.resnets[k].init(module, indexed(path + ".resnets", k), k == 0 ? in : out, out, groups, std::nullopt);
}

// Serves both directions: the constructor gives encoder blocks only a downsample and decoder
// blocks only an upsample, and the end blocks have neither.
at::Tensor runCoderBlock(const Autoencoder::Block& block, at::Tensor x) {
  for (const ResnetBlock2D& resnet : block.resnets) x = resnet(x, std::nullopt);
  if (block.downsample) {
    // One row and one column of zeros after the last, then a stride-2 kernel.
    x = at::constant_pad_nd(x, {0, 0, 0, 1, 0, 1}, 0);
    // This convolution is built with padding 0 because the padding was just added by hand. An edge
    // of 64 becomes 65, and a kernel of 3 with stride 2 turns that into exactly 32.
    x = (*block.downsample)(x);
  }
  if (block.upsample) x = (*block.upsample)(upsampleNearest(x, 2));
  return x;
}

}  // namespace

Autoencoder::Autoencoder(const AutoencoderConfiguration& configuration) : config(configuration) {
  const AutoencoderConfiguration& c = config;
  const std::size_t n = c.blockOutChannels.size();
  if (n == 0 || n > 8) throw std::invalid_argument("the autoencoder needs 1 to 8 blocks");
  if (c.layersPerBlock <= 0 || c.latentChannelsIn <= 0)
    throw std::invalid_argument("the autoencoder needs layers and latent channels");
  const std::int64_t first = c.blockOutChannels.front(), last = c.blockOutChannels.back();
  const std::int64_t g = c.normNumGroups, l = c.latentChannelsIn;

  encoder.convIn.init(module, "encoder.conv_in", c.inputChannels, first, 3, 1, 1);
  std::vector<std::int64_t> down{first};
  down.insert(down.end(), c.blockOutChannels.begin(), c.blockOutChannels.end());
  encoder.blocks.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = indexed("encoder.down_blocks", i);
    initCoderBlock(encoder.blocks[i], module, path, down[i], down[i + 1], c.layersPerBlock, g);
    if (i + 1 < n) encoder.blocks[i].downsample.emplace().init(module, path + ".downsample", down[i + 1], down[i + 1], 3, 2, 0);
  }
  initCoderMiddle(encoder, module, "encoder", last, g);
  encoder.normOut.init(module, "encoder.conv_norm_out", g, last);
  // Twice the latent channels leave the encoder, because encode() splits them into a mean half and
  // a log-variance half.
  encoder.convOut.init(module, "encoder.conv_out", last, 2 * l, 3, 1, 1);

  decoder.convIn.init(module, "decoder.conv_in", l, last, 3, 1, 1);
  initCoderMiddle(decoder, module, "decoder", last, g);
  // The decoder walks the widths backwards: {128, 256, 512} gives {512, 512, 256, 128}, so its
  // first block keeps the width and its last one ends at 128, the width normOut expects.
  std::vector<std::int64_t> up{last};
  up.insert(up.end(), c.blockOutChannels.rbegin(), c.blockOutChannels.rend());
  decoder.blocks.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::string path = indexed("decoder.up_blocks", j);
    initCoderBlock(decoder.blocks[j], module, path, up[j], up[j + 1], c.layersPerBlock + 1, g);
    if (j + 1 < n) decoder.blocks[j].upsample.emplace().init(module, path + ".upsample", up[j + 1], up[j + 1], 3, 1, 1);
  }
  decoder.normOut.init(module, "decoder.conv_norm_out", g, first);
  decoder.convOut.init(module, "decoder.conv_out", first, c.outputChannels, 3, 1, 1);

  quantProj.init(module, "quant_proj", 2 * l, 2 * l);
  postQuantProj.init(module, "post_quant_proj", l, l);
}

// Returns the mean and the log variance of the latent distribution, without sampling from it.
std::pair<at::Tensor, at::Tensor> Autoencoder::encode(const at::Tensor& image) const {
  at::Tensor x = encoder.convIn(image);
  for (const Block& block : encoder.blocks) x = runCoderBlock(block, x);
  x = encoder.mid2(encoder.mid1(encoder.mid0(x, std::nullopt)), std::nullopt);
  x = quantProj(encoder.convOut(encoder.normOut.apply(x, true)));
  const std::int64_t l = config.latentChannelsIn;
  const float scaling = config.scalingFactor;
  // Multiplying a latent by s multiplies its variance by s squared, so the log variance grows by 2
  // * log(s); for s = 0.5 that is about -1.386. The scaling factor must be positive for the
  // logarithm to exist.
  return {x.narrow(-1, 0, l) * scaling, x.narrow(-1, l, l) + 2 * std::log(scaling)};
}

at::Tensor Autoencoder::decode(const at::Tensor& latent) const {
  // Dividing by the scaling factor undoes the scaling from encode() before any layer runs. The
  // middle blocks then come ahead of the up blocks, the mirror of the encoder's order.
  at::Tensor x = decoder.convIn(postQuantProj(latent / config.scalingFactor));
  x = decoder.mid2(decoder.mid1(decoder.mid0(x, std::nullopt)), std::nullopt);
  for (const Block& block : decoder.blocks) x = runCoderBlock(block, x);
  return decoder.convOut(decoder.normOut.apply(x, true));
}

}  // namespace tolvane::sabledraw::nets
