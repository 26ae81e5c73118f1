// The diffusion transformer: 1 × 2 × 2 patches, blocks with timestep
// modulation, self-attention under a three-axis rotary embedding and
// cross-attention to the text, and the head folding tokens back to latents.
#include <ATen/ATen.h>

#include <cmath>

#include "compute-service/WanVideo/wan_networks.h"

namespace tolvane::wan {
namespace {

using flux2::placeholder;

// [maxLen, k / 2, 2]: cos and sin of p / θ^(2j / k), in double precision.
at::Tensor ropeParams(std::int64_t maxLen, std::int64_t k, double theta) {
  // Rounding to float happens only on the finished cos and sin, since rounding a large angle first
  // would shift its phase.
  const at::Tensor p = at::arange(maxLen, at::kDouble).unsqueeze(1);
  const at::Tensor j = at::arange(k / 2, at::kDouble).unsqueeze(0);
  const at::Tensor angle = p / at::pow(at::full({}, theta, at::kDouble), j * 2.0 / static_cast<double>(k));
  return at::stack({at::cos(angle), at::sin(angle)}, -1).to(at::kFloat);
}

// Normalises the last axis without learned gain or bias; the scale and shift come from the
// timestep modulation at the call sites.
at::Tensor layerNorm(const at::Tensor& x, double eps) { return at::layer_norm(x, {x.size(-1)}, {}, {}, eps); }

}  // namespace

// Treats neighbouring features (2j, 2j + 1) of each head as a point and turns it by the angle
// stored for that token and pair. x is [B, L, heads, headDim], taken before the head transpose,
// and the tables' middle axis of 1 broadcasts over the heads. The tables may cover fewer tokens
// than x but not more, since narrow would throw.
at::Tensor applyRope(const at::Tensor& x, const RopeTables& rope) {
  const std::int64_t B = x.size(0), L = x.size(1), n = x.size(2), D = x.size(3);
  const std::int64_t Lr = rope.cos.size(0);
  const at::Tensor pairs = x.narrow(1, 0, Lr).reshape({B, Lr, n, D / 2, 2});
  const at::Tensor x0 = pairs.select(-1, 0), x1 = pairs.select(-1, 1);
  const at::Tensor y0 = x0 * rope.cos - x1 * rope.sin;
  const at::Tensor y1 = x0 * rope.sin + x1 * rope.cos;
  const at::Tensor rotated = at::stack({y0, y1}, -1).reshape({B, Lr, n, D});
  if (Lr >= L) return rotated;
  // Tokens past the end of the tables have no grid position and keep their values unrotated.
  return at::cat({rotated, x.narrow(1, Lr, L - Lr)}, 1);
}

WanModel::WanModel(ModelConfig c) : config_(c) {
  patchEmbedding_.init(module, "patch_embedding_proj", c.inDim * c.patchVolume(), c.dim, true);
  text0_.init(module, "text_embedding_0", c.textDim, c.dim, true);
  text1_.init(module, "text_embedding_1", c.dim, c.dim, true);
  time0_.init(module, "time_embedding_0", c.freqDim, c.dim, true);
  time1_.init(module, "time_embedding_1", c.dim, c.dim, true);
  timeProjection_.init(module, "time_projection", c.dim, 6 * c.dim, true);
  // The vector gets its final size before addresses inside its blocks are registered; growing it
  // later could move the blocks and leave those addresses dangling.
  blocks_.resize(static_cast<std::size_t>(c.numLayers));
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    Block& b = blocks_[i];
    const std::string p = "blocks." + std::to_string(i);
    for (auto [a, name] : {std::pair{&b.self, ".self_attn"}, std::pair{&b.cross, ".cross_attn"}}) {
      a->q.init(module, p + name + ".q", c.dim, c.dim, true);
      a->k.init(module, p + name + ".k", c.dim, c.dim, true);
      a->v.init(module, p + name + ".v", c.dim, c.dim, true);
      a->o.init(module, p + name + ".o", c.dim, c.dim, true);
      a->normQ.init(module, p + name + ".norm_q", c.dim, c.eps);
      a->normK.init(module, p + name + ".norm_k", c.dim, c.eps);
    }
    // Without this flag both tensors stay undefined, which is what block() tests to skip the
    // normalisation.
    if (c.crossAttnNorm) {
      b.norm3Weight = placeholder({c.dim});
      b.norm3Bias = placeholder({c.dim});
      module.registerParameter(p + ".norm3.weight", &b.norm3Weight);
      module.registerParameter(p + ".norm3.bias", &b.norm3Bias);
    }
    b.fc1.init(module, p + ".ffn.fc1", c.dim, c.ffnDim, true);
    b.fc2.init(module, p + ".ffn.fc2", c.ffnDim, c.dim, true);
    b.modulation = placeholder({1, 6, c.dim});
    module.registerParameter(p + ".modulation", &b.modulation);
  }
  head_.init(module, "head.head", c.dim, c.patchVolume() * c.outDim, true);
  headModulation_ = placeholder({1, 2, c.dim});
  module.registerParameter("head.modulation", &headModulation_);

  // Splits the head's rotation pairs over frame, row and column, with the remainder going to the
  // frame axis. For headDim 128, a is 21, so the tables have 22, 21 and 21 columns, 64 in all.
  // prepareRoPE repeats this split from the column count alone, so the two must change together.
  // Each axis has 1024 positions, which bounds f, h and w.
  const std::int64_t hd = c.headDim(), a = hd / 6;
  freqs_ = at::cat({ropeParams(1024, hd - 4 * a, 10000.0), ropeParams(1024, 2 * a, 10000.0),
                    ropeParams(1024, 2 * a, 10000.0)},
                   1);
  // Holds 10000^(−j / half) for j below half; sinusoid() emits a cos and a sin for each, giving
  // the freqDim inputs time0_ expects.
  const std::int64_t half = c.freqDim / 2;
  invFreq_ = at::pow(at::full({}, 10000.0, at::kDouble), -at::arange(half, at::kDouble) / static_cast<double>(half))
                 .to(at::kFloat);
}

at::Tensor WanModel::embedText(const std::vector<at::Tensor>& contexts) const {
  std::vector<at::Tensor> padded;
  for (const at::Tensor& c : contexts) {
    const std::int64_t rows = c.size(0);
    // Short prompts are filled with zero rows up to textLen so that stack sees equal shapes.
    // Longer ones are not cut, so in a batch they would make stack throw unless all lengths agree.
    padded.push_back(rows < config_.textLen
                         ? at::cat({c, at::zeros({config_.textLen - rows, c.size(1)}, c.options())}, 0)
                         : c);
  }
  const at::Tensor stacked = at::stack(padded, 0);
  const at::Tensor out = text1_(at::gelu(text0_(stacked), "tanh"));
  return out.to(patchEmbedding_.weight.scalar_type());
}

// [B, L, dim] → [B, heads, L, headDim], the layout passed to attention; numHeads × headDim must
// equal the last axis.
at::Tensor WanModel::heads(const at::Tensor& x) const {
  return x.view({x.size(0), x.size(1), config_.numHeads, config_.headDim()}).transpose(1, 2);
}

// Keys and values depend on the text but not on the timestep, so one result can serve every
// denoising step for a prompt. Entries follow the order of blocks_, because the forward pass pairs
// them by index; keys are normalised, values are not.
std::vector<CrossKV> WanModel::prepareKV(const at::Tensor& text) const {
  std::vector<CrossKV> out;
  for (const Block& b : blocks_) out.push_back({heads(b.cross.normK(b.cross.k(text))), heads(b.cross.v(text))});
  return out;
}

// Builds one table row per token in frame, row, column order, the same order in which the forward
// pass flattens patches. On a grid with h = 4 and w = 5, the token at frame 1, row 2, column 3 is
// row 1·20 + 2·5 + 3 = 33.
RopeTables WanModel::prepareRoPE(std::int64_t f, std::int64_t h, std::int64_t w) const {
  const at::Tensor fr = freqs_.to(patchEmbedding_.weight.scalar_type());
  const std::int64_t c = fr.size(1), d = c / 3, e = c - 2 * d;
  const at::Tensor frame = fr.narrow(0, 0, f).narrow(1, 0, e).reshape({f, 1, 1, e, 2}).expand({f, h, w, e, 2});
  const at::Tensor row = fr.narrow(0, 0, h).narrow(1, e, d).reshape({1, h, 1, d, 2}).expand({f, h, w, d, 2});
  const at::Tensor col = fr.narrow(0, 0, w).narrow(1, e + d, d).reshape({1, 1, w, d, 2}).expand({f, h, w, d, 2});
  const at::Tensor all = at::cat({frame, row, col}, 3).reshape({f * h * w, 1, c, 2});
  return {all.select(-1, 0).contiguous(), all.select(-1, 1).contiguous()};
}

// A [B] timestep gives [B, freqDim] and a per-token [B, L] one gives [B, L, freqDim]; the cosines
// come first.
at::Tensor WanModel::sinusoid(const at::Tensor& t) const {
  const at::Tensor s = t.to(at::kFloat).unsqueeze(-1) * invFreq_;
  return at::cat({at::cos(s), at::sin(s)}, -1);
}

// Runs self-attention, cross-attention and the feed-forward net, each adding to x. Parts 0, 1 and
// 2 of the modulation are shift, scale and gate for self-attention, and 3, 4 and 5 the same for
// the feed-forward net; cross-attention takes none.
at::Tensor WanModel::block(const Block& b, at::Tensor x, const at::Tensor& e0, const RopeTables& rope,
                           const CrossKV& kv) const {
  const double eps = config_.eps;
  const std::int64_t B = x.size(0), L = x.size(1), D = config_.dim;
  const at::Tensor m = b.modulation.to(at::kFloat) + e0;  // [B, 1 or L, 6, dim]
  const auto part = [&m](std::int64_t k) { return m.select(2, k); };
  {
    const at::Tensor in = layerNorm(x, eps) * (1 + part(1)) + part(0);
    const at::ScalarType type = b.self.q.weight.scalar_type();
    const at::Tensor xc = in.to(type);
    const auto shaped = [&](const at::Tensor& t) { return t.view({B, L, config_.numHeads, config_.headDim()}); };
    at::Tensor q = shaped(b.self.normQ(b.self.q(xc)));
    at::Tensor k = shaped(b.self.normK(b.self.k(xc)));
    const at::Tensor v = shaped(b.self.v(xc)).transpose(1, 2);
    // Rotation runs in float and is cast back so that q, k and v reach attention in one type.
    // Values carry no position and are left unrotated.
    q = applyRope(q.to(at::kFloat), rope).to(type).transpose(1, 2);
    k = applyRope(k.to(at::kFloat), rope).to(type).transpose(1, 2);
    const at::Tensor y = b.self.o(flux2::attention(q, k, v).transpose(1, 2).reshape({B, L, D}));
    x = x + y * part(2);
  }
  {
    const at::Tensor in = b.norm3Weight.defined()
                              ? at::layer_norm(x, {D}, b.norm3Weight.to(x.scalar_type()), b.norm3Bias.to(x.scalar_type()), eps)
                              : x;
    const at::Tensor q = heads(b.cross.normQ(b.cross.q(in)));
    x = x + b.cross.o(flux2::attention(q, kv.k, kv.v).transpose(1, 2).reshape({B, L, D}));
  }
  const at::Tensor in = layerNorm(x, eps) * (1 + part(4)) + part(3);
  const at::Tensor y = b.fc2(at::gelu(b.fc1(in), "tanh"));
  return x + y * part(5);
}

// Predicts one velocity per latent. Latents are [C, F, H, W] and must share one size, because
// their tokens are joined along the batch axis and the last f, h and w serve for all of them.
std::vector<at::Tensor> WanModel::operator()(const std::vector<at::Tensor>& latents, const at::Tensor& t,
                                             const std::vector<CrossKV>& crossKV, const RopeTables& rope) const {
  const ModelConfig& c = config_;
  std::int64_t f = 0, h = 0, w = 0;
  std::vector<at::Tensor> tokens;
  for (const at::Tensor& latent : latents) {
    const std::int64_t C = latent.size(0);
    f = latent.size(1) / c.patchT;
    h = latent.size(2) / c.patchH;
    w = latent.size(3) / c.patchW;
    // Each token is one patch laid out channel first, then time, row and column. With 1 × 2 × 2
    // patches a [48, 21, 44, 80] latent becomes 21 · 22 · 40 = 18480 tokens of 192 values.
    const at::Tensor patches = latent.reshape({C, f, c.patchT, h, c.patchH, w, c.patchW})
                                   .permute({1, 3, 5, 0, 2, 4, 6})
                                   .reshape({f * h * w, C * c.patchVolume()});
    tokens.push_back(patchEmbedding_(patches).to(patchEmbedding_.weight.scalar_type()).unsqueeze(0));
  }
  at::Tensor x = at::cat(tokens, 0);
  const std::int64_t B = x.size(0);
  const at::Tensor e = time1_(at::silu(time0_(sinusoid(t)))).to(at::kFloat);
  // The −1 resolves to 1 for one timestep per sample, which then broadcasts over the tokens, or to
  // L for per-token timesteps.
  const at::Tensor e0 = timeProjection_(at::silu(e)).to(at::kFloat).reshape({B, -1, 6, c.dim});
  // The shorter of the two lists decides how many leading blocks run.
  const std::size_t count = std::min(blocks_.size(), crossKV.size());
  for (std::size_t i = 0; i < count; ++i) x = block(blocks_[i], x, e0, rope, crossKV[i]);
  const at::Tensor eh = e.dim() == 2 ? e.unsqueeze(1) : e;
  // The head is modulated by the time embedding itself, not by its sixfold projection; entry 0 is
  // the shift and entry 1 the scale.
  const at::Tensor m = headModulation_.to(at::kFloat).unsqueeze(1) + eh.unsqueeze(2);  // [B, 1 or L, 2, dim]
  const at::Tensor out = head_(layerNorm(x, c.eps) * (1 + m.select(2, 1)) + m.select(2, 0));
  std::vector<at::Tensor> velocities;
  // Undoes the patching, but the head's values are ordered time, row, column, channel, unlike the
  // channel-first input patches, so the permutation is not the plain inverse of the one above.
  for (std::int64_t i = 0; i < B; ++i)
    velocities.push_back(out[i]
                             .narrow(0, 0, f * h * w)
                             .reshape({f, h, w, c.patchT, c.patchH, c.patchW, c.outDim})
                             .permute({6, 0, 3, 1, 4, 2, 5})
                             .reshape({c.outDim, f * c.patchT, h * c.patchH, w * c.patchW})
                             .to(at::kFloat));
  return velocities;
}

}  // namespace tolvane::wan
