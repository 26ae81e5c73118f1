// The layers the three networks share, and the CLIP text encoder.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cmath>
#include <stdexcept>

#include "packages/sabledraw/attention_kernels.h"
#include "packages/sabledraw/diffusion_networks.h"
#include "packages/sabledraw/norm_kernels.h"

namespace tolvane::sabledraw::nets {
namespace {

// Attention scores held at once by one chunk: 16 Mi elements (64 MiB in
// float32), whatever the image size.
constexpr std::int64_t kScoreBudget = std::int64_t{16} << 20;

// Query rows one task of the fused bfloat16 attention takes: 16 strips
// share each block of keys while it is in L2.
constexpr std::int64_t kFusedQueryRows = 96;

void registerPair(Module& module, const std::string& path, at::Tensor& weight, at::Tensor& bias) {
  module.registerParameter(path + ".weight", &weight);
  module.registerParameter(path + ".bias", &bias);
}

}  // namespace

at::Tensor placeholder(at::IntArrayRef shape) {
  return at::empty(shape, at::TensorOptions().dtype(at::kFloat).device(at::kMeta));
}

void Linear::init(Module& module, const std::string& path, std::int64_t in, std::int64_t out, bool withBias) {
  hasBias = withBias;
  weight = placeholder({out, in});
  module.registerParameter(path + ".weight", &weight);
  if (withBias) {
    bias = placeholder({out});
    module.registerParameter(path + ".bias", &bias);
  }
}

at::Tensor Linear::operator()(const at::Tensor& x) const {
  return hasBias ? at::linear(x, weight, bias) : at::linear(x, weight);
}

void LayerNorm::init(Module& module, const std::string& path, std::int64_t width) {
  weight = placeholder({width});
  bias = placeholder({width});
  registerPair(module, path, weight, bias);
}

void GroupNorm::init(Module& module, const std::string& path, std::int64_t groupCount, std::int64_t channels) {
  if (groupCount <= 0 || channels % groupCount != 0)
    throw std::invalid_argument("group normalisation of " + std::to_string(channels) + " channels in " +
                                std::to_string(groupCount) + " groups: " + path);
  groups = groupCount;
  weight = placeholder({channels});
  bias = placeholder({channels});
  registerPair(module, path, weight, bias);
}

namespace {

// Element pointers as the normalisation loops take them.
const float* elements(const at::Tensor& t, float) { return t.data_ptr<float>(); }
float* mutableElements(at::Tensor& t, float) { return t.data_ptr<float>(); }
const std::uint16_t* elements(const at::Tensor& t, c10::BFloat16) {
  return reinterpret_cast<const std::uint16_t*>(t.data_ptr<c10::BFloat16>());
}
std::uint16_t* mutableElements(at::Tensor& t, c10::BFloat16) {
  return reinterpret_cast<std::uint16_t*>(t.data_ptr<c10::BFloat16>());
}

at::Tensor floatCopy(const at::Tensor& t) { return t.to(at::kFloat).contiguous(); }

// Group statistics and the normalisation of a [B, H, W, C] tensor in two
// passes over memory, parallel over pixel blocks; sums are kept in double
// across blocks, and everything is computed in 32-bit float whatever the
// element type. (LibTorch 1.13's own group norm is wrong for bfloat16
// channels-last input and needs float copies otherwise.)
template <typename T>
void groupNormKernel(const at::Tensor& x, at::Tensor& y, const at::Tensor& weight, const at::Tensor& bias,
                     std::int64_t groups, bool silu) {
  const std::int64_t batches = x.size(0), c = x.size(-1), pixels = x.numel() / (batches * c);
  const std::int64_t perGroup = c / groups;
  const auto* in = elements(x, T{});
  auto* out = mutableElements(y, T{});
  const at::Tensor w32 = floatCopy(weight), b32 = floatCopy(bias);
  const float* w = w32.data_ptr<float>();
  const float* bb = b32.data_ptr<float>();
  constexpr std::int64_t kBlock = 256;  // pixels a task sums
  const std::int64_t blocks = (pixels + kBlock - 1) / kBlock;
  std::vector<double> sums(static_cast<std::size_t>(batches * blocks * c * 2), 0.0);
  at::parallel_for(0, batches * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> s(static_cast<std::size_t>(c)), q(static_cast<std::size_t>(c));
    for (std::int64_t task = begin; task < end; ++task) {
      const std::int64_t b = task / blocks, first = (task % blocks) * kBlock;
      const std::int64_t last = std::min(pixels, first + kBlock);
      std::fill(s.begin(), s.end(), 0.0f);
      std::fill(q.begin(), q.end(), 0.0f);
      kernels::accumulateChannels(in + (b * pixels + first) * c, last - first, c, s.data(), q.data());
      double* partial = sums.data() + task * c * 2;
      for (std::int64_t k = 0; k < c; ++k) {
        partial[k] = s[k];
        partial[c + k] = q[k];
      }
    }
  });
  // Per channel: y = x * scale + shift, from its group's mean and deviation.
  std::vector<float> scale(static_cast<std::size_t>(batches * c)), shift(static_cast<std::size_t>(batches * c));
  for (std::int64_t b = 0; b < batches; ++b) {
    for (std::int64_t g = 0; g < groups; ++g) {
      double sum = 0, squares = 0;
      for (std::int64_t blk = 0; blk < blocks; ++blk) {
        const double* partial = sums.data() + (b * blocks + blk) * c * 2;
        for (std::int64_t k = g * perGroup; k < (g + 1) * perGroup; ++k) {
          sum += partial[k];
          squares += partial[c + k];
        }
      }
      const double n = static_cast<double>(pixels * perGroup);
      const double mean = sum / n;
      const double variance = std::max(0.0, squares / n - mean * mean);
      const double rstd = 1.0 / std::sqrt(variance + 1e-5);
      for (std::int64_t k = g * perGroup; k < (g + 1) * perGroup; ++k) {
        scale[b * c + k] = static_cast<float>(rstd * w[k]);
        shift[b * c + k] = static_cast<float>(bb[k] - mean * rstd * w[k]);
      }
    }
  }
  at::parallel_for(0, batches * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t task = begin; task < end; ++task) {
      const std::int64_t b = task / blocks, first = (task % blocks) * kBlock;
      const std::int64_t last = std::min(pixels, first + kBlock);
      const std::int64_t offset = (b * pixels + first) * c;
      kernels::scaleShiftRows(in + offset, out + offset, last - first, c, scale.data() + b * c, shift.data() + b * c,
                              silu);
    }
  });
}

template <typename T>
void layerNormKernel(const at::Tensor& x, at::Tensor& y, const at::Tensor& weight, const at::Tensor& bias) {
  const std::int64_t width = x.size(-1), rows = x.numel() / std::max<std::int64_t>(1, width);
  const auto* in = elements(x, T{});
  auto* out = mutableElements(y, T{});
  const at::Tensor w32 = floatCopy(weight), b32 = floatCopy(bias);
  const float* w = w32.data_ptr<float>();
  const float* b = b32.data_ptr<float>();
  at::parallel_for(0, rows, 16, [&](std::int64_t begin, std::int64_t end) {
    kernels::layerNormRows(in + begin * width, out + begin * width, end - begin, width, w, b, 1e-5f);
  });
}

}  // namespace

at::Tensor LayerNorm::operator()(const at::Tensor& x) const {
  // LibTorch 1.13 normalises bfloat16 rows five times slower than float.
  const at::ScalarType type = x.scalar_type();
  if ((type != at::kFloat && type != at::kBFloat16) || x.dim() == 0 || x.size(-1) != weight.size(0))
    return at::layer_norm(x, {weight.size(0)}, weight, bias, 1e-5);
  const at::Tensor input = x.contiguous();
  at::Tensor y = at::empty_like(input);
  if (type == at::kBFloat16) {
    layerNormKernel<c10::BFloat16>(input, y, weight, bias);
  } else {
    layerNormKernel<float>(input, y, weight, bias);
  }
  return y;
}

at::Tensor GroupNorm::operator()(const at::Tensor& x) const { return apply(x, false); }

at::Tensor GroupNorm::apply(const at::Tensor& x, bool silu) const {
  // Groups are runs of C / G neighbouring channels, normalised over every
  // pixel of one image.
  const at::Tensor input = x.contiguous();
  at::Tensor y = at::empty_like(input);
  if (input.scalar_type() == at::kBFloat16) {
    groupNormKernel<c10::BFloat16>(input, y, weight, bias, groups, silu);
  } else if (input.scalar_type() == at::kFloat) {
    groupNormKernel<float>(input, y, weight, bias, groups, silu);
  } else {
    throw std::invalid_argument("group normalisation takes float or bfloat16");
  }
  return y;
}

void Conv2d::init(Module& module, const std::string& path, std::int64_t in, std::int64_t out, std::int64_t kernel,
                  std::int64_t strideValue, std::int64_t paddingValue) {
  stride = strideValue;
  padding = paddingValue;
  weight = placeholder({out, kernel, kernel, in});
  bias = placeholder({out});
  registerPair(module, path, weight, bias);
}

namespace {

// Output pixels (all images) up to which a bfloat16 convolution takes the
// kept blocked kernel: measured 1.5-4x faster at 8x8 and 16x16 with
// 1280-2560 channels, and slower from 32x32 up, where LibTorch's
// channels-last path wins and its reordering is small against the work.
constexpr std::int64_t kPackedKernelPixels = 256;

}  // namespace

at::Tensor Conv2d::operator()(const at::Tensor& x) const {
  // Channels-last tensors seen as NCHW are LibTorch's channels-last format.
  const at::Tensor input = x.permute({0, 3, 1, 2});
  const std::int64_t k = weight.size(1);
  const std::int64_t outH = (x.size(1) + 2 * padding - k) / stride + 1, outW = (x.size(2) + 2 * padding - k) / stride + 1;
  // Only where the processor has bfloat16 products: elsewhere oneDNN's
  // bfloat16 convolutions are emulated, and refused without AVX-512.
  if (x.scalar_type() == at::kBFloat16 && weight.scalar_type() == at::kBFloat16 && kernels::bf16AttentionLoops() &&
      x.size(0) * outH * outW <= kPackedKernelPixels) {
    at::Tensor kernel;
    {
      const std::lock_guard lock(packed->mutex);
      if (!packed->source.is_same(weight) || packed->source.data_ptr() != weight.data_ptr()) {
        packed->kernel = at::mkldnn_reorder_conv2d_weight(weight.permute({0, 3, 1, 2}).contiguous().to_mkldnn(),
                                                          {padding, padding}, {stride, stride}, {1, 1}, 1);
        packed->source = weight;
      }
      kernel = packed->kernel;
    }
    return at::mkldnn_convolution(input, kernel, bias, {padding, padding}, {stride, stride}, {1, 1}, 1)
        .permute({0, 2, 3, 1})
        .contiguous();
  }
  const at::Tensor kernel = weight.permute({0, 3, 1, 2});
  return at::conv2d(input, kernel, bias, {stride, stride}, {padding, padding}).permute({0, 2, 3, 1}).contiguous();
}

void Embedding::init(Module& module, const std::string& path, std::int64_t count, std::int64_t width) {
  weight = placeholder({count, width});
  module.registerParameter(path + ".weight", &weight);
}


// x (1 + erf(x / sqrt 2)) / 2 in one pass: LibTorch's exact (not tanh) form.
at::Tensor geluErf(const at::Tensor& x) { return at::gelu(x); }

at::Tensor quickGelu(const at::Tensor& x) { return x * at::sigmoid(x * 1.702); }

namespace {

const std::uint16_t* bits(const at::Tensor& t) { return reinterpret_cast<const std::uint16_t*>(t.data_ptr<at::BFloat16>()); }

bool fusedAttentionFits(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                        const std::optional<at::Tensor>& mask) {
  if (mask || !kernels::bf16AttentionLoops()) return false;
  for (const at::Tensor* t : {&q, &k, &v})
    if (t->scalar_type() != at::kBFloat16 || t->dim() != 4 || t->size(-1) == 0 || t->stride(-1) != 1) return false;
  const std::int64_t depth = q.size(3);
  return depth % 2 == 0 && depth <= kernels::kMaxAttentionDepth && k.size(3) == depth && v.size(3) == depth &&
         k.size(2) > 0 && v.size(2) == k.size(2) && k.size(0) == q.size(0) && v.size(0) == q.size(0) &&
         k.size(1) == q.size(1) && v.size(1) == q.size(1);
}

// Heads' keys and values packed once, then every block of query rows of
// every head as one task. The result is [B, L, H, d] seen as [B, H, L, d],
// so merging the heads afterwards copies nothing.
at::Tensor attendFused(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const std::int64_t batch = q.size(0), heads = q.size(1), length = q.size(2), keys = k.size(2), depth = q.size(3);
  const std::int64_t perHead = kernels::packedHeadElements(keys, depth);
  at::Tensor packed = at::empty({batch * heads, perHead}, q.options().dtype(at::kShort));
  auto* packedBits = reinterpret_cast<std::uint16_t*>(packed.data_ptr<std::int16_t>());
  at::parallel_for(0, batch * heads, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t b = i / heads, h = i % heads;
      kernels::packHead(bits(k) + b * k.stride(0) + h * k.stride(1), k.stride(2),
                        bits(v) + b * v.stride(0) + h * v.stride(1), v.stride(2), keys, depth,
                        packedBits + i * perHead);
    }
  });
  at::Tensor out = at::empty({batch, length, heads, depth}, q.options());
  auto* outBits = reinterpret_cast<std::uint16_t*>(out.data_ptr<at::BFloat16>());
  const float scale = 1.0f / std::sqrt(static_cast<float>(depth));
  const std::int64_t blocks = (length + kFusedQueryRows - 1) / kFusedQueryRows;
  at::parallel_for(0, batch * heads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t task = begin; task < end; ++task) {
      const std::int64_t head = task / blocks, first = task % blocks * kFusedQueryRows;
      const std::int64_t b = head / heads, h = head % heads;
      kernels::attendRows(bits(q) + b * q.stride(0) + h * q.stride(1) + first * q.stride(2), q.stride(2),
                          std::min(kFusedQueryRows, length - first), packedBits + head * perHead, keys, depth, scale,
                          outBits + ((b * length + first) * heads + h) * depth, heads * depth);
    }
  });
  return out.transpose(1, 2);
}

}  // namespace

at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const std::optional<at::Tensor>& mask) {
  // bfloat16 heads on a processor with AVX512-BF16 take our fused loops:
  // LibTorch 1.13 has only the unfused path on the CPU, which writes every
  // score to memory and reads it back twice.
  if (fusedAttentionFits(q, k, v, mask)) return attendFused(q, k, v);
  const std::int64_t length = q.size(2);
  const std::int64_t keys = k.size(2);
  // Scaled once; LibTorch's batched products take the transposed keys as
  // they are. Splitting the rows further, per head and per thread, was
  // measured slower here: the products then run single-threaded on small
  // matrices.
  const at::Tensor qs = q * (1.0f / std::sqrt(static_cast<float>(q.size(-1))));
  const std::int64_t perRow = std::max<std::int64_t>(1, q.size(0) * q.size(1) * keys);
  const std::int64_t chunk = std::clamp<std::int64_t>(kScoreBudget / perRow, 1, length);
  const at::Tensor kt = k.transpose(-1, -2);
  std::vector<at::Tensor> parts;
  for (std::int64_t start = 0; start < length; start += chunk) {
    const std::int64_t rows = std::min(chunk, length - start);
    at::Tensor scores = at::matmul(qs.narrow(2, start, rows), kt);
    if (mask) scores.add_(mask->narrow(-2, start, rows));
    // For 16-bit scores LibTorch's softmax over the last axis computes in
    // 32-bit float and writes the 16-bit result in the same pass.
    const at::Tensor weights = at::softmax(scores, -1);
    parts.push_back(at::matmul(weights, v));
  }
  return parts.size() == 1 ? parts.front() : at::cat(parts, 2);
}

void MultiHeadAttention::init(Module& module, const std::string& path, std::int64_t width, std::int64_t headCount,
                              std::int64_t memoryWidth, bool projectionBias) {
  if (headCount <= 0 || width % headCount != 0)
    throw std::invalid_argument("attention width " + std::to_string(width) + " is not divisible by " +
                                std::to_string(headCount) + " heads: " + path);
  heads = headCount;
  query.init(module, path + ".query_proj", width, width, projectionBias);
  key.init(module, path + ".key_proj", memoryWidth, width, projectionBias);
  value.init(module, path + ".value_proj", memoryWidth, width, projectionBias);
  out.init(module, path + ".out_proj", width, width, true);
}

at::Tensor MultiHeadAttention::operator()(const at::Tensor& queries, const at::Tensor& keys, const at::Tensor& values,
                                          const std::optional<at::Tensor>& mask) const {
  const std::int64_t b = queries.size(0);
  const auto split = [&](const at::Tensor& x) { return x.reshape({b, x.size(1), heads, -1}).transpose(1, 2); };
  const at::Tensor o = attend(split(query(queries)), split(key(keys)), split(value(values)), mask);
  return out(o.transpose(1, 2).reshape({b, queries.size(1), -1}));
}

at::Tensor upsampleNearest(const at::Tensor& x, std::int64_t scale) {
  if (x.dim() != 4) throw std::invalid_argument("nearest upsampling takes [B, H, W, C]");
  const std::int64_t b = x.size(0), h = x.size(1), w = x.size(2), c = x.size(3);
  return x.reshape({b, h, 1, w, 1, c}).expand({b, h, scale, w, scale, c}).reshape({b, h * scale, w * scale, c});
}

void ResnetBlock2D::init(Module& module, const std::string& path, std::int64_t in, std::int64_t out,
                         std::int64_t groups, std::optional<std::int64_t> timeWidth) {
  norm1.init(module, path + ".norm1", groups, in);
  conv1.init(module, path + ".conv1", in, out, 3, 1, 1);
  if (timeWidth) timeEmbedding.emplace().init(module, path + ".time_emb_proj", *timeWidth, out);
  norm2.init(module, path + ".norm2", groups, out);
  conv2.init(module, path + ".conv2", out, out, 3, 1, 1);
  if (in != out) shortcut.emplace().init(module, path + ".conv_shortcut", in, out);
}

at::Tensor ResnetBlock2D::operator()(const at::Tensor& x, const std::optional<at::Tensor>& temb) const {
  at::Tensor h = conv1(norm1.apply(x, true));
  if (temb && timeEmbedding) {
    const at::Tensor t = (*timeEmbedding)(at::silu(*temb));
    h = h + t.reshape({t.size(0), 1, 1, t.size(1)});
  }
  h = conv2(norm2.apply(h, true));
  return h + (shortcut ? (*shortcut)(x) : x);
}

// ---- CLIP text encoder

at::Tensor causalMask(std::int64_t length, at::ScalarType type) {
  const double negative = type == at::kHalf ? -60000.0 : -1e9;
  const at::Tensor positions = at::arange(length, at::kLong);
  return (positions.unsqueeze(1) < positions.unsqueeze(0)).to(type) * negative;
}

CLIPTextModel::CLIPTextModel(const CLIPTextModelConfiguration& configuration) : config(configuration) {
  const CLIPTextModelConfiguration& c = config;
  if (c.numLayers <= 0 || c.modelDimensions <= 0 || c.maxLength <= 0 || c.vocabularySize <= 0)
    throw std::invalid_argument("the text encoder needs layers, a width, positions and a vocabulary");
  const std::int64_t d = c.modelDimensions;
  tokenEmbedding.init(module, "token_embedding", c.vocabularySize, d);
  positionEmbedding.init(module, "position_embedding", c.maxLength, d);
  layers.resize(static_cast<std::size_t>(c.numLayers));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string path = "layers." + std::to_string(i);
    Layer& layer = layers[i];
    layer.norm1.init(module, path + ".layer_norm1", d);
    layer.norm2.init(module, path + ".layer_norm2", d);
    layer.attention.init(module, path + ".attention", d, c.numHeads, d, true);
    layer.linear1.init(module, path + ".linear1", d, 4 * d);
    layer.linear2.init(module, path + ".linear2", 4 * d, d);
  }
  finalNorm.init(module, "final_layer_norm", d);
  if (c.projectionDimensions) projection.emplace().init(module, "text_projection", d, *c.projectionDimensions, false);
}

CLIPOutput CLIPTextModel::operator()(const at::Tensor& tokens) const {
  const std::int64_t n = tokens.size(1);
  if (n > config.maxLength) throw std::invalid_argument("token rows are longer than the position table");
  const at::Tensor ids = tokens.to(at::kLong);
  // The first largest id of a row is its end token (padding is 0).
  const at::Tensor endPositions = ids.argmax(-1);
  at::Tensor h = at::embedding(tokenEmbedding.weight, ids) + positionEmbedding.weight.narrow(0, 0, n);
  const at::Tensor mask = causalMask(n, h.scalar_type());
  CLIPOutput output;
  const bool fast = config.hiddenActivation == ClipActivation::fast;
  for (const Layer& layer : layers) {
    const at::Tensor y = layer.norm1(h);
    h = h + layer.attention(y, y, y, mask);
    const at::Tensor z = layer.linear1(layer.norm2(h));
    h = h + layer.linear2(fast ? quickGelu(z) : geluErf(z));
    output.hiddenStates.push_back(h);
  }
  output.lastHiddenState = finalNorm(h);
  const at::Tensor where = endPositions.reshape({-1, 1, 1}).expand({tokens.size(0), 1, h.size(-1)});
  output.pooled = output.lastHiddenState.gather(1, where).squeeze(1);
  if (projection) output.pooled = (*projection)(output.pooled);
  return output;
}

}  // namespace tolvane::sabledraw::nets
