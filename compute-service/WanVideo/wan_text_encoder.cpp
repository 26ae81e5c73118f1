// The T5-family text encoder: pre-norm blocks with a learned relative
// position bias per block instead of a 1/√d scale, and a gated GELU.
#include <ATen/ATen.h>

#include <cmath>

#include "compute-service/WanVideo/wan_networks.h"

namespace tolvane::wan {

using flux2::placeholder;

// Registers each parameter under the key that sanitizeT5 produces, so the strings here and that
// remap must change together.
T5Encoder::T5Encoder(T5Config c) : config_(c) {
  embedding_ = placeholder({c.vocabSize, c.dim});
  module.registerParameter("token_embedding.weight", &embedding_);
  // Sized once before addresses of its elements are handed to module; growing the vector later
  // could move the blocks and leave such addresses stale.
  blocks_.resize(static_cast<std::size_t>(c.numLayers));
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    Block& b = blocks_[i];
    const std::string p = "blocks." + std::to_string(i);
    b.norm1.init(module, p + ".norm1", c.dim, c.eps);
    b.norm2.init(module, p + ".norm2", c.dim, c.eps);
    b.q.init(module, p + ".attn.q", c.dim, c.dimAttn);
    b.k.init(module, p + ".attn.k", c.dim, c.dimAttn);
    b.v.init(module, p + ".attn.v", c.dim, c.dimAttn);
    b.o.init(module, p + ".attn.o", c.dimAttn, c.dim);
    b.gate.init(module, p + ".ffn.gate_proj", c.dim, c.dimFFN);
    b.fc1.init(module, p + ".ffn.fc1", c.dim, c.dimFFN);
    b.fc2.init(module, p + ".ffn.fc2", c.dimFFN, c.dim);
    b.relative = placeholder({c.numBuckets, c.numHeads});
    module.registerParameter(p + ".pos_embedding.embedding.weight", &b.relative);
  }
  norm_.init(module, "norm", c.dim, c.eps);
}

// Maps signed distances to bucket numbers: the upper half is for keys after the query, and within
// each half small distances get a bucket each and larger ones share logarithmic buckets. With 32
// buckets and a maximum of 128, half is 16 and exact is 8; distance 20 gives 8 + trunc(log(2.5) /
// log(16) · 8) = 10, or 26 when positive. maxDistance must exceed numBuckets / 4, or the log range
// is not positive.
at::Tensor T5Encoder::bucket(const at::Tensor& relative, std::int64_t numBuckets, std::int64_t maxDistance) {
  const std::int64_t half = numBuckets / 2, exact = numBuckets / 4;
  const at::Tensor rel = relative.to(at::kInt);
  const at::Tensor base = at::where(rel > 0, at::full({}, half, rel.options()), at::zeros({}, rel.options()));
  const at::Tensor a = rel.abs();
  const auto logRange = static_cast<float>(std::log(static_cast<double>(maxDistance) / static_cast<double>(exact)));
  // Distances below `exact` never reach the logarithm's result (log 0 is −∞).
  const at::Tensor af = at::clamp_min(a, exact).to(at::kFloat);
  const at::Tensor scaled = at::log(af / static_cast<float>(exact)) / logRange * static_cast<float>(half - exact);
  at::Tensor large = scaled.to(at::kInt) + static_cast<int>(exact);  // truncation toward zero
  // Distance 128 would compute 8 + 8 = 16 and spill into the other half; the clamp puts it and
  // everything farther in bucket 15.
  large = at::clamp_max(large, half - 1);
  return base + at::where(a < exact, a, large);
}

// Looks up one learned value per head for each query and key pair and returns [1, heads, lq, lk],
// which broadcasts over the batch.
at::Tensor T5Encoder::positionBias(std::size_t block, std::int64_t lq, std::int64_t lk) const {
  const at::Tensor q = at::arange(lq, at::kInt).unsqueeze(1);
  const at::Tensor k = at::arange(lk, at::kInt).unsqueeze(0);
  const at::Tensor buckets = bucket(k - q, config_.numBuckets, config_.maxDistance).to(at::kLong);
  return at::embedding(blocks_[block].relative, buckets).permute({2, 0, 1}).unsqueeze(0);
}

at::Tensor T5Encoder::operator()(const at::Tensor& ids, const at::Tensor& mask) const {
  at::Tensor x = at::embedding(embedding_, ids.to(at::kLong));
  // dimAttn must be a multiple of numHeads, or the view in heads does not fit the projected size.
  const std::int64_t B = x.size(0), L = x.size(1), n = config_.numHeads, hd = config_.dimAttn / n;
  // Stays undefined when no mask is given. Masked keys get a huge negative but finite score, so
  // even a row with every key masked comes out of softmax without NaN.
  at::Tensor additive;
  if (mask.defined())
    additive = at::where(mask.view({B, 1, 1, L}) == 0, at::full({}, -3.389e38f), at::zeros({}, at::kFloat));
  const auto heads = [&](const at::Tensor& t) { return t.view({B, L, n, hd}).transpose(1, 2); };
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    const at::Tensor bias = positionBias(i, L, L);
    const at::Tensor h = b.norm1(x);
    const at::Tensor q = heads(b.q(h)), k = heads(b.k(h)), v = heads(b.v(h));
    // Scores and softmax run in single precision whatever the weights use; the mask value would
    // not fit in half precision. The result returns to the projections' type for the product with
    // v.
    at::Tensor scores = at::matmul(q.to(at::kFloat), k.to(at::kFloat).transpose(-1, -2)) + bias.to(at::kFloat);
    if (additive.defined()) scores = scores + additive;
    const at::Tensor p = at::softmax(scores, -1).to(q.scalar_type());
    const at::Tensor attended = at::matmul(p, v).transpose(1, 2).reshape({B, L, n * hd});
    x = x + b.o(attended);
    const at::Tensor g = b.norm2(x);
    x = x + b.fc2(b.fc1(g) * at::gelu(b.gate(g), "tanh"));
  }
  return norm_(x);
}

}  // namespace tolvane::wan
