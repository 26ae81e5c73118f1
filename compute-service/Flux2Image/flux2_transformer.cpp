// The flow-matching transformer: double-stream blocks (text and image with
// their own weights, attending jointly), then single-stream blocks over the
// joint sequence, conditioned by modulation computed once per evaluation.
#include <ATen/ATen.h>

#include <cmath>

#include "compute-service/Flux2Image/flux2_networks.h"

namespace tolvane::flux2 {

// Maps t [B] to [B, channels], cosines first. With 4 channels, half is 2 and the frequencies are 1
// and about 0.01; the divisor is half, so 1/10000 itself is never reached.
at::Tensor timestepProjection(const at::Tensor& t, std::int64_t channels) {
  const std::int64_t half = channels / 2;
  // −ln 10000 as a 32-bit float, as the checkpoint was trained with.
  constexpr float kLogBase = -9.2103405f;
  const at::Tensor freq = at::exp(at::arange(half, at::kFloat) * (kLogBase / static_cast<float>(half)));
  const at::Tensor args = t.to(at::kFloat).unsqueeze(1) * freq.unsqueeze(0);
  return at::cat({args.cos(), args.sin()}, -1);
}

// Column a of ids is the position along axis a and fills axesDims[a] columns of the result, so the
// dimensions must add up to the head dimension that applyRope rotates.
std::pair<at::Tensor, at::Tensor> ropeFrequencies(const at::Tensor& ids, const std::vector<std::int64_t>& axesDims,
                                                  float theta) {
  const at::Tensor positions = ids.to(at::kFloat);
  std::vector<at::Tensor> cosines, sines;
  for (std::size_t a = 0; a < axesDims.size(); ++a) {
    const std::int64_t d = axesDims[a];
    const at::Tensor exponents = at::arange(0, d, 2, at::kFloat) / static_cast<float>(d);
    const at::Tensor omega = at::pow(at::full({}, theta, at::kFloat), exponents).reciprocal();
    // Each angle appears in two adjacent columns: for d = 4 and position p they are p, p, p/√θ,
    // p/√θ. applyRope relies on this layout when it reads the even columns alone.
    const at::Tensor angles =
        (positions.select(1, static_cast<std::int64_t>(a)).unsqueeze(1) * omega.unsqueeze(0)).repeat_interleave(2, 1);
    cosines.push_back(angles.cos());
    sines.push_back(angles.sin());
  }
  return {at::cat(cosines, -1), at::cat(sines, -1)};
}

// Takes x as [B, L, H, D], before the heads are moved forward, and cos and sin as [L, D]. A pair
// (1, 0) turned by 90° becomes (0, 1).
at::Tensor applyRope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  // Pair m = (x[2m], x[2m+1]) turns by the angle of column 2m: as a complex
  // number a + bi times cos + i·sin, one vectorised pass.
  const at::Tensor pairs = at::view_as_complex(x.to(at::kFloat).contiguous().unflatten(-1, {-1, 2}));
  // The added dimension gives [L, 1, D/2], which broadcasts over batch and heads.
  const at::Tensor turn =
      at::complex(cos.slice(-1, 0, cos.size(-1), 2), sin.slice(-1, 0, sin.size(-1), 2)).unsqueeze(1);
  return at::view_as_real(pairs * turn).flatten(-2).to(x.scalar_type());
}

Transformer::Transformer(TransformerConfig config) : config_(std::move(config)) {
  const TransformerConfig& c = config_;
  const std::int64_t C = c.width(), M = c.mlpWidth();
  timeLinear1_.init(module, "time_guidance_embed.timestep_embedder.linear_1", c.timestepChannels, C);
  timeLinear2_.init(module, "time_guidance_embed.timestep_embedder.linear_2", C, C);
  // Two sets of shift, scale and gate, each C wide: one for attention and one for the
  // feed-forward. The double blocks all share this layer's output.
  modImg_.init(module, "double_stream_modulation_img.linear", C, 3 * 2 * C);
  modTxt_.init(module, "double_stream_modulation_txt.linear", C, 3 * 2 * C);
  modSingle_.init(module, "single_stream_modulation.linear", C, 3 * C);
  xEmbedder_.init(module, "x_embedder", c.inChannels, C);
  contextEmbedder_.init(module, "context_embedder", c.jointAttentionDim, C);
  // As in the text encoder, the vector is sized before its elements' addresses are registered.
  doubleBlocks_.resize(static_cast<std::size_t>(c.numLayers));
  for (std::size_t i = 0; i < doubleBlocks_.size(); ++i) {
    DoubleBlock& b = doubleBlocks_[i];
    const std::string p = "transformer_blocks." + std::to_string(i);
    b.attn.toQ.init(module, p + ".attn.to_q", C, C);
    b.attn.toK.init(module, p + ".attn.to_k", C, C);
    b.attn.toV.init(module, p + ".attn.to_v", C, C);
    b.attn.toOut.init(module, p + ".attn.to_out.0", C, C);
    b.attn.normQ.init(module, p + ".attn.norm_q", c.headDim, c.eps);
    b.attn.normK.init(module, p + ".attn.norm_k", c.headDim, c.eps);
    b.attn.addQ.init(module, p + ".attn.add_q_proj", C, C);
    b.attn.addK.init(module, p + ".attn.add_k_proj", C, C);
    b.attn.addV.init(module, p + ".attn.add_v_proj", C, C);
    b.attn.toAddOut.init(module, p + ".attn.to_add_out", C, C);
    b.attn.normAddedQ.init(module, p + ".attn.norm_added_q", c.headDim, c.eps);
    b.attn.normAddedK.init(module, p + ".attn.norm_added_k", c.headDim, c.eps);
    // Twice M because the output splits into a gate half and a value half, whose product is the M
    // columns that linear_out takes.
    b.ff.in.init(module, p + ".ff.linear_in", C, 2 * M);
    b.ff.out.init(module, p + ".ff.linear_out", M, C);
    b.ffContext.in.init(module, p + ".ff_context.linear_in", C, 2 * M);
    b.ffContext.out.init(module, p + ".ff_context.linear_out", M, C);
  }
  singleBlocks_.resize(static_cast<std::size_t>(c.numSingleLayers));
  for (std::size_t i = 0; i < singleBlocks_.size(); ++i) {
    SingleBlock& b = singleBlocks_[i];
    const std::string p = "single_transformer_blocks." + std::to_string(i);
    // One projection yields q, k and v (C each), then the gate and value of the feed-forward (M
    // each). singleBlock slices it in that order.
    b.qkvMlp.init(module, p + ".attn.to_qkv_mlp_proj", C, 3 * C + 2 * M);
    b.out.init(module, p + ".attn.to_out", C + M, C);
    b.normQ.init(module, p + ".attn.norm_q", c.headDim, c.eps);
    b.normK.init(module, p + ".attn.norm_k", c.headDim, c.eps);
  }
  normOut_.init(module, "norm_out.linear", C, 2 * C);
  projOut_.init(module, "proj_out", C, c.inChannels);
}

// Call once, after the weights have been stored: it splits each single block's output weight into
// its attention and feed-forward columns and drops the joined tensor. From then on the registered
// slot for that weight is undefined, so the module's parameters can no longer be used to read it.
void Transformer::finishLoading() {
  const std::int64_t C = config_.width(), M = config_.mlpWidth();
  for (SingleBlock& b : singleBlocks_) {
    b.outAttention = b.out.weight.narrow(1, 0, C).contiguous();
    b.outMlp = b.out.weight.narrow(1, C, M).contiguous();
    b.out.weight = at::Tensor();  // its two halves hold everything
  }
}

// Builds the angles for the joint sequence, text tokens first and then the image grid row by row,
// the order in which the blocks concatenate them. Text positions vary on axis 3 only, image
// positions on axes 1 (row) and 2 (column); axis 0 stays 0.
std::pair<at::Tensor, at::Tensor> Transformer::rope(std::int64_t textTokens, std::int64_t gridHeight,
                                                    std::int64_t gridWidth) const {
  const std::int64_t n = textTokens + gridHeight * gridWidth;
  at::Tensor ids = at::zeros({n, 4}, at::kInt);
  // narrow and select return views, so copy_ writes into ids itself.
  ids.narrow(0, 0, textTokens).select(1, 3).copy_(at::arange(textTokens, at::kInt));
  const at::Tensor image = ids.narrow(0, textTokens, gridHeight * gridWidth);
  const at::Tensor index = at::arange(gridHeight * gridWidth, at::kInt);
  // With a grid width of 32, image token 33 gets row 1 and column 1.
  image.select(1, 1).copy_(index.div(gridWidth, "floor"));
  image.select(1, 2).copy_(index.remainder(gridWidth));
  return ropeFrequencies(ids, config_.axesDims, config_.ropeTheta);
}

// Has no learned scale or shift of its own; those come from the modulation.
at::Tensor Transformer::layerNorm(const at::Tensor& x) const {
  return at::layer_norm(x.to(at::kFloat), {x.size(-1)}, {}, {}, config_.eps).to(x.scalar_type());
}

// Each set is three tensors in the order shift, scale, gate. With two sets, parts 0 to 2 form set
// 0 and parts 3 to 5 form set 1. The added dimension makes them [B, 1, C], so one value applies to
// each token of a batch entry.
std::vector<Transformer::Set> Transformer::modulation(const Linear& linear, const at::Tensor& temb,
                                                      std::int64_t sets) const {
  const at::Tensor y = linear(at::silu(temb)).unsqueeze(1);
  const std::vector<at::Tensor> parts = y.chunk(3 * sets, -1);
  std::vector<Set> out(static_cast<std::size_t>(sets));
  for (std::int64_t j = 0; j < sets; ++j)
    out[static_cast<std::size_t>(j)] = {parts[3 * j], parts[3 * j + 1], parts[3 * j + 2]};
  return out;
}

at::Tensor Transformer::feedForward(const FeedForward& ff, const at::Tensor& x) const {
  const at::Tensor u = ff.in(x);
  const std::int64_t m = u.size(-1) / 2;
  return ff.out(at::silu(u.narrow(-1, 0, m)) * u.narrow(-1, m, m));
}

namespace {

at::Tensor heads(const at::Tensor& x, std::int64_t count, std::int64_t dim) {
  return x.view({x.size(0), x.size(1), count, dim});
}

// q, k, v [B, L, H, D] → [B, L, H·D].
at::Tensor jointAttend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  // attention expects heads before tokens, so the dimensions are swapped on the way in and back on
  // the way out. No mask is passed: each token attends to the whole sequence.
  const at::Tensor o = attention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2)).transpose(1, 2);
  return o.reshape({q.size(0), q.size(1), q.size(2) * q.size(3)});
}

at::Tensor modulate(const at::Tensor& normed, const at::Tensor& shift, const at::Tensor& scale) {
  return (1 + scale) * normed + shift;
}

}  // namespace

// Each stream has its own projections, norms and feed-forward, and they meet only in the joint
// attention. Set 0 drives the attention and set 1 the feed-forward. The pair returned is image
// first, although the joint sequence holds text first.
std::pair<at::Tensor, at::Tensor> Transformer::doubleBlock(const DoubleBlock& b, const at::Tensor& img,
                                                           const at::Tensor& txt, const std::vector<Set>& modImg,
                                                           const std::vector<Set>& modTxt,
                                                           const std::pair<at::Tensor, at::Tensor>& rope) const {
  const TransformerConfig& c = config_;
  const std::int64_t lt = txt.size(1);
  const at::Tensor imgN = modulate(layerNorm(img), modImg[0][0], modImg[0][1]);
  const at::Tensor txtN = modulate(layerNorm(txt), modTxt[0][0], modTxt[0][1]);
  const JointAttention& a = b.attn;
  // Text goes first to line up with the rows of rope and with the split at lt below.
  const at::Tensor q = at::cat({a.normAddedQ(heads(a.addQ(txtN), c.heads, c.headDim)),
                                a.normQ(heads(a.toQ(imgN), c.heads, c.headDim))}, 1);
  const at::Tensor k = at::cat({a.normAddedK(heads(a.addK(txtN), c.heads, c.headDim)),
                                a.normK(heads(a.toK(imgN), c.heads, c.headDim))}, 1);
  const at::Tensor v =
      at::cat({heads(a.addV(txtN), c.heads, c.headDim), heads(a.toV(imgN), c.heads, c.headDim)}, 1);
  const at::Tensor o = jointAttend(applyRope(q, rope.first, rope.second), applyRope(k, rope.first, rope.second), v);
  const at::Tensor aImg = a.toOut(o.narrow(1, lt, o.size(1) - lt));
  const at::Tensor aTxt = a.toAddOut(o.narrow(1, 0, lt));

  at::Tensor imgOut = img + modImg[0][2] * aImg;
  // The second norm reads the stream after the attention residual, so this step cannot move ahead
  // of the one above.
  imgOut = imgOut + modImg[1][2] * feedForward(b.ff, modulate(layerNorm(imgOut), modImg[1][0], modImg[1][1]));
  at::Tensor txtOut = txt + modTxt[0][2] * aTxt;
  txtOut = txtOut + modTxt[1][2] * feedForward(b.ffContext, modulate(layerNorm(txtOut), modTxt[1][0], modTxt[1][1]));
  return {imgOut, txtOut};
}

// Attention and feed-forward run side by side on the same normalised input and share one gate and
// one residual, unlike the double block, where one follows the other.
at::Tensor Transformer::singleBlock(const SingleBlock& b, const at::Tensor& h, const Set& mod,
                                   const std::pair<at::Tensor, at::Tensor>& rope) const {
  const TransformerConfig& c = config_;
  const std::int64_t C = c.width(), M = c.mlpWidth();
  const at::Tensor x = modulate(layerNorm(h), mod[0], mod[1]);
  const at::Tensor u = b.qkvMlp(x);
  const at::Tensor q = b.normQ(heads(u.narrow(-1, 0, C), c.heads, c.headDim));
  const at::Tensor k = b.normK(heads(u.narrow(-1, C, C), c.heads, c.headDim));
  const at::Tensor v = heads(u.narrow(-1, 2 * C, C), c.heads, c.headDim);
  const at::Tensor o = jointAttend(applyRope(q, rope.first, rope.second), applyRope(k, rope.first, rope.second), v);
  const at::Tensor m = at::silu(u.narrow(-1, 3 * C, M)) * u.narrow(-1, 3 * C + M, M);
  // The output projection on the weight's two column blocks: no [B, L, C + M]
  // concatenation is built.
  const at::Tensor attentionPart = b.outAttention.defined() ? b.outAttention : b.out.weight.narrow(1, 0, C);
  const at::Tensor mlpPart = b.outMlp.defined() ? b.outMlp : b.out.weight.narrow(1, C, M);
  const at::ScalarType type = attentionPart.scalar_type();
  at::Tensor out = at::linear(o.to(type), attentionPart);
  // The sum of the two products equals the joined weight applied to attention output followed by
  // feed-forward output, so the column split must follow that order.
  out += at::linear(m.to(type), mlpPart);
  return h + mod[2] * out;
}

// Takes latents [B, image tokens, inChannels], context [B, text tokens, jointAttentionDim] and
// sigma [B], and returns a tensor shaped like latents. The rope pair must cover exactly the text
// and image tokens passed here.
at::Tensor Transformer::operator()(const at::Tensor& latents, const at::Tensor& context, const at::Tensor& sigma,
                                   const std::pair<at::Tensor, at::Tensor>& rope) const {
  const TransformerConfig& c = config_;
  const at::ScalarType type = xEmbedder_.weight.scalar_type();
  // A sigma of 0.5 becomes timestep 500. The sines and cosines are taken in float32 and only then
  // cast, since a narrow type such as bfloat16 would round such large angles coarsely.
  const at::Tensor features = timestepProjection(sigma.to(at::kFloat) * 1000.0f, c.timestepChannels).to(type);
  const at::Tensor temb = timeLinear2_(at::silu(timeLinear1_(features)));
  const std::vector<Set> modImg = modulation(modImg_, temb, 2);
  const std::vector<Set> modTxt = modulation(modTxt_, temb, 2);
  const std::vector<Set> modSingle = modulation(modSingle_, temb, 1);

  at::Tensor img = xEmbedder_(latents.to(type));
  at::Tensor txt = contextEmbedder_(context.to(type));
  // doubleBlock returns a finished pair before either variable is assigned, so both streams are
  // updated from the same earlier state.
  for (const DoubleBlock& b : doubleBlocks_) std::tie(img, txt) = doubleBlock(b, img, txt, modImg, modTxt, rope);
  const std::int64_t lt = txt.size(1);
  at::Tensor h = at::cat({txt, img}, 1);
  for (const SingleBlock& b : singleBlocks_) h = singleBlock(b, h, modSingle[0], rope);

  // The text tokens have done their part through attention; only the image tokens are projected
  // out.
  at::Tensor out = h.narrow(1, lt, h.size(1) - lt);
  const std::vector<at::Tensor> norm = normOut_(at::silu(temb)).unsqueeze(1).chunk(2, -1);
  // The order here is scale, then shift, the reverse of the sets made by modulation, so modulate's
  // argument order must not be assumed for norm.
  out = layerNorm(out) * (1 + norm[0]) + norm[1];
  return projOut_(out);
}

}  // namespace tolvane::flux2
