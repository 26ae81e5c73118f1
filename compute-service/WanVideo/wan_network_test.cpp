// The networks at their real structure and tiny widths, each against a
// double-precision reference written here from the published checkpoint
// names (so the key remaps are checked on the way), and the VAE's chunked
// decoding against one pass over the whole clip.
#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>

#include <gtest/gtest.h>

#include "compute-service/WanVideo/wan_checkpoint_test_support.h"
#include "compute-service/WanVideo/wan_networks.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::wan {
namespace {

namespace fs = std::filesystem;

// Both sides of each comparison read one snapshot, written once for the suite: the loaders through
// components(), the references through published(). Tests load their own networks, so state in a
// network does not pass between tests, but the files do and must be left unchanged.
class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::useOneComputeThread();
    dir_ = new tolvane::testing::TempDir("wan-networks");
    testing::writeSnapshot(dir_->path(), Shapes::tiny(), 7);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The float32 element type matters to the tolerances below: the text encoder and transformer
  // compute in the type of their loaded weights, and bfloat16 would not reach 1e-5 or 1e-4.
  VideoComponents components() const { return {dir_->path(), array::ElementType::float32, Shapes::tiny()}; }
  // A checkpoint tensor under its published name, in double precision.
  static at::Tensor published(const std::string& folder, const std::string& name) {
    // The first request for a folder loads all its arrays and later ones reuse them. The key is
    // the folder name alone, so a snapshot rewritten within the process would not be seen. An
    // unknown tensor name throws from at(), which makes a misspelt name fail the test.
    static std::map<std::string, array::Weights> cache;
    auto found = cache.find(folder);
    if (found == cache.end()) found = cache.emplace(folder, array::loadArrays(dir_->path() / folder)).first;
    return found->second.impl().arrays.at(name).tensor.to(at::kDouble);
  }
  // The worst absolute difference over the largest reference magnitude: a largest value of 2 and a
  // worst miss of 0.00001 give 5e-6. Small entries are thus judged against the largest one, and
  // the 1e-12 floor keeps an all-zero reference from dividing by zero.
  static double relativeError(const at::Tensor& got, const at::Tensor& want) {
    return (got.to(at::kDouble) - want).abs().max().item<double>() / std::max(1e-12, want.abs().max().item<double>());
  }
  // A scope guard held as a member: it is constructed before the test body and destroyed with the
  // fixture, so everything a test computes runs without autograd tracking.
  c10::InferenceMode inference_;
  static tolvane::testing::TempDir* dir_;
};
tolvane::testing::TempDir* NetworkTest::dir_ = nullptr;

// No mean is subtracted and eps sits inside the root. For x = (3, 4) the mean square is 12.5, so
// the result is about (0.849, 1.131) times w.
at::Tensor rms(const at::Tensor& x, const at::Tensor& w, double eps = 1e-6) {
  return x / at::sqrt(x.square().mean(-1, true) + eps) * w;
}
// The tanh approximation of GELU, not the erf form; the two differ by more than the tolerances
// used here. Large positive z tends to z, large negative z to 0.
at::Tensor geluTanh(const at::Tensor& z) {
  return 0.5 * z * (1 + at::tanh(std::sqrt(2.0 / M_PI) * (z + 0.044715 * z.pow(3))));
}
// It carries no learned scale or shift: the callers apply the modulation or the norm2 weights
// themselves. The variance divides by n, not n − 1.
at::Tensor layerNorm(const at::Tensor& x, double eps = 1e-6) {
  const at::Tensor mean = x.mean(-1, true);
  const at::Tensor var = (x - mean).square().mean(-1, true);
  return (x - mean) / at::sqrt(var + eps);
}
// Works on the last two dimensions, so heads or a batch may stand in front. The bias is added
// after scaling and broadcasts against [..., queries, keys]; an undefined one is skipped.
at::Tensor softmaxAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                            const at::Tensor& bias = {}) {
  at::Tensor s = at::matmul(q, k.transpose(-1, -2)) * scale;
  if (bias.defined()) s = s + bias;
  // Taking out each row's maximum makes the largest exponent 0, so exp cannot overflow and the row
  // sum is at least 1. The shift cancels in the quotient below.
  s = s - std::get<0>(s.max(-1, true));
  const at::Tensor e = s.exp();
  return at::matmul(e / e.sum(-1, true), v);
}

// ---- Text encoder

std::int64_t referenceBucket(std::int64_t rel) {
  // The bucket edges are spelled out for 32 buckets and distance 128 instead of computed by
  // logarithm, so rounding cannot move them. Distances below 8 get a bucket each, wider ranges
  // share one, and 91 onwards share the last. Positive positions use the upper 16: −11 gives 8,
  // while 23 gives 11 + 16 = 27.
  const std::int64_t a = std::abs(rel);
  std::int64_t b = a < 8 ? a : a < 12 ? 8 : a < 16 ? 9 : a < 23 ? 10 : a < 32 ? 11 : a < 46 ? 12 : a < 64 ? 13 : a < 91 ? 14 : 15;
  return b + (rel > 0 ? 16 : 0);
}

TEST_F(NetworkTest, RelativePositionBuckets) {
  // The larger values sit on both sides of the bucket edges (11 and 12, 22 and 23, 45 and 46, 63
  // and 64, 90 and 91), where an off-by-one in the logarithm would show. Signs are mixed to cover
  // both halves.
  const std::vector<std::int64_t> rel = {0, -1, 1, -8, 8, -128, 1000, -11, 12, -22, 23, 45, -46, 63, 64, 90, -91};
  const at::Tensor got = T5Encoder::bucket(at::tensor(rel, at::kLong), 32, 128);
  for (std::size_t i = 0; i < rel.size(); ++i)
    EXPECT_EQ(got[static_cast<std::int64_t>(i)].item<std::int64_t>(), referenceBucket(rel[i])) << rel[i];
  // Pins the reference itself: beyond the maximum distance the result stays at 15 + 16, the
  // highest of the 32 buckets.
  EXPECT_EQ(referenceBucket(1000), 31);
}

TEST_F(NetworkTest, TextEncoderMatchesTheReference) {
  const T5Config c = Shapes::tiny().text;
  const std::unique_ptr<T5Encoder> encoder = loadTextEncoder(components());
  const std::int64_t L = 12, real = 7, n = c.numHeads, hd = c.dimAttn / n;
  at::Tensor ids = at::randint(3, c.vocabSize, {1, L}, at::kLong);
  at::Tensor mask = at::zeros({1, L}, at::kInt);
  // The first 7 of 12 positions are real and the other 5 are padding, so the mask has an effect to
  // compare.
  mask.narrow(1, 0, real).fill_(1);

  const std::string t = "text_encoder";
  at::Tensor x = published(t, "shared.weight").index_select(0, ids[0]);
  at::Tensor bias = at::zeros({L, L}, at::kDouble);
  at::Tensor additive = at::zeros({L}, at::kDouble);
  for (std::int64_t j = real; j < L; ++j) additive[j] = -1e300;
  for (std::int64_t b = 0; b < c.numLayers; ++b) {
    const std::string p = "encoder.block." + std::to_string(b) + ".layer.";
    // The table is read anew for each block; the blocks do not share the first one's bias.
    const at::Tensor table = published(t, p + "0.SelfAttention.relative_attention_bias.weight");
    // Each table row holds one value per head, copied across all heads at (query i, key j). The
    // offset is key minus query: query 2 and key 5 give 3, hence bucket 19. Swapping the sign
    // would exchange the two halves of the table.
    at::Tensor relBias = at::zeros({n, L, L}, at::kDouble);
    for (std::int64_t i = 0; i < L; ++i)
      for (std::int64_t j = 0; j < L; ++j) relBias.select(1, i).select(1, j).copy_(table[referenceBucket(j - i)]);
    const at::Tensor h = rms(x, published(t, p + "0.layer_norm.weight"));
    const auto proj = [&](const char* w) { return at::matmul(h, published(t, p + "0.SelfAttention." + w + ".weight").t()).view({L, n, hd}).transpose(0, 1); };
    // The scale is 1: these scores are not divided by the square root of the head width, unlike
    // those of the transformer and the VAE.
    const at::Tensor a = softmaxAttention(proj("q"), proj("k"), proj("v"), 1.0, relBias + additive);
    x = x + at::matmul(a.transpose(0, 1).reshape({L, n * hd}), published(t, p + "0.SelfAttention.o.weight").t());
    const at::Tensor g = rms(x, published(t, p + "1.layer_norm.weight"));
    // Only the wi_0 branch passes through GELU; wi_1 stays linear and is multiplied by it.
    // Exchanging the two names would keep every shape and still change the result.
    const at::Tensor gate = geluTanh(at::matmul(g, published(t, p + "1.DenseReluDense.wi_0.weight").t()));
    const at::Tensor up = at::matmul(g, published(t, p + "1.DenseReluDense.wi_1.weight").t());
    x = x + at::matmul(up * gate, published(t, p + "1.DenseReluDense.wo.weight").t());
  }
  const at::Tensor want = rms(x, published(t, "encoder.final_layer_norm.weight"));
  const at::Tensor got = (*encoder)(ids, mask)[0];
  EXPECT_LT(relativeError(got, want), 1e-5);

  // Keys only are masked: another id at a padding position leaves the real rows.
  at::Tensor other = ids.clone();
  // Adding 1 modulo the vocabulary size gives an id that is surely different and still in range,
  // wrapping the last id to 0.
  other[0][L - 1] = (ids[0][L - 1].item<std::int64_t>() + 1) % c.vocabSize;
  EXPECT_TRUE(at::allclose((*encoder)(other, mask)[0].narrow(0, 0, real), got.narrow(0, 0, real), 0, 1e-6));
  EXPECT_TRUE(at::allclose((*encoder)(ids, at::ones({1, L}, at::kInt)), (*encoder)(ids, at::Tensor()), 0, 1e-6))
      << "a mask of ones is no mask";
}

// ---- Transformer

TEST_F(NetworkTest, TransformerMatchesTheReferenceForEachLatentOfABatch) {
  const ModelConfig c = Shapes::tiny().transformer;
  const std::unique_ptr<WanModel> model = loadTransformer(components());
  // One token covers 2 × 2 latent pixels of one frame, so 2 × 4 × 6 becomes f, h, w = 2, 2, 3 and
  // L = 12 tokens.
  const std::int64_t T = 2, H = 4, W = 6, f = T, h = H / 2, w = W / 2, L = f * h * w, D = c.dim, n = c.numHeads,
                     hd = D / n;
  // The latents must share one shape, but the contexts differ in length (5 and 3 rows), so each
  // needs its own amount of zero padding.
  const std::vector<at::Tensor> latents = {at::randn({48, T, H, W}), at::randn({48, T, H, W})};
  const std::vector<at::Tensor> contexts = {at::randn({5, c.textDim}), at::randn({3, c.textDim})};
  // Per-token timesteps: the first frame's tokens at 0 as for a conditioning image.
  at::Tensor t = at::cat({at::zeros({h * w}), at::full({(f - 1) * h * w}, 731.0f)}).reshape({1, L});
  // The second latent gets half the timesteps (365.5 where the first has 731), so a mix-up of
  // batch rows would show.
  t = at::cat({t, t * 0.5}, 0);

  const at::Tensor text = model->embedText(contexts);
  const std::vector<at::Tensor> got = (*model)(latents, t, model->prepareKV(text), model->prepareRoPE(f, h, w));

  const std::string tr = "transformer";
  const auto P = [&](const std::string& name) { return published(tr, name); };
  // Published linear weights are [out, in], hence the transpose for row vectors.
  const auto linear = [&](const at::Tensor& x, const std::string& name) {
    return at::matmul(x, P(name + ".weight").t()) + P(name + ".bias");
  };
  // Rotary angles straight from the token's (frame, row, column).
  const std::int64_t a6 = hd / 6, framePairs = (hd - 4 * a6) / 2, sidePairs = a6;
  at::Tensor angle = at::zeros({L, hd / 2}, at::kDouble);
  for (std::int64_t fi = 0; fi < f; ++fi)
    for (std::int64_t hi = 0; hi < h; ++hi)
      for (std::int64_t wi = 0; wi < w; ++wi) {
        const std::int64_t tok = (fi * h + hi) * w + wi;
        for (std::int64_t j = 0; j < framePairs; ++j)
          angle[tok][j] = fi / std::pow(10000.0, 2.0 * j / static_cast<double>(2 * framePairs));
        for (std::int64_t j = 0; j < sidePairs; ++j) {
          angle[tok][framePairs + j] = hi / std::pow(10000.0, 2.0 * j / static_cast<double>(2 * sidePairs));
          angle[tok][framePairs + sidePairs + j] = wi / std::pow(10000.0, 2.0 * j / static_cast<double>(2 * sidePairs));
        }
      }
  // Elements 0 and 1 form the first pair, 2 and 3 the next. Stacking on a new last axis before the
  // reshape puts each rotated pair back side by side; a concatenation would group all first halves
  // together.
  const auto rotate = [&](const at::Tensor& x) {  // [n, L, hd]
    const at::Tensor x0 = x.slice(-1, 0, hd, 2), x1 = x.slice(-1, 1, hd, 2);
    const at::Tensor cs = at::cos(angle), sn = at::sin(angle);
    return at::stack({x0 * cs - x1 * sn, x0 * sn + x1 * cs}, -1).reshape({n, L, hd});
  };
  // The reference treats each latent alone, so any leak between batch entries in the model appears
  // as an error.
  for (std::size_t b = 0; b < latents.size(); ++b) {
    const at::Tensor lat = latents[b].to(at::kDouble);
    // Within a token the latent channel is the slowest index, then row offset, then column offset:
    // channel 5 at dy = 1, dx = 0 lands at 5·4 + 2 = 22.
    at::Tensor tokens = at::zeros({L, 48 * 4}, at::kDouble);
    for (std::int64_t fi = 0; fi < f; ++fi)
      for (std::int64_t hi = 0; hi < h; ++hi)
        for (std::int64_t wi = 0; wi < w; ++wi)
          for (std::int64_t ch = 0; ch < 48; ++ch)
            for (std::int64_t dy = 0; dy < 2; ++dy)
              for (std::int64_t dx = 0; dx < 2; ++dx)
                tokens[(fi * h + hi) * w + wi][ch * 4 + dy * 2 + dx] = lat[ch][fi][2 * hi + dy][2 * wi + dx];
    // A convolution whose stride equals its kernel is one matrix product per patch. This needs the
    // flattened kernel to run in the same channel, row, column order as the tokens above.
    at::Tensor x = at::matmul(tokens, P("patch_embedding.weight").reshape({D, -1}).t()) + P("patch_embedding.bias");
    const std::int64_t half = c.freqDim / 2;
    // Frequencies fall from 1 towards 1/10000, and the cosines are placed before the sines below.
    // A token at timestep 0 therefore gets ones followed by zeros.
    const at::Tensor inv = at::pow(10000.0, -at::arange(half, at::kDouble) / static_cast<double>(half));
    const at::Tensor s = t[static_cast<std::int64_t>(b)].to(at::kDouble).unsqueeze(-1) * inv;
    const at::Tensor e = linear(at::silu(linear(at::cat({at::cos(s), at::sin(s)}, -1), "condition_embedder.time_embedder.linear_1")),
                                "condition_embedder.time_embedder.linear_2");  // [L, D]
    // Six modulation vectors per token, taken from SiLU of e. The plain e is kept because the
    // output head adds it without that activation.
    const at::Tensor e0 = linear(at::silu(e), "condition_embedder.time_proj").view({L, 6, D});
    // Short contexts are filled with zero rows before the embedder, whose biases turn them into
    // nonzero rows. Cross-attention applies no mask, so these rows count as keys and must be
    // padded to exactly textLen.
    at::Tensor ctx = at::cat({contexts[b].to(at::kDouble), at::zeros({c.textLen - contexts[b].size(0), c.textDim}, at::kDouble)});
    ctx = linear(geluTanh(linear(ctx, "condition_embedder.text_embedder.linear_1")), "condition_embedder.text_embedder.linear_2");
    for (std::int64_t k = 0; k < c.numLayers; ++k) {
      const std::string p = "blocks." + std::to_string(k);
      // Entries 0, 1 and 2 are shift, scale and gate of self-attention; 3, 4 and 5 are the same
      // for the feed-forward part. With per-token timesteps they differ from token to token.
      const at::Tensor m = P(p + ".scale_shift_table").view({1, 6, D}) + e0;  // [L, 6, D]
      const auto mk = [&](int i) { return m.select(1, i); };
      const at::Tensor y = layerNorm(x) * (1 + mk(1)) + mk(0);
      const auto heads = [&](const at::Tensor& v) { return v.view({v.size(0), n, hd}).transpose(0, 1); };
      // The order matters: the norm runs over the full width D before the split into heads, and
      // the rotation comes last. Values are neither normalised nor rotated.
      const at::Tensor q = rotate(heads(rms(linear(y, p + ".attn1.to_q"), P(p + ".attn1.norm_q.weight"))));
      const at::Tensor kk = rotate(heads(rms(linear(y, p + ".attn1.to_k"), P(p + ".attn1.norm_k.weight"))));
      const at::Tensor a = softmaxAttention(q, kk, heads(linear(y, p + ".attn1.to_v")), 1.0 / std::sqrt(hd));
      x = x + linear(a.transpose(0, 1).reshape({L, D}), p + ".attn1.to_out.0") * mk(2);
      // Cross-attention has a learned scale and shift of its own here, and takes no timestep
      // modulation, no gate and no rotation.
      const at::Tensor xn = layerNorm(x) * P(p + ".norm2.weight") + P(p + ".norm2.bias");
      const at::Tensor cq = heads(rms(linear(xn, p + ".attn2.to_q"), P(p + ".attn2.norm_q.weight")));
      const at::Tensor ck = heads(rms(linear(ctx, p + ".attn2.to_k"), P(p + ".attn2.norm_k.weight")));
      const at::Tensor ca = softmaxAttention(cq, ck, heads(linear(ctx, p + ".attn2.to_v")), 1.0 / std::sqrt(hd));
      x = x + linear(ca.transpose(0, 1).reshape({L, D}), p + ".attn2.to_out.0");
      const at::Tensor z = layerNorm(x) * (1 + mk(4)) + mk(3);
      x = x + linear(geluTanh(linear(z, p + ".ffn.net.0.proj")), p + ".ffn.net.2") * mk(5);
    }
    // The head has just a shift (0) and a scale (1), from its own table plus the unactivated time
    // embedding of each token.
    const at::Tensor hm = P("scale_shift_table").view({1, 2, D}) + e.unsqueeze(1);
    const at::Tensor out = linear(layerNorm(x) * (1 + hm.select(1, 1)) + hm.select(1, 0), "proj_out");  // [L, 192]
    // The output order is the reverse of the input's: the pixel offset is now the slower index and
    // the 48 channels lie together. Offset dy = 1, dx = 0 reads entries 96 to 143 of the 192.
    at::Tensor want = at::zeros({48, T, H, W}, at::kDouble);
    for (std::int64_t fi = 0; fi < f; ++fi)
      for (std::int64_t hi = 0; hi < h; ++hi)
        for (std::int64_t wi = 0; wi < w; ++wi)
          for (std::int64_t dy = 0; dy < 2; ++dy)
            for (std::int64_t dx = 0; dx < 2; ++dx)
              want.select(1, fi).select(1, 2 * hi + dy).select(1, 2 * wi + dx)
                  .copy_(out[(fi * h + hi) * w + wi].narrow(0, (dy * 2 + dx) * 48, 48));
    EXPECT_LT(relativeError(got[b], want), 1e-4) << "latent " << b;
  }
}

TEST_F(NetworkTest, RotaryTablesAndTimestepFeatures) {
  const std::unique_ptr<WanModel> model = loadTransformer(components());
  // A 1 × 1 × 1 grid holds just position (0, 0, 0), whose angles are all zero, so the tables must
  // be exactly the identity rotation.
  const RopeTables origin = model->prepareRoPE(1, 1, 1);
  EXPECT_TRUE(at::equal(origin.cos, at::ones_like(origin.cos)));
  EXPECT_TRUE(at::equal(origin.sin, at::zeros_like(origin.sin)));
  // Five positions meet tables for three, so positions 3 and 4 must come back bit for bit. The
  // last dimension has to be twice the tables' width.
  const at::Tensor x = at::randn({1, 5, 2, 24});
  const RopeTables rope = model->prepareRoPE(1, 1, 3);
  EXPECT_TRUE(at::equal(applyRope(x, rope).narrow(1, 3, 2), x.narrow(1, 3, 2))) << "positions past the tables pass";
  // Time 0 separates the halves exactly, cosines all 1 and sines all 0, which also fixes their
  // order.
  const at::Tensor s = model->sinusoid(at::zeros({1}));
  const std::int64_t half = Shapes::tiny().transformer.freqDim / 2;
  EXPECT_TRUE(at::equal(s[0].narrow(0, 0, half), at::ones({half})));
  EXPECT_TRUE(at::equal(s[0].narrow(0, half, half), at::zeros({half})));
}

// ---- VAE

TEST_F(NetworkTest, ChunkedDecodingEqualsOnePassAndStreamsOneThenFourFrames) {
  const std::unique_ptr<WanVAE> vae = loadVAE(components(), false);
  // Three latent frames of 2 × 3 should give 1 + 4 + 4 = 9 frames of 32 × 48 pixels.
  const at::Tensor z = at::randn({1, 3, 2, 3, 48});
  std::vector<at::Tensor> chunks;
  // Pushing a tensor keeps a handle to the same storage, not a copy, so this also relies on
  // decode() not reusing a chunk's memory for the next one.
  vae->decode(z, [&](const at::Tensor& f) { chunks.push_back(f); });
  // An ASSERT, because the lines below index all three chunks.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].sizes().vec(), (std::vector<std::int64_t>{1, 1, 32, 48, 3}));
  EXPECT_EQ(chunks[1].size(1), 4);
  EXPECT_EQ(chunks[2].size(1), 4);
  const at::Tensor streamed = at::cat(chunks, 1);
  const at::Tensor whole = vae->decodeWhole(z);
  ASSERT_EQ(whole.sizes(), streamed.sizes());
  EXPECT_LT((streamed - whole).abs().max().item<float>(), 1e-4f);
  EXPECT_LE(streamed.abs().max().item<float>(), 1.0f);
  // Without this, a decoder that returned constant frames would satisfy both the equality and the
  // range checks.
  EXPECT_GT(streamed.std().item<float>(), 1e-3f) << "the frames are not flat";

  // An exception from the sink must leave decode() and stop the work at once; the counter shows
  // that no further chunk was delivered.
  int calls = 0;
  EXPECT_THROW(vae->decode(z,
                           [&](const at::Tensor&) {
                             if (++calls == 2) throw std::runtime_error("sink full");
                           }),
               std::runtime_error);
  EXPECT_EQ(calls, 2) << "the third latent frame is never decoded";
}

// The first latent frame decoded in double precision from the published
// names: with one frame and two zero frames of causal padding, every
// 3 × 3 × 3 convolution is its last temporal tap, no temporal upsampler has
// started yet, and each temporal up block's shortcut keeps its second frame.
TEST_F(NetworkTest, DecodingTheFirstLatentFrameMatchesTheReference) {
  const std::unique_ptr<WanVAE> vae = loadVAE(components(), false);
  const std::int64_t h = 2, w = 3;
  const at::Tensor z = at::randn({1, 1, h, w, 48});
  at::Tensor got;
  vae->decode(z, [&](const at::Tensor& f) { got = f; });

  const std::string v = "vae";
  const auto P = [&](const std::string& name) { return published(v, name); };
  const auto conv3 = [&](const at::Tensor& x, const std::string& name) {  // x [1, C, H, W]
    const at::Tensor k = P(name + ".weight");
    return at::conv2d(x, k.select(2, k.size(2) - 1), P(name + ".bias"), 1, k.size(3) / 2);
  };
  const auto conv2 = [&](const at::Tensor& x, const std::string& name, std::int64_t pad = 0) {
    return at::conv2d(x, P(name + ".weight"), P(name + ".bias"), 1, pad);
  };
  // Each pixel's channel vector is scaled to length √C and then multiplied by gamma per channel.
  // The clamp bounds the length at 1e-12, so an all-zero pixel stays zero instead of becoming NaN.
  const auto norm = [&](const at::Tensor& x, const std::string& name) {
    const double scale = static_cast<float>(std::sqrt(static_cast<double>(x.size(1))));
    return x / at::sqrt(at::clamp_min(x.square().sum(1, true), 1e-24)) * scale * P(name + ".gamma").view({1, -1, 1, 1});
  };
  // The shortcut convolution is looked up just when the channel count changes; its 1 × 1 × 1
  // kernel is reshaped to a 1 × 1 one. Otherwise the input itself is added.
  const auto resnet = [&](const at::Tensor& x, const std::string& p) {
    const at::Tensor y = conv3(at::silu(norm(conv3(at::silu(norm(x, p + ".norm1")), p + ".conv1"), p + ".norm2")), p + ".conv2");
    const std::string sc = p + ".conv_shortcut";
    return y + (x.size(1) != y.size(1) ? at::conv2d(x, P(sc + ".weight").flatten(2).unsqueeze(-1), P(sc + ".bias")) : x);
  };
  at::Tensor x = denormalizeLatents(z.to(at::kDouble)).permute({0, 4, 2, 3, 1}).squeeze(-1);  // [1, 48, h, w]
  x = at::conv2d(x, P("post_quant_conv.weight").flatten(2).unsqueeze(-1), P("post_quant_conv.bias"));
  x = conv3(x, "decoder.conv_in");
  x = resnet(x, "decoder.mid_block.resnets.0");
  {
    const std::string p = "decoder.mid_block.attentions.0";
    const std::int64_t C = x.size(1);
    // One head attends over all N = h·w positions of the frame. Query, key and value come from one
    // convolution, as three consecutive runs of C channels.
    const at::Tensor u = conv2(norm(x, p + ".norm"), p + ".to_qkv").flatten(2).transpose(1, 2);  // [1, N, 3C]
    const at::Tensor a = softmaxAttention(u.narrow(2, 0, C), u.narrow(2, C, C), u.narrow(2, 2 * C, C), 1.0 / std::sqrt(C));
    x = x + conv2(a.transpose(1, 2).reshape({1, C, x.size(2), x.size(3)}), p + ".proj");
  }
  x = resnet(x, "decoder.mid_block.resnets.1");
  const std::int64_t d = Shapes::tiny().vae.decoderDim;
  // Block k goes from entry k to entry k + 1; the shortcut below needs both widths.
  const std::vector<std::int64_t> dims = {4 * d, 4 * d, 4 * d, 2 * d, d};
  for (std::int64_t k = 0; k < 4; ++k) {
    const std::string p = "decoder.up_blocks." + std::to_string(k);
    // The block's input is kept before the resnets, since the shortcut bypasses them and the
    // upsampler together. Later steps rebind x and do not write into this tensor.
    const at::Tensor x0 = x;
    for (int j = 0; j < 3; ++j) x = resnet(x, p + ".resnets." + std::to_string(j));
    // The last block has neither upsampler nor shortcut. Three doublings give a factor of 8, and
    // the unpatching at the end supplies the last 2.
    if (k == 3) break;
    const at::Tensor up = at::upsample_nearest2d(x, std::vector<std::int64_t>{2 * x.size(2), 2 * x.size(3)});
    x = conv2(up, p + ".upsampler.resample.1", 1);
    // Shortcut: input channel j feeds output channel (j·r + i) / (ft·4) at
    // time offset and pixel offset from the rest; the first chunk keeps
    // time offset 1 of a temporal block.
    const std::int64_t inDim = dims[static_cast<std::size_t>(k)], outDim = dims[static_cast<std::size_t>(k) + 1];
    // Here r is how often each input channel is repeated. Block 0 has equal widths and ft = 2, so
    // r = 8: c = 13 gives output channel 1, rest 5, time 1, dy 0, dx 1, read from input channel 13
    // / 8 = 1. Block 2 halves the width with ft = 1, so r = 2.
    const std::int64_t ft = k < 2 ? 2 : 1, r = outDim * ft * 4 / inDim;
    at::Tensor s = at::zeros_like(x);
    for (std::int64_t c = 0; c < inDim * r; ++c) {
      const std::int64_t out = c / (ft * 4), rest = c % (ft * 4), t = rest / 4, dy = (rest % 4) / 2, dx = rest % 2;
      if (t != ft - 1) continue;
      s.select(1, out).slice(1, dy, x.size(2), 2).slice(2, dx, x.size(3), 2).copy_(x0.select(1, c / r));
    }
    x = x + s;
  }
  x = conv3(at::silu(norm(x, "decoder.norm_out")), "decoder.conv_out");  // [1, 12, 8h, 8w]
  // Unpatching turns 12 channels into 3 at twice the height and width, and the clamp mirrors the
  // one decode() applies before calling its sink.
  const at::Tensor want = at::clamp(wanUnpatchify(x.permute({0, 2, 3, 1}).unsqueeze(1)), -1.0, 1.0);
  // Checked first because a subtraction of unequal shapes could broadcast and hide the mismatch.
  ASSERT_EQ(got.sizes(), want.sizes());
  EXPECT_LT(relativeError(got, want), 1e-4);
}

// One frame encoded in double precision from the published names: every
// causal convolution is its last tap, the temporal downsamplers keep the
// first chunk whole, and a temporal shortcut averages the frame with the
// zero frame put in front of it.
TEST_F(NetworkTest, EncodingOneFrameMatchesTheReference) {
  const std::unique_ptr<WanVAE> vae = loadVAE(components(), true);
  const at::Tensor pixels = at::rand({1, 1, 32, 48, 3}) * 2 - 1;
  const at::Tensor got = vae->encode(pixels);

  const std::string v = "vae";
  const auto P = [&](const std::string& name) { return published(v, name); };
  const auto conv3 = [&](const at::Tensor& x, const std::string& name) {
    const at::Tensor k = P(name + ".weight");
    return at::conv2d(x, k.select(2, k.size(2) - 1), P(name + ".bias"), 1, k.size(3) / 2);
  };
  const auto point = [&](const at::Tensor& x, const std::string& name) {
    return at::conv2d(x, P(name + ".weight").flatten(2).unsqueeze(-1), P(name + ".bias"));
  };
  const auto norm = [&](const at::Tensor& x, const std::string& name) {
    const double scale = static_cast<float>(std::sqrt(static_cast<double>(x.size(1))));
    return x / at::sqrt(at::clamp_min(x.square().sum(1, true), 1e-24)) * scale * P(name + ".gamma").view({1, -1, 1, 1});
  };
  const auto resnet = [&](const at::Tensor& x, const std::string& p) {
    const at::Tensor y = conv3(at::silu(norm(conv3(at::silu(norm(x, p + ".norm1")), p + ".conv1"), p + ".norm2")), p + ".conv2");
    return y + (x.size(1) != y.size(1) ? point(x, p + ".conv_shortcut") : x);
  };
  // Output channel o: the mean of entries o·G … o·G + G − 1 of the
  // (channel, time, row, column) order, the time offsets 0 (a zero frame,
  // when fT = 2) and 1.
  const auto shortcut = [](const at::Tensor& x, std::int64_t out, std::int64_t fT, std::int64_t fS) {
    // G is how many entries one output channel averages, and out must divide the total. Going from
    // d to 2d with fT = fS = 2 gives G = 4: entry 13 is channel 1, time 1, dy 0, dx 1, and goes to
    // output 3.
    const std::int64_t C = x.size(1), H = x.size(2) / fS, W = x.size(3) / fS, G = C * fT * fS * fS / out;
    at::Tensor s = at::zeros({1, out, H, W}, at::kDouble);
    for (std::int64_t e = 0; e < C * fT * fS * fS; ++e) {
      const std::int64_t c = e / (fT * fS * fS), t = (e / (fS * fS)) % fT, dy = (e / fS) % fS, dx = e % fS;
      // Skipped entries add nothing, yet the divisor remains G. With G = 4 and fS = 2, a group
      // holds a single time offset, so even output channels stay zero and odd ones average four
      // pixels.
      if (fT == 2 && t == 0) continue;  // the zero frame
      s.select(1, e / G) += x.select(1, c).slice(1, dy, x.size(2), fS).slice(2, dx, x.size(3), fS) / static_cast<double>(G);
    }
    return s;
  };
  at::Tensor x = wanPatchify(pixels.to(at::kDouble)).squeeze(1).permute({0, 3, 1, 2});  // [1, 12, 16, 24]
  x = conv3(x, "encoder.conv_in");
  const std::int64_t d = Shapes::tiny().vae.encoderDim;
  // Block i goes from entry i to entry i + 1, as in the decoder.
  const std::vector<std::int64_t> dims = {d, d, 2 * d, 4 * d, 4 * d};
  for (std::int64_t i = 0; i < 4; ++i) {
    const std::string p = "encoder.down_blocks." + std::to_string(i);
    const bool down = i < 3, temporal = i == 1 || i == 2;
    // Taken from the block's input, so it must precede the resnets. In the last block both factors
    // are 1 and the widths agree, so G = 1 and the shortcut is the input itself.
    const at::Tensor s = shortcut(x, dims[static_cast<std::size_t>(i) + 1], temporal ? 2 : 1, down ? 2 : 1);
    for (int j = 0; j < 2; ++j) x = resnet(x, p + ".resnets." + std::to_string(j));
    if (down) {
      const at::Tensor k = P(p + ".downsampler.resample.1.weight");
      // The padding is one column on the right and one row at the bottom, not symmetric. With a 3
      // × 3 kernel and stride 2, a height of 16 becomes 17 and then 8, matching the shortcut's
      // size; symmetric padding would shift the sampled pixels.
      x = at::conv2d(at::constant_pad_nd(x, {0, 1, 0, 1}), k, P(p + ".downsampler.resample.1.bias"), 2);
    }
    x = x + s;
  }
  x = resnet(x, "encoder.mid_block.resnets.0");
  {
    const std::string p = "encoder.mid_block.attentions.0";
    const std::int64_t C = x.size(1);
    const at::Tensor u = at::conv2d(norm(x, p + ".norm"), P(p + ".to_qkv.weight"), P(p + ".to_qkv.bias")).flatten(2).transpose(1, 2);
    const at::Tensor a = softmaxAttention(u.narrow(2, 0, C), u.narrow(2, C, C), u.narrow(2, 2 * C, C), 1.0 / std::sqrt(C));
    x = x + at::conv2d(a.transpose(1, 2).reshape({1, C, x.size(2), x.size(3)}), P(p + ".proj.weight"), P(p + ".proj.bias"));
  }
  x = resnet(x, "encoder.mid_block.resnets.1");
  x = conv3(at::silu(norm(x, "encoder.norm_out")), "encoder.conv_out");
  // The latent is the first 48 channels of this convolution's output; encode() is compared
  // directly with them, so it has to be deterministic.
  x = point(x, "quant_conv").narrow(1, 0, 48);
  const at::Tensor want = normalizeLatents(x.permute({0, 2, 3, 1}).unsqueeze(1));
  ASSERT_EQ(got.sizes(), want.sizes());
  EXPECT_LT(relativeError(got, want), 1e-4);
}

TEST_F(NetworkTest, EncodingGivesOneLatentFramePerChunkAndPatchingIsExact) {
  const std::unique_ptr<WanVAE> vae = loadVAE(components(), true);
  const at::Tensor one = at::rand({1, 1, 32, 48, 3}) * 2 - 1;
  EXPECT_EQ(vae->encode(one).sizes().vec(), (std::vector<std::int64_t>{1, 1, 2, 3, 48}));
  const at::Tensor five = at::rand({1, 5, 32, 32, 3}) * 2 - 1;
  // Five frames form a first chunk of one and a second of four: 1 + (5 − 1) / 4 = 2 latent frames.
  EXPECT_EQ(vae->encode(five).sizes().vec(), (std::vector<std::int64_t>{1, 2, 2, 2, 48}));
  // Patching just moves values, so the round trip is compared for exact equality.
  EXPECT_TRUE(at::equal(wanUnpatchify(wanPatchify(five)), five));
  // Channel c·4 + dx·2 + dy holds the pixel at column offset dx, row offset dy.
  const at::Tensor p = wanPatchify(five);
  // Channel 1 is the pixel one row down and channel 2 the one a column to the right. The column
  // offset is the slower index here, the opposite of the transformer's patches.
  EXPECT_EQ(p[0][0][0][0][1].item<float>(), five[0][0][1][0][0].item<float>());
  EXPECT_EQ(p[0][0][0][0][2].item<float>(), five[0][0][0][1][0].item<float>());
  const at::Tensor zz = at::randn({1, 1, 1, 1, 48});
  // A tolerance is needed here, since scaling and shifting by the channel statistics rounds in
  // float32.
  EXPECT_TRUE(at::allclose(denormalizeLatents(normalizeLatents(zz)), zz, 1e-5, 1e-6));
}

}  // namespace
}  // namespace tolvane::wan
