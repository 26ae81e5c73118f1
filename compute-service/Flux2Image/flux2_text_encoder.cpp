// The layers the image networks share, and the text encoder.
#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "compute-service/Flux2Image/flux2_networks.h"

namespace tolvane::flux2 {
namespace {

// Attention scores held at once: 8 Mi elements (32 MiB in float32) per
// chunk of query rows, whatever the sequence length.
constexpr std::int64_t kScoreBudget = std::int64_t{8} << 20;

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Split-half rotation (dimension d pairs with d + D/2) of x [B, H, T, D].
at::Tensor rotateHalf(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const std::int64_t half = x.size(-1) / 2;
  const at::Tensor xf = x.to(at::kFloat);
  const at::Tensor x1 = xf.narrow(-1, 0, half), x2 = xf.narrow(-1, half, half);
  return at::cat({x1 * cos - x2 * sin, x2 * cos + x1 * sin}, -1).to(x.scalar_type());
}

}  // namespace

// A meta tensor carries shape and type but no storage. Networks can therefore be built, and their
// parameters counted, before any weight memory exists.
at::Tensor placeholder(at::IntArrayRef shape) {
  return at::empty(shape, at::TensorOptions().dtype(at::kFloat).device(at::kMeta));
}

// The module receives the address of the member, so a layer must stay where it is once init has
// run. The weight is [out, in], the layout at::linear takes.
void Linear::init(Module& module, const std::string& path, std::int64_t in, std::int64_t out, bool withBias) {
  weight = placeholder({out, in});
  module.registerParameter(path + ".weight", &weight);
  // The bias stays undefined here, which is what the call operator tests.
  if (!withBias) return;
  bias = placeholder({out});
  module.registerParameter(path + ".bias", &bias);
}

at::Tensor Linear::operator()(const at::Tensor& x) const {
  // The input follows the weight's type, so the result also comes out in the weight's type rather
  // than the caller's.
  const at::Tensor input = x.scalar_type() == weight.scalar_type() ? x : x.to(weight.scalar_type());
  return bias.defined() ? at::linear(input, weight, bias) : at::linear(input, weight);
}

void RMSNorm::init(Module& module, const std::string& path, std::int64_t width, double epsilon) {
  eps = epsilon;
  weight = placeholder({width});
  module.registerParameter(path + ".weight", &weight);
}

// Divides by the root mean square over the last dimension, then applies the learned scale. For (3,
// 4) the norm is 5, the mean square 25 / 2 = 12.5 and the factor about 0.283, giving about (0.85,
// 1.13) before the weight. The in-place steps only touch fresh float32 temporaries, never x.
at::Tensor RMSNorm::operator()(const at::Tensor& x) const {
  const at::Tensor xf = x.to(at::kFloat);
  const at::Tensor scale = at::rsqrt(at::linalg_vector_norm(xf, 2, {-1}, /*keepdim=*/true).square_().div_(x.size(-1)).add_(eps));
  return at::mul(xf, scale).mul_(weight).to(x.scalar_type());
}

// Takes q as [B, H, T, D] and k, v as [B, K, S, D], where K divides H, and returns [B, H, T, D] in
// q's type. The mask is added to the scores, so 0 keeps a position and a hugely negative value
// hides it. One [T, S] mask serves each batch entry and head.
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                     const std::optional<at::Tensor>& mask) {
  const std::int64_t batch = q.size(0), heads = q.size(1), length = q.size(2), dim = q.size(3);
  const std::int64_t kvHeads = k.size(1), keys = k.size(2);
  if (kvHeads <= 0 || heads % kvHeads != 0) throw std::invalid_argument("attention heads do not group evenly");
  // One head at a time with plain matrix products: LibTorch's batched
  // product is several times slower on the CPU than its per-matrix BLAS call,
  // and a head's scores stay cache-sized. Products and softmax in float32
  // (double stays double).
  const at::ScalarType work = q.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  // Scaling the queries by 1/√D once is the same as scaling each score block, and costs less.
  const at::Tensor queries = (q.to(work) * (1.0 / std::sqrt(static_cast<double>(dim)))).contiguous();
  const at::Tensor kt = k.to(work).transpose(2, 3).contiguous();
  const at::Tensor values = v.to(work).contiguous();
  const std::optional<at::Tensor> bias = mask ? std::optional<at::Tensor>(mask->to(work)) : std::nullopt;
  // With 4096 keys a chunk is 8388608 / 4096 = 2048 query rows. With 1536 keys the quotient is
  // 5461, so a sequence of 1536 rows goes through in one chunk.
  const std::int64_t chunk = std::clamp<std::int64_t>(kScoreBudget / std::max<std::int64_t>(1, keys), 1, length);
  const std::int64_t group = heads / kvHeads;
  at::Tensor out = at::empty({batch, heads, length, dim}, q.options().dtype(work));
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::int64_t h = 0; h < heads; ++h) {
      // Consecutive query heads share a key/value head: with 32 heads over 8, group is 4 and heads
      // 0 to 3 read key/value head 0.
      const at::Tensor qh = queries[b][h], kh = kt[b][h / group], vh = values[b][h / group];
      for (std::int64_t start = 0; start < length; start += chunk) {
        // The last chunk may be shorter than the others.
        const std::int64_t rows = std::min(chunk, length - start);
        at::Tensor scores = at::mm(qh.narrow(0, start, rows), kh);
        if (bias) scores.add_(bias->narrow(0, start, rows));
        // A view into out, so the product below lands in the result directly, without a copy.
        at::Tensor target = out[b][h].narrow(0, start, rows);
        at::mm_out(target, at::softmax(scores, -1), vh);
      }
    }
  return out.to(q.scalar_type());
}

// ---- Text encoder

at::Tensor textAttentionMask(std::int64_t length, std::int64_t realTokens) {
  const at::Tensor i = at::arange(length, at::kLong).unsqueeze(1);
  const at::Tensor j = at::arange(length, at::kLong).unsqueeze(0);
  const at::Tensor visible = (j <= i).logical_and(j < realTokens);
  return at::where(visible, at::zeros({}, at::kFloat), at::full({}, -1e30f, at::kFloat));
}

TextEncoder::TextEncoder(TextEncoderConfig config) : config_(std::move(config)) {
  const TextEncoderConfig& c = config_;
  embedding_ = placeholder({c.vocabSize, c.hidden});
  module.registerParameter("embed_tokens.weight", &embedding_);
  // Sized before any init, because the module keeps pointers into these elements and a later
  // reallocation would leave them dangling.
  layers_.resize(static_cast<std::size_t>(c.layerCount()));
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    Layer& l = layers_[i];
    const std::string p = "layers." + std::to_string(i);
    l.inputNorm.init(module, p + ".input_layernorm", c.hidden, c.eps);
    l.postNorm.init(module, p + ".post_attention_layernorm", c.hidden, c.eps);
    l.q.init(module, p + ".self_attn.q_proj", c.hidden, c.heads * c.headDim);
    l.k.init(module, p + ".self_attn.k_proj", c.hidden, c.kvHeads * c.headDim);
    l.v.init(module, p + ".self_attn.v_proj", c.hidden, c.kvHeads * c.headDim);
    l.o.init(module, p + ".self_attn.o_proj", c.heads * c.headDim, c.hidden);
    l.qNorm.init(module, p + ".self_attn.q_norm", c.headDim, c.eps);
    l.kNorm.init(module, p + ".self_attn.k_norm", c.headDim, c.eps);
    l.gate.init(module, p + ".mlp.gate_proj", c.hidden, c.intermediate);
    l.up.init(module, p + ".mlp.up_proj", c.hidden, c.intermediate);
    l.down.init(module, p + ".mlp.down_proj", c.intermediate, c.hidden);
  }
}

// Keeps the token embedding and the layers this configuration runs, and strips "model." so the
// names match those registered in the constructor. "model.layers.3.mlp.up_proj.weight" becomes
// "layers.3.mlp.up_proj.weight"; a name such as "model.norm.weight" is dropped.
array::Weights TextEncoder::sanitize(array::Weights checkpoint, const TextEncoderConfig& config) {
  array::Weights kept;
  const std::int64_t layers = config.layerCount();
  for (auto& [name, entry] : checkpoint.impl().arrays) {
    if (!startsWith(name, "model.")) continue;
    const std::string rest = name.substr(6);
    if (startsWith(rest, "layers.")) {
      const std::size_t end = rest.find('.', 7);
      const std::string index = rest.substr(7, end == std::string::npos ? std::string::npos : end - 7);
      // A part that is not a decimal number counts as deeper than any layer.
      if (index.empty() || index.size() > 9 || !std::all_of(index.begin(), index.end(), ::isdigit)) continue;
      if (std::stoll(index) >= layers) continue;
    } else if (rest != "embed_tokens.weight") {
      continue;
    }
    kept.impl().arrays[rest] = entry;
  }
  return kept;
}

at::Tensor TextEncoder::layer(const Layer& l, const at::Tensor& h, const at::Tensor& mask, const at::Tensor& cos,
                              const at::Tensor& sin) const {
  const TextEncoderConfig& c = config_;
  const std::int64_t b = h.size(0), t = h.size(1);
  const at::Tensor x = l.inputNorm(h);
  // The norm runs while the head dimension is last, since its weight has headDim entries. Values
  // are neither normalised nor rotated.
  at::Tensor q = l.qNorm(l.q(x).view({b, t, c.heads, c.headDim})).transpose(1, 2);
  at::Tensor k = l.kNorm(l.k(x).view({b, t, c.kvHeads, c.headDim})).transpose(1, 2);
  const at::Tensor v = l.v(x).view({b, t, c.kvHeads, c.headDim}).transpose(1, 2);
  q = rotateHalf(q, cos, sin);
  k = rotateHalf(k, cos, sin);
  // The transposed result is not contiguous, so this needs reshape; view would fail.
  const at::Tensor o = attention(q, k, v, mask).transpose(1, 2).reshape({b, t, c.heads * c.headDim});
  const at::Tensor a = h + l.o(o);
  const at::Tensor y = l.postNorm(a);
  return a + l.down(at::silu(l.gate(y)) * l.up(y));
}

// Takes ids [B, T] and returns the chosen layers' hidden states joined along the last dimension.
// One realTokens count applies to the whole batch.
at::Tensor TextEncoder::operator()(const at::Tensor& ids, std::int64_t realTokens) const {
  const TextEncoderConfig& c = config_;
  const std::int64_t t = ids.size(1);
  const at::Tensor mask = textAttentionMask(t, realTokens);
  // Rotary angles over all head dimensions, positions 0 … T − 1.
  const at::Tensor exponents = at::arange(0, c.headDim, 2, at::kFloat) / static_cast<float>(c.headDim);
  const at::Tensor inverse = at::pow(at::full({}, c.ropeTheta, at::kFloat), exponents).reciprocal();
  const at::Tensor angles = at::arange(t, at::kFloat).unsqueeze(1) * inverse.unsqueeze(0);
  const at::Tensor cos = angles.cos(), sin = angles.sin();

  at::Tensor h = at::embedding(embedding_, ids.to(at::kLong));
  std::vector<at::Tensor> kept;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    h = layer(layers_[i], h, mask, cos, sin);
    // outputLayers counts from 1: the value 9 selects the state after layers_[8].
    const std::int64_t n = static_cast<std::int64_t>(i) + 1;
    // States are kept in layer order, whatever the order of outputLayers, and a repeated number
    // adds nothing.
    if (std::find(c.outputLayers.begin(), c.outputLayers.end(), n) != c.outputLayers.end()) kept.push_back(h);
  }
  return at::cat(kept, -1);
}

}  // namespace tolvane::flux2
