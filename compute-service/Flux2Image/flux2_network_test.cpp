// The three networks against a double-precision reference written here from
// their definitions (per-head loops, explicit rotations, NCHW convolutions on
// the checkpoint's own kernel layout), on tiny random checkpoints in the real
// layout; and the exact tables and edges of the rotary embedding, the
// timestep features, the mask and the weight filters.
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

#include "compute-service/Flux2Image/flux2_checkpoint_test_support.h"
#include "compute-service/Flux2Image/flux2_networks.h"
#include "engine/text/tokenizer.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::flux2 {
namespace {

namespace fs = std::filesystem;
using Tensors = std::map<std::string, at::Tensor>;

// Keys stay as the checkpoint spells them, since the references look tensors up under those names.
// The clone gives each entry its own storage even where to() returns the same tensor, so the map
// does not depend on the local weights after the return.
Tensors readDouble(const fs::path& folder) {
  Tensors out;
  array::Weights weights = array::loadArrays(folder);
  for (auto& [key, entry] : weights.impl().arrays) out[key] = entry.tensor.to(at::kDouble).clone();
  return out;
}

// The largest absolute difference is divided by the expected tensor's peak, or by 1 if the peak is
// smaller: a difference of 1e-5 stays 1e-5 at peak 0.2 and becomes 2.5e-6 at peak 4. A NaN in the
// actual values carries through and fails the callers' less-than checks. Shapes may broadcast in
// the subtraction, so they need checking separately.
double maxRelativeError(const at::Tensor& actual, const at::Tensor& expected) {
  const at::Tensor a = actual.to(at::kDouble), e = expected.to(at::kDouble);
  return ((a - e).abs().max() / std::max(1.0, e.abs().max().item<double>())).item<double>();
}

// ---- Reference pieces (double, batch 1)

at::Tensor rms(const at::Tensor& x, const at::Tensor& w, double eps) {
  // The epsilon sits inside the root, so a row of zeros divides by a small positive number and
  // stays zero.
  return x / at::sqrt((x * x).mean(-1, true) + eps) * w;
}

// Subtracting the row's maximum leaves the result unchanged but makes the largest exponent 0, so
// exp cannot overflow. A score masked with -1e30 becomes exactly 0.
at::Tensor softmaxRows(const at::Tensor& s) {
  const at::Tensor e = at::exp(s - std::get<0>(s.max(-1, true)));
  return e / e.sum(-1, true);
}

// q [L, H, D], k and v [S, Hk, D], additive mask [L, S] or undefined.
at::Tensor referenceAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& mask) {
  const std::int64_t heads = q.size(1), kvHeads = k.size(1), dim = q.size(2);
  std::vector<at::Tensor> outs;
  for (std::int64_t h = 0; h < heads; ++h) {
    // Consecutive query heads share a key and value head: with 4 heads and 2 key heads, h = 0, 1,
    // 2, 3 maps to g = 0, 0, 1, 1. The head count must be a multiple of the key head count.
    const std::int64_t g = h / (heads / kvHeads);
    at::Tensor s = at::mm(q.select(1, h), k.select(1, g).t()) / std::sqrt(static_cast<double>(dim));
    if (mask.defined()) s = s + mask;
    outs.push_back(at::mm(softmaxRows(s), v.select(1, g)));
  }
  return at::stack(outs, 1);  // [L, H, D]
}

// There is no learned scale or offset here; the transformer's modulation supplies them. The
// variance divides by the full count, not by one less.
at::Tensor layerNormPlain(const at::Tensor& x, double eps) {
  const at::Tensor mean = x.mean(-1, true);
  const at::Tensor var = ((x - mean) * (x - mean)).mean(-1, true);
  return (x - mean) / at::sqrt(var + eps);
}

at::Tensor refSilu(const at::Tensor& x) { return x / (1 + at::exp(-x)); }

// Runs the layers on an already padded id list, of which the first `real` ids are the prompt, and
// returns one row per id with the chosen layers' states side by side.
at::Tensor referenceTextEncoder(const Tensors& w, const TextEncoderConfig& c, const std::vector<std::int64_t>& ids,
                                std::int64_t real) {
  const std::int64_t t = static_cast<std::int64_t>(ids.size()), D = c.headDim;
  // An entry stays 0 where the key is neither later than the query nor padding. With 24 ids of
  // which 10 are real, row 3 sees keys 0 to 3 and row 15 sees keys 0 to 9, so a padded query still
  // has real keys to attend to.
  at::Tensor mask = at::zeros({t, t}, at::kDouble);
  for (std::int64_t i = 0; i < t; ++i)
    for (std::int64_t j = 0; j < t; ++j)
      if (!(j <= i && j < real)) mask[i][j] = -1e30;
  at::Tensor cos = at::zeros({t, D / 2}, at::kDouble), sin = at::zeros({t, D / 2}, at::kDouble);
  for (std::int64_t p = 0; p < t; ++p)
    for (std::int64_t d = 0; d < D / 2; ++d) {
      const double angle = static_cast<double>(p) * std::pow(static_cast<double>(c.ropeTheta), -2.0 * d / D);
      cos[p][d] = std::cos(angle);
      sin[p][d] = std::sin(angle);
    }
  // Here entry m is paired with entry m + D/2, so with D = 8 entry 0 turns together with entry 4.
  // The transformer's rotation pairs neighbours instead, and the two must not be swapped. The
  // added middle axis spreads the angles over the heads.
  const auto rotate = [&](const at::Tensor& x) {  // [T, H, D]
    const at::Tensor a = x.narrow(-1, 0, D / 2), b = x.narrow(-1, D / 2, D / 2);
    const at::Tensor cs = cos.unsqueeze(1), sn = sin.unsqueeze(1);
    return at::cat({a * cs - b * sn, b * cs + a * sn}, -1);
  };
  std::vector<at::Tensor> rows;
  for (std::int64_t id : ids) rows.push_back(w.at("model.embed_tokens.weight")[id]);
  at::Tensor h = at::stack(rows);
  std::vector<at::Tensor> kept;
  // n counts layers from 1, as outputLayers does, while the weight names count from 0: the state
  // kept for n = 1 is the one after "model.layers.0.".
  for (std::int64_t n = 1; n <= c.layerCount(); ++n) {
    const std::string p = "model.layers." + std::to_string(n - 1) + ".";
    const auto W = [&](const std::string& name) { return w.at(p + name); };
    const at::Tensor x = rms(h, W("input_layernorm.weight"), c.eps);
    const at::Tensor q = rotate(rms(at::mm(x, W("self_attn.q_proj.weight").t()).view({t, c.heads, D}),
                                    W("self_attn.q_norm.weight"), c.eps));
    const at::Tensor k = rotate(rms(at::mm(x, W("self_attn.k_proj.weight").t()).view({t, c.kvHeads, D}),
                                    W("self_attn.k_norm.weight"), c.eps));
    // Values get neither the RMS normalization nor the rotation that queries and keys receive.
    const at::Tensor v = at::mm(x, W("self_attn.v_proj.weight").t()).view({t, c.kvHeads, D});
    const at::Tensor o = referenceAttention(q, k, v, mask).reshape({t, c.heads * D});
    const at::Tensor a = h + at::mm(o, W("self_attn.o_proj.weight").t());
    const at::Tensor y = rms(a, W("post_attention_layernorm.weight"), c.eps);
    const at::Tensor gate = at::mm(y, W("mlp.gate_proj.weight").t()), up = at::mm(y, W("mlp.up_proj.weight").t());
    h = a + at::mm(refSilu(gate) * up, W("mlp.down_proj.weight").t());
    for (std::int64_t out : c.outputLayers)
      if (out == n) kept.push_back(h);
  }
  // States are joined in ascending layer order without a final normalization. For the tiny shapes
  // that is 3 × 32 = 96 columns, the width the transformer expects as its context.
  return at::cat(kept, -1);
}

// Rotary tables of the transformer from the position ids, one entry at a time.
std::pair<at::Tensor, at::Tensor> referenceRope(const TransformerConfig& c, std::int64_t textTokens, std::int64_t gh,
                                                std::int64_t gw) {
  const std::int64_t n = textTokens + gh * gw;
  at::Tensor cos = at::zeros({n, c.headDim}, at::kDouble), sin = at::zeros({n, c.headDim}, at::kDouble);
  for (std::int64_t row = 0; row < n; ++row) {
    // Text rows carry their position on the fourth axis, image rows their grid row and column on
    // the second and third. In a grid 3 wide, image token 5 gets (0, 1, 2, 0), and token 0 gets
    // zeros, which means no rotation.
    std::int64_t id[4] = {0, 0, 0, 0};
    if (row < textTokens) {
      id[3] = row;
    } else {
      id[1] = (row - textTokens) / gw;
      id[2] = (row - textTokens) % gw;
    }
    std::int64_t column = 0;
    // The axes fill consecutive columns, so their sizes must add up to the head width. Each angle
    // is written to two adjacent columns, which lets rotatePairs read the even one alone.
    for (std::size_t a = 0; a < 4; ++a) {
      const std::int64_t d = c.axesDims[a];
      for (std::int64_t j = 0; j < d / 2; ++j) {
        const double omega = 1.0 / std::pow(static_cast<double>(c.ropeTheta), 2.0 * j / d);
        for (int twice = 0; twice < 2; ++twice, ++column) {
          cos[row][column] = std::cos(id[a] * omega);
          sin[row][column] = std::sin(id[a] * omega);
        }
      }
    }
  }
  return {cos, sin};
}

// x [L, H, D]: pair (2m, 2m + 1) rotated by the angle of column 2m.
at::Tensor rotatePairs(const at::Tensor& x, const std::pair<at::Tensor, at::Tensor>& rope) {
  // Results go into a copy because a and b are views of x: writing in place would overwrite a
  // before the second formula needs it.
  at::Tensor out = x.clone();
  const std::int64_t D = x.size(2);
  for (std::int64_t m = 0; m < D / 2; ++m) {
    const at::Tensor c = rope.first.select(1, 2 * m).unsqueeze(1), s = rope.second.select(1, 2 * m).unsqueeze(1);
    const at::Tensor a = x.select(2, 2 * m), b = x.select(2, 2 * m + 1);
    out.select(2, 2 * m).copy_(a * c - b * s);
    out.select(2, 2 * m + 1).copy_(b * c + a * s);
  }
  return out;
}

// Predicts the velocity for one image without a batch axis: latents come as [image tokens,
// channels], context as [text tokens, joint width], and the result has the shape of the latents.
// The grid gh × gw must match the number of latent rows.
at::Tensor referenceTransformer(const Tensors& w, const TransformerConfig& c, const at::Tensor& latents,
                                const at::Tensor& context, double sigma, std::int64_t gh, std::int64_t gw) {
  const std::int64_t C = c.heads * c.headDim, M = static_cast<std::int64_t>(c.mlpRatio * C);
  const std::int64_t H = c.heads, D = c.headDim, lt = context.size(0), li = latents.size(0);
  const auto lin = [&](const std::string& name, const at::Tensor& x) { return at::mm(x, w.at(name + ".weight").t()); };
  const auto rope = referenceRope(c, lt, gh, gw);
  // Timestep features: cosines then sines of 1000σ · exp(−ln 10000 · k / half).
  const std::int64_t half = c.timestepChannels / 2;
  at::Tensor features = at::zeros({1, c.timestepChannels}, at::kDouble);
  // Frequencies fall from 1 at k = 0 towards 1/10000, which is not reached. At sigma 0.37 the
  // first argument is 370, with its cosine in column 0 and its sine in column `half`.
  for (std::int64_t k = 0; k < half; ++k) {
    const double arg = sigma * 1000.0 * std::exp(-std::log(10000.0) * k / half);
    features[0][k] = std::cos(arg);
    features[0][half + k] = std::sin(arg);
  }
  const at::Tensor temb = lin("time_guidance_embed.timestep_embedder.linear_2",
                              refSilu(lin("time_guidance_embed.timestep_embedder.linear_1", features)));
  // One projection is cut into pieces of width C. The double-stream ones are read as shift, scale
  // and gate for attention at 0 to 2 and for the feed-forward at 3 to 5; the single-stream one
  // uses 0 to 2. They are computed once, so the blocks of a kind share them.
  const auto mods = [&](const std::string& name) {
    const at::Tensor y = lin(name, refSilu(temb)).view({-1});
    return y.chunk(y.size(0) / C);
  };
  const std::vector<at::Tensor> mImg = mods("double_stream_modulation_img.linear");
  const std::vector<at::Tensor> mTxt = mods("double_stream_modulation_txt.linear");
  const std::vector<at::Tensor> mSingle = mods("single_stream_modulation.linear");
  const auto ln = [&](const at::Tensor& x) { return layerNormPlain(x, c.eps); };

  at::Tensor img = lin("x_embedder", latents), txt = lin("context_embedder", context);
  for (std::int64_t i = 0; i < c.numLayers; ++i) {
    const std::string p = "transformer_blocks." + std::to_string(i) + ".";
    const at::Tensor imgN = (1 + mImg[1]) * ln(img) + mImg[0];
    const at::Tensor txtN = (1 + mTxt[1]) * ln(txt) + mTxt[0];
    const auto headsOf = [&](const std::string& proj, const at::Tensor& x) { return lin(p + proj, x).view({-1, H, D}); };
    // Text rows come before image rows in q, k and v. The rotary table is built in that order and
    // the output is split by it below, so the order must change in all these places or in none.
    const at::Tensor q = at::cat({rms(headsOf("attn.add_q_proj", txtN), w.at(p + "attn.norm_added_q.weight"), c.eps),
                                  rms(headsOf("attn.to_q", imgN), w.at(p + "attn.norm_q.weight"), c.eps)});
    const at::Tensor k = at::cat({rms(headsOf("attn.add_k_proj", txtN), w.at(p + "attn.norm_added_k.weight"), c.eps),
                                  rms(headsOf("attn.to_k", imgN), w.at(p + "attn.norm_k.weight"), c.eps)});
    const at::Tensor v = at::cat({headsOf("attn.add_v_proj", txtN), headsOf("attn.to_v", imgN)});
    const at::Tensor o =
        referenceAttention(rotatePairs(q, rope), rotatePairs(k, rope), v, at::Tensor()).reshape({lt + li, C});
    // The input projection is 2M wide: the first half passes through SiLU and scales the second
    // half, leaving M columns for the output projection.
    const auto ff = [&](const std::string& name, const at::Tensor& x) {
      const at::Tensor u = lin(p + name + ".linear_in", x);
      return lin(p + name + ".linear_out", refSilu(u.narrow(1, 0, M)) * u.narrow(1, M, M));
    };
    // Both streams read o, which was computed before either was updated, so image and text can be
    // handled in either order. Within a stream the attention residual must be added first, since
    // the feed-forward normalizes the updated state.
    img = img + mImg[2] * lin(p + "attn.to_out.0", o.narrow(0, lt, li));
    img = img + mImg[5] * ff("ff", (1 + mImg[4]) * ln(img) + mImg[3]);
    txt = txt + mTxt[2] * lin(p + "attn.to_add_out", o.narrow(0, 0, lt));
    txt = txt + mTxt[5] * ff("ff_context", (1 + mTxt[4]) * ln(txt) + mTxt[3]);
  }
  at::Tensor h = at::cat({txt, img});
  for (std::int64_t i = 0; i < c.numSingleLayers; ++i) {
    const std::string p = "single_transformer_blocks." + std::to_string(i) + ".attn.";
    // One projection yields queries, keys, values and both feed-forward halves. With C = 32 and M
    // = 96 the 288 columns split at 32, 64, 96 and 192.
    const at::Tensor u = lin(p + "to_qkv_mlp_proj", (1 + mSingle[1]) * ln(h) + mSingle[0]);
    const at::Tensor q = rms(u.narrow(1, 0, C).reshape({-1, H, D}), w.at(p + "norm_q.weight"), c.eps);
    const at::Tensor k = rms(u.narrow(1, C, C).reshape({-1, H, D}), w.at(p + "norm_k.weight"), c.eps);
    const at::Tensor v = u.narrow(1, 2 * C, C).reshape({-1, H, D});
    const at::Tensor o = referenceAttention(rotatePairs(q, rope), rotatePairs(k, rope), v, at::Tensor())
                             .reshape({lt + li, C});
    const at::Tensor m = refSilu(u.narrow(1, 3 * C, M)) * u.narrow(1, 3 * C + M, M);
    // Attention and feed-forward results enter a single output projection side by side, C + M
    // columns wide, and share one gate.
    h = h + mSingle[2] * lin(p + "to_out", at::cat({o, m}, 1));
  }
  // The final projection gives scale first and shift second, the reverse of the block modulation
  // above. The text rows are dropped here, because they served only as context.
  const std::vector<at::Tensor> norm = lin("norm_out.linear", refSilu(temb)).view({-1}).chunk(2);
  return lin("proj_out", ln(h.narrow(0, lt, li)) * (1 + norm[0]) + norm[1]);
}

// NCHW throughout, on the checkpoint's [out, in, kh, kw] kernels.
at::Tensor referenceVAE(const Tensors& w, const VAEConfig& c, const at::Tensor& latentNHWC) {
  const auto conv = [&](const std::string& p, const at::Tensor& x) {
    const at::Tensor& k = w.at(p + ".weight");
    // Padding by half the kernel keeps height and width: 1 for a 3 × 3 kernel, 0 for a 1 × 1
    // kernel.
    return at::conv2d(x, k, w.at(p + ".bias"), 1, k.size(2) / 2);
  };
  const auto gn = [&](const std::string& p, const at::Tensor& x) {
    return at::group_norm(x, c.groups, w.at(p + ".weight"), w.at(p + ".bias"), c.eps);
  };
  const auto resnet = [&](const std::string& p, const at::Tensor& x) {
    at::Tensor h = conv(p + ".conv1", refSilu(gn(p + ".norm1", x)));
    h = conv(p + ".conv2", refSilu(gn(p + ".norm2", h)));
    // The input is projected when the checkpoint holds a shortcut kernel for this block. Otherwise
    // it is added as it is, which needs equal channel counts on both sides.
    return (w.count(p + ".conv_shortcut.weight") ? conv(p + ".conv_shortcut", x) : x) + h;
  };
  at::Tensor x = conv("decoder.conv_in", conv("post_quant_conv", latentNHWC.permute({0, 3, 1, 2})));
  x = resnet("decoder.mid_block.resnets.0", x);
  {
    const std::string p = "decoder.mid_block.attentions.0";
    const std::int64_t C = x.size(1), H = x.size(2), W = x.size(3);
    // Pixels become rows and channels become columns, so the single attention head relates H × W
    // positions. The result is transposed back before the reshape; without that, channel and
    // position values would be mixed.
    const at::Tensor n = gn(p + ".group_norm", x).view({C, H * W}).t();
    const auto lin = [&](const std::string& name, const at::Tensor& t) {
      return at::mm(t, w.at(p + "." + name + ".weight").t()) + w.at(p + "." + name + ".bias");
    };
    const at::Tensor q = lin("to_q", n), k = lin("to_k", n), v = lin("to_v", n);
    const at::Tensor o = lin("to_out.0", at::mm(softmaxRows(at::mm(q, k.t()) / std::sqrt(static_cast<double>(C))), v));
    x = x + o.t().reshape({1, C, H, W});
  }
  x = resnet("decoder.mid_block.resnets.1", x);
  for (std::size_t k = 0; k < c.blockOutChannels.size(); ++k) {
    const std::string p = "decoder.up_blocks." + std::to_string(k);
    // The bound is inclusive, so a layersPerBlock of 2 means three residual blocks at each level.
    for (std::int64_t r = 0; r <= c.layersPerBlock; ++r) x = resnet(p + ".resnets." + std::to_string(r), x);
    // The last level is not enlarged. Four levels therefore double the size three times, and a 4 ×
    // 6 latent becomes 32 × 48 pixels.
    if (k + 1 < c.blockOutChannels.size())
      x = conv(p + ".upsamplers.0.conv", x.repeat_interleave(2, 2).repeat_interleave(2, 3));
  }
  return conv("decoder.conv_out", refSilu(gn("decoder.conv_norm_out", x))).permute({0, 2, 3, 1});
}

// The checkpoint is written once for the suite and shared through static members, so tests must
// leave the directory as it is. The inference guard is an ordinary member and therefore covers
// each test's body, not the suite's setup.
class Flux2NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    flux2::testing::useOneComputeThread();
    shapes_ = Shapes::tiny();
    shapes_.text.maxTokens = 24;
    dir_ = new tolvane::testing::TempDir("flux2-network");
    flux2::testing::DirectoryOptions options;
    options.storedType = array::ElementType::float32;
    flux2::testing::writeModelDirectory(dir_->path(), shapes_, 5, options);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Overrides the default bfloat16, whose roughly 8 significant bits could not meet the bounds of
  // around 1e-5 used below.
  ImageComponents components() const { return ImageComponents{dir_->path(), array::ElementType::float32, shapes_}; }

  const c10::InferenceMode inference_;
  static inline Shapes shapes_;
  static inline tolvane::testing::TempDir* dir_ = nullptr;
};

TEST_F(Flux2NetworkTest, TextEncoderMatchesTheReferenceAndStacksItsOutputLayers) {
  const std::unique_ptr<TextEncoder> encoder = loadTextEncoder(components());
  const std::vector<int> ids = {5, 9, 300, 17, 44, 2, 260, 101, 3, 77};
  const at::Tensor context = encodeTokens(ids, 7, *encoder);
  ASSERT_EQ(context.sizes(), (at::IntArrayRef{1, 24, 3 * shapes_.text.hidden}));
  // The encoder gets 10 ids and pads them itself; the reference needs the 24 ids spelled out, with
  // the real count passed separately.
  std::vector<std::int64_t> padded(ids.begin(), ids.end());
  padded.resize(24, 7);
  const at::Tensor expected =
      referenceTextEncoder(readDouble(dir_->path() / "text_encoder"), shapes_.text, padded, 10).unsqueeze(0);
  EXPECT_LT(maxRelativeError(context, expected), 2e-5);
}

TEST_F(Flux2NetworkTest, TransformerMatchesTheReference) {
  const std::unique_ptr<Transformer> transformer = loadTransformer(components());
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(3);
  // Unequal sides, 2 rows by 3 columns, make a swap of row and column visible, and 7 text tokens
  // keep the split between the streams distinct from the 6 image tokens.
  const std::int64_t gh = 2, gw = 3, lt = 7;
  const at::Tensor latents = at::randn({1, gh * gw, 128}, generator);
  const at::Tensor context = at::randn({1, lt, shapes_.transformer.jointAttentionDim}, generator);
  // The network receives sigma as a float and the reference as a double. The factor 1000 in the
  // timestep features magnifies the rounding of 0.37, which uses up part of the 1e-4 allowed.
  for (const double sigma : {1.0, 0.37}) {
    const at::Tensor v = (*transformer)(latents, context, at::full({1}, static_cast<float>(sigma)),
                                        transformer->rope(lt, gh, gw));
    ASSERT_EQ(v.sizes(), latents.sizes());
    const at::Tensor expected = referenceTransformer(readDouble(dir_->path() / "transformer"), shapes_.transformer,
                                                     latents[0].to(at::kDouble), context[0].to(at::kDouble), sigma,
                                                     gh, gw);
    EXPECT_LT(maxRelativeError(v[0], expected), 1e-4) << sigma;
  }
}

TEST_F(Flux2NetworkTest, VAEDecoderMatchesTheReferenceAtEightTimesTheSize) {
  const LoadedVAE vae = loadVAE(components());
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(4);
  const at::Tensor latent = at::randn({1, 4, 6, 32}, generator);
  const at::Tensor rgb = (*vae.decoder)(latent);
  ASSERT_EQ(rgb.sizes(), (at::IntArrayRef{1, 32, 48, 3}));
  EXPECT_LT(maxRelativeError(rgb, referenceVAE(readDouble(dir_->path() / "vae"), shapes_.vae, latent.to(at::kDouble))),
            2e-5);
  // Statistics of the packed latents: std = √(var + 1e-4).
  const Tensors raw = readDouble(dir_->path() / "vae");
  // The bound is tight enough to notice a missing epsilon where the variance is small, and the
  // comparison uses the raw statistics rather than the split ones.
  EXPECT_LT(maxRelativeError(vae.std, at::sqrt(raw.at("bn.running_var") + 1e-4)), 1e-6);
}

TEST_F(Flux2NetworkTest, UnpackingPutsEachPackedChannelAtItsLatentPixel) {
  // Packed channel c·4 + dy·2 + dx of token (r, q) lands at latent pixel (2r + dy, 2q + dx), channel c.
  const std::int64_t h = 2, w = 3;
  // Each value encodes its own origin as token × 128 + channel. Token (1, 2) is number 5, so its
  // packed channel 13 × 4 + 2 = 54 holds 694, which must appear at latent pixel (3, 4), channel
  // 13. Zero mean and unit deviation leave the values untouched.
  const at::Tensor packed = at::arange(h * w * 128, at::kFloat).view({1, h * w, 128});
  const at::Tensor out = unpackLatents(packed, h, w, at::zeros({128}), at::ones({128}));
  ASSERT_EQ(out.sizes(), (at::IntArrayRef{1, 4, 6, 32}));
  for (std::int64_t r = 0; r < h; ++r)
    for (std::int64_t q = 0; q < w; ++q)
      for (std::int64_t c : {0, 13, 31})
        for (std::int64_t dy = 0; dy < 2; ++dy)
          for (std::int64_t dx = 0; dx < 2; ++dx)
            EXPECT_EQ(out[0][2 * r + dy][2 * q + dx][c].item<float>(),
                      static_cast<float>((r * w + q) * 128 + c * 4 + dy * 2 + dx));
  // 1 × 2 + 0.5 = 2.5 shows that the deviation is applied before the mean; the other order would
  // give 3.
  const at::Tensor scaled = unpackLatents(at::ones({1, 1, 128}), 1, 1, at::full({128}, 0.5f), at::full({128}, 2.0f));
  EXPECT_TRUE(at::allclose(scaled, at::full({1, 2, 2, 32}, 2.5f)));
}

TEST_F(Flux2NetworkTest, GenerationMatchesTheReferencePipeline) {
  // 48 × 32 pixels make 3 × 2 tokens, since a token covers 2 latent pixels a side and the decoder
  // enlarges by 8. The null callback also exercises generation without progress reports.
  const ImageRequest request{"a lighthouse at dusk", 48, 32, 3, 77};
  const GeneratedImage image = generate(request, components(), nullptr);
  ASSERT_EQ(image.geometry.width, 48);
  ASSERT_EQ(image.geometry.height, 32);
  ASSERT_EQ(image.pixels.size(), 48u * 32u * 3u);

  // The same generation in double precision, from the same noise.
  const nerrin::Tokenizer tokenizer = nerrin::Tokenizer::load((dir_->path() / "tokenizer" / "tokenizer.json").string());
  std::vector<std::int64_t> ids;
  for (int id : tokenizer.encode(promptTemplate(request.prompt), false)) ids.push_back(id);
  // The real count is taken before the resize, which either cuts the list or fills it with the
  // end-of-text id and so hides how long the prompt was.
  const std::int64_t real = std::min<std::int64_t>(static_cast<std::int64_t>(ids.size()), shapes_.text.maxTokens);
  ids.resize(static_cast<std::size_t>(shapes_.text.maxTokens), tokenizer.token_to_id("<|endoftext|>"));
  const at::Tensor context = referenceTextEncoder(readDouble(dir_->path() / "text_encoder"), shapes_.text, ids, real);
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(request.seed);
  // The noise is drawn as float and widened afterwards. Drawing doubles from the same seed would
  // give other values, and the two pipelines would start from different images.
  at::Tensor latents = at::randn({1, 6, 128}, generator, at::TensorOptions().dtype(at::kFloat))[0].to(at::kDouble);
  const Tensors transformer = readDouble(dir_->path() / "transformer");
  const FlowSchedule schedule(3, 6);
  for (std::size_t k = 0; k < 3; ++k) {
    const double sigma = schedule.sigmas[k], next = schedule.sigmas[k + 1];
    // An Euler step: next is below sigma, so the factor is negative and the latents move against
    // the predicted velocity. The third step ends at sigma 0.
    latents = latents + (next - sigma) * referenceTransformer(transformer, shapes_.transformer, latents, context,
                                                              sigma, 2, 3);
  }
  const Tensors vae = readDouble(dir_->path() / "vae");
  const at::Tensor std = at::sqrt(vae.at("bn.running_var") + 1e-4);
  // Normalization is undone and the tokens unpacked in one pass, independently of unpackLatents.
  // Token 4, channel 54 goes to row 2 × 1 + 1 = 3, column 2 × 1 + 0 = 2, latent channel 13.
  at::Tensor latent = at::zeros({1, 4, 6, 32}, at::kDouble);
  for (std::int64_t t = 0; t < 6; ++t)
    for (std::int64_t ch = 0; ch < 128; ++ch)
      latent[0][2 * (t / 3) + (ch % 4) / 2][2 * (t % 3) + ch % 2][ch / 4] =
          latents[t][ch] * std[ch] + vae.at("bn.running_mean")[ch];
  const at::Tensor rgb = referenceVAE(vae, shapes_.vae, latent)[0];
  const at::Tensor expected = (((rgb + 1) / 2).clamp(0, 1) * 255).round();
  // from_blob only wraps the pixel buffer, so image must outlive this tensor; the const_cast is
  // sound because the data is only read.
  const at::Tensor actual = at::from_blob(const_cast<std::uint8_t*>(image.pixels.data()), {32, 48, 3}, at::kByte);
  // One level of difference is allowed because a value near a half can round either way after tiny
  // float errors.
  EXPECT_LE((actual.to(at::kDouble) - expected).abs().max().item<double>(), 1.0);
}

TEST(Flux2RopeTest, TablesCarryTextPositionsAndTheImageGrid) {
  const c10::InferenceMode inference;
  const Transformer transformer(Shapes::klein4B().transformer);
  const auto [cos, sin] = transformer.rope(512, 2, 3);
  ASSERT_EQ(cos.sizes(), (at::IntArrayRef{518, 128}));
  // Row 512 is the first image token, at grid position (0, 0), so its angles are zero.
  EXPECT_TRUE(at::allclose(cos[512], at::ones({128})));
  EXPECT_TRUE(at::allclose(sin[512], at::zeros({128})));
  // Row 517 is the last image token, (1, 2). Columns 32 to 63 belong to the row axis and 64 to 95
  // to the column axis, and the first frequency of an axis is 1, which gives angles 1 and 2.
  EXPECT_NEAR(cos[517][32].item<float>(), std::cos(1.0f), 1e-6);
  EXPECT_NEAR(cos[517][64].item<float>(), std::cos(2.0f), 1e-6);
  EXPECT_TRUE(at::allclose(cos[517].narrow(0, 96, 32), at::ones({32})));
  // Text row k: the first three axes unrotated, the last one at angle k·ω.
  EXPECT_TRUE(at::allclose(cos[300].narrow(0, 0, 96), at::ones({96})));
  EXPECT_NEAR(sin[300][96].item<float>(), std::sin(300.0f), 1e-4);
  EXPECT_NEAR(sin[300][98].item<float>(), std::sin(300.0f / std::pow(2000.0f, 2.0f / 32.0f)), 1e-4);
}

TEST(Flux2RopeTest, ApplyRotatesAdjacentPairs) {
  const c10::InferenceMode inference;
  // The two pairs (1, 0) and (0, 1) turn by 90 degrees into (0, 1) and (-1, 0). Pairing the first
  // half with the second would give 0, -1, 1, 0 instead, so the layout is tested as well as the
  // direction.
  const at::Tensor x = at::tensor({1.0f, 0.0f, 0.0f, 1.0f}).view({1, 1, 1, 4});
  const float quarter = static_cast<float>(std::numbers::pi / 2);
  const at::Tensor angles = at::full({1, 4}, quarter);
  const at::Tensor y = applyRope(x, angles.cos(), angles.sin());
  EXPECT_TRUE(at::allclose(y.view({4}), at::tensor({0.0f, 1.0f, -1.0f, 0.0f}), 1e-6, 1e-6)) << y;
}

TEST(Flux2TimestepTest, FeaturesAreCosinesThenSines) {
  const c10::InferenceMode inference;
  const at::Tensor zero = timestepProjection(at::zeros({1}), 256);
  EXPECT_TRUE(at::equal(zero, at::cat({at::ones({1, 128}), at::zeros({1, 128})}, 1)));
  // The projection takes a timestep that is already scaled: 1000 goes in and cos(1000) comes out
  // at frequency 1, with no further factor.
  const at::Tensor full = timestepProjection(at::full({1}, 1000.0f), 256);
  EXPECT_NEAR(full[0][0].item<float>(), std::cos(1000.0f), 1e-4);
  EXPECT_NEAR(full[0][128].item<float>(), std::sin(1000.0f), 1e-4);
}

TEST(Flux2MaskTest, PaddedKeysAreHiddenFromEveryQuery) {
  const c10::InferenceMode inference;
  const at::Tensor mask = textAttentionMask(512, 20);
  EXPECT_EQ(mask[0][0].item<float>(), 0.0f);
  EXPECT_EQ(mask[0][1].item<float>(), -1e30f);
  // Row 300 is itself padding: it sees the 20 real keys but not its own position. Row 19, the last
  // real one, sees the same 20 including itself.
  EXPECT_TRUE(at::equal(mask[300].narrow(0, 0, 20), at::zeros({20})));
  EXPECT_TRUE(at::equal(mask[300].narrow(0, 20, 492), at::full({492}, -1e30f)));
  EXPECT_TRUE(at::equal(mask[19].narrow(0, 0, 20), at::zeros({20})));
}

TEST(Flux2AttentionTest, ChunkedRowsEqualOneSoftmaxOverAll) {
  const c10::InferenceMode inference;
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(9);
  // 4 heads × 2100 keys × 2100 queries exceeds one chunk's score budget.
  const at::Tensor q = at::randn({1, 4, 2100, 8}, generator, at::kDouble);
  const at::Tensor k = at::randn({1, 2, 2100, 8}, generator, at::kDouble);
  const at::Tensor v = at::randn({1, 2, 2100, 8}, generator, at::kDouble);
  const at::Tensor out = attention(q, k, v);
  const at::Tensor expected = referenceAttention(q[0].transpose(0, 1), k[0].transpose(0, 1), v[0].transpose(0, 1),
                                                 at::Tensor());
  EXPECT_LT(maxRelativeError(out[0].transpose(0, 1), expected), 1e-5);
}

TEST(Flux2SanitizeTest, TextEncoderKeepsTheLayersItBuildsUnderShortNames) {
  const c10::InferenceMode inference;
  array::Weights checkpoint;
  const std::vector<float> one = {1.0f};
  for (const char* key : {"model.layers.26.mlp.up_proj.weight", "model.embed_tokens.weight",
                          "model.layers.27.self_attn.q_proj.weight", "model.norm.weight", "lm_head.weight",
                          "model.layers.x.mlp.up_proj.weight", "model.embed_tokens.scales", "layers.0.mlp.weight"})
    checkpoint.set(key, {1}, one);
  // The largest output layer is 27, so index 26 is the last one kept and index 27 is dropped.
  // Names without the "model." prefix, with a layer index that is not a number, or belonging to
  // the final norm and output head disappear too.
  const array::Weights kept = TextEncoder::sanitize(std::move(checkpoint), Shapes::klein4B().text);
  EXPECT_EQ(kept.keys(), (std::vector<std::string>{"embed_tokens.weight", "layers.26.mlp.up_proj.weight"}));
}

TEST(Flux2SanitizeTest, VAEKeepsTheDecoderWithChannelsLastKernelsAndSplitsTheStatistics) {
  const c10::InferenceMode inference;
  array::Weights checkpoint;
  checkpoint.set("decoder.conv_in.weight", {512, 32, 3, 3}, std::vector<float>(512 * 32 * 9, 0.5f));
  checkpoint.set("decoder.mid_block.attentions.0.to_q.weight", {4, 4}, std::vector<float>(16, 1.0f));
  checkpoint.set("post_quant_conv.bias", {32}, std::vector<float>(32, 1.0f));
  checkpoint.set("encoder.conv_in.weight", {4, 3, 3, 3}, std::vector<float>(108, 1.0f));
  checkpoint.set("bn.running_mean", {128}, std::vector<float>(128, 0.25f));
  // Four-dimensional kernels move the input channels last, so {512, 32, 3, 3} becomes {512, 3, 3,
  // 32}, while the two-dimensional attention weight keeps its shape. No variance was stored, so
  // that field stays empty and sanitize itself does not throw.
  VAEWeights out = VAEDecoder::sanitize(std::move(checkpoint));
  EXPECT_EQ(out.decoder.keys(), (std::vector<std::string>{"decoder.conv_in.weight",
                                                          "decoder.mid_block.attentions.0.to_q.weight",
                                                          "post_quant_conv.bias"}));
  EXPECT_EQ(out.decoder.info("decoder.conv_in.weight").shape, (std::vector<std::int64_t>{512, 3, 3, 32}));
  EXPECT_EQ(out.decoder.info("decoder.mid_block.attentions.0.to_q.weight").shape, (std::vector<std::int64_t>{4, 4}));
  ASSERT_TRUE(out.mean);
  EXPECT_FALSE(out.variance);
}

}  // namespace
}  // namespace tolvane::flux2
