/*
 * Checks the SigLIP path on tiny random towers: a tower is written to a temporary directory as
 * config and checkpoint, loaded through VisionEncoder, and its rows compared with reference, a
 * plain double-precision pass over the tensors still in memory. Other tests pin the messages for
 * wrong image sizes, configs and tensor shapes, and show that both patch kernel layouts give the
 * same rows. Where a test needs a different tower, it edits a copy of the tensors before writing
 * it.
 */
#include "engine/vision/siglip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/vision/tiny_siglip.h"

namespace nerrin {
namespace {

using testing::error_of;
using vision_test::TinySiglip;
using vision_test::TinySiglipSpec;

// The text hidden size has to equal the column count of the projection tensor, or loading fails on
// its shape. `extra` is pasted in just before the closing brace, so a non-empty value must start
// with a comma.
std::string gemma3_config(const TinySiglip& tower, const std::string& extra = "") {
  return "{\"model_type\":\"gemma3\",\"text_config\":{\"hidden_size\":" + std::to_string(tower.spec.text_hidden) +
         "}," + tower.vision_config_members() + extra + "}";
}

std::string write_tower(const testing::TempDir& dir, const TinySiglip& tower, const std::string& extra = "") {
  testing::TinyModelDirectory files(dir.path());
  files.set_file("config.json", gemma3_config(tower, extra));
  tower.add_to(files.shard());
  files.write();
  return dir.path();
}

// mt19937 yields the same sequence for a seed on all platforms, so a failing image can be
// reproduced from its seed alone.
Image random_image(int side, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Image image{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side * side * 3))};
  for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng() & 0xFF);
  return image;
}

// The whole tower in double precision, straight from the tensors as written.
std::vector<double> reference(const TinySiglip& t, const Image& image) {
  const auto& s = t.spec;
  // For the default spec G is 4, N is 16 patches and d is 8 floats per head. The divisions are
  // integral, so a spec has to divide evenly for the indexing below to cover the tensors.
  const int D = s.hidden, I = s.intermediate, P = s.patch, G = s.image_size / s.patch, N = G * G, H = s.heads,
            d = D / H, E = s.text_hidden;
  const std::string T = "vision_tower.vision_model";
  // The deduced return type is a value, so each call copies the tensor; binding the result to a
  // const reference keeps that copy alive for the enclosing scope.
  auto W = [&](const std::string& n) { return t.at(n); };
  // Weights are row-major with outputs first, so output o uses w[o * in] up to w[o * in + in - 1].
  // An empty bias counts as zero.
  auto linear = [](const std::vector<double>& x, int rows, int in, const std::vector<float>& w,
                   const std::vector<float>& b, int out) {
    std::vector<double> y(static_cast<std::size_t>(rows * out));
    for (int r = 0; r < rows; ++r)
      for (int o = 0; o < out; ++o) {
        double acc = b.empty() ? 0 : b[o];
        for (int j = 0; j < in; ++j) acc += x[r * in + j] * w[o * in + j];
        y[r * out + o] = acc;
      }
    return y;
  };
  // Each patch row is normalised on its own with the population variance (divided by D, not D -
  // 1). The 1e-6 has to match the layer_norm_eps that the tiny tower writes into its config.
  auto layer_norm = [&](const std::vector<double>& x, const std::string& n) {
    std::vector<double> y(x.size());
    const auto& w = t.at(n + ".weight");
    const auto& b = t.at(n + ".bias");
    for (int r = 0; r < N; ++r) {
      double mean = 0, var = 0;
      for (int e = 0; e < D; ++e) mean += x[r * D + e];
      mean /= D;
      for (int e = 0; e < D; ++e) var += (x[r * D + e] - mean) * (x[r * D + e] - mean);
      var /= D;
      for (int e = 0; e < D; ++e) y[r * D + e] = (x[r * D + e] - mean) / std::sqrt(var + 1e-6) * w[e] + b[e];
    }
    return y;
  };
  // Patch embedding straight from the channels-first kernel.
  const auto& pw = W(T + ".embeddings.patch_embedding.weight");
  std::vector<double> X(static_cast<std::size_t>(N * D));
  for (int gy = 0; gy < G; ++gy)
    for (int gx = 0; gx < G; ++gx)
      for (int o = 0; o < D; ++o) {
        double acc = W(T + ".embeddings.patch_embedding.bias")[o];
        for (int c = 0; c < 3; ++c)
          for (int y = 0; y < P; ++y)
            for (int x = 0; x < P; ++x) {
              // Bytes are interleaved RGB. The two steps map 0 to -1 and 255 to 1, so the
              // encoder's rescale factor, mean and deviation must amount to the same mapping for
              // the rows to agree.
              double px = image.bytes[((gy * P + y) * s.image_size + gx * P + x) * 3 + c] / 255.0;
              acc += (px - 0.5) / 0.5 * pw[((o * 3 + c) * P + y) * P + x];
            }
        // Patches are numbered row by row, and that number also picks the position embedding: with
        // G = 4, patch (gy 2, gx 1) is row 9.
        X[(gy * G + gx) * D + o] = acc + W(T + ".embeddings.position_embedding.weight")[(gy * G + gx) * D + o];
      }
  for (int l = 0; l < s.layers; ++l) {
    const std::string L = T + ".encoder.layers." + std::to_string(l);
    // The norm is applied to the input of the block and not to the running sum: X itself stays
    // unnormalised, and attention and MLP outputs are added back to it.
    auto B = layer_norm(X, L + ".layer_norm1");
    auto proj = [&](const std::vector<double>& x, const std::string& n, int in, int out) {
      return linear(x, N, in, t.at(n + ".weight"), t.at(n + ".bias"), out);
    };
    auto Q = proj(B, L + ".self_attn.q_proj", D, D), K = proj(B, L + ".self_attn.k_proj", D, D),
         V = proj(B, L + ".self_attn.v_proj", D, D);
    std::vector<double> A(X.size(), 0.0);
    // Head h owns columns h * d to h * d + d - 1 of Q, K and V, and writes its result to the same
    // columns of A. No mask is applied: each patch attends to all N patches.
    for (int h = 0; h < H; ++h)
      for (int q = 0; q < N; ++q) {
        std::vector<double> sc(N);
        double m = -1e300, z = 0;
        for (int j = 0; j < N; ++j) {
          double dot = 0;
          for (int e = 0; e < d; ++e) dot += Q[q * D + h * d + e] * K[j * D + h * d + e];
          sc[j] = dot / std::sqrt(static_cast<double>(d));
          m = std::max(m, sc[j]);
        }
        // Subtracting the largest score makes the top exponent 0, so no term exceeds 1 and z is at
        // least 1. Each exponential is stored back in sc while it is summed.
        for (int j = 0; j < N; ++j) z += (sc[j] = std::exp(sc[j] - m));
        for (int j = 0; j < N; ++j)
          for (int e = 0; e < d; ++e) A[q * D + h * d + e] += sc[j] / z * V[j * D + h * d + e];
      }
    auto O = proj(A, L + ".self_attn.out_proj", D, D);
    for (std::size_t i = 0; i < X.size(); ++i) X[i] += O[i];
    B = layer_norm(X, L + ".layer_norm2");
    auto F = proj(B, L + ".mlp.fc1", D, I);
    // The tanh form of GELU, with its constant computed in double here, whereas gelu_tanh in the
    // tower uses a float literal.
    for (double& v : F) v = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
    O = proj(F, L + ".mlp.fc2", I, D);
    for (std::size_t i = 0; i < X.size(); ++i) X[i] += O[i];
  }
  auto B = layer_norm(X, T + ".post_layernorm");
  // lround keeps a square root that falls a hair below the integer from being truncated. With 4
  // tokens and G = 4, k is 2 and each pooled token averages a 2x2 window; with 16 tokens, w is 1
  // and pooling changes nothing.
  const int k = static_cast<int>(std::lround(std::sqrt(s.tokens))), w = G / k;
  std::vector<double> pooled(static_cast<std::size_t>(k * k * D));
  for (int py = 0; py < k; ++py)
    for (int px = 0; px < k; ++px) {
      double* row = &pooled[(py * k + px) * D];
      for (int e = 0; e < D; ++e) {
        // The window's top-left patch is (py * w, px * w). For py = 1, px = 0, w = 2 and G = 4 the
        // four rows read are 8, 9, 12 and 13.
        for (int wy = 0; wy < w; ++wy)
          for (int wx = 0; wx < w; ++wx) row[e] += B[((py * w + wy) * G + px * w + wx) * D + e];
        row[e] /= w * w;
      }
      double ms = 0;
      for (int e = 0; e < D; ++e) ms += row[e] * row[e];
      // Root-mean-square norm: no mean is subtracted. The stored weight is an offset from one,
      // hence the + 1, so a tensor of zeros would mean a gain of exactly 1.
      const double inv = 1 / std::sqrt(ms / D + 1e-6);
      for (int e = 0; e < D; ++e) row[e] *= inv * (W("multi_modal_projector.mm_soft_emb_norm.weight")[e] + 1);
    }
  const auto& proj = W("multi_modal_projector.mm_input_projection_weight");  // D x E
  std::vector<double> out(static_cast<std::size_t>(k * k * E));
  // This matrix has its inputs as rows, the reverse of the other weights, so it is indexed e * E +
  // o and cannot go through the linear helper.
  for (int r = 0; r < k * k; ++r)
    for (int o = 0; o < E; ++o)
      for (int e = 0; e < D; ++e) out[r * E + o] += pooled[r * D + e] * proj[e * E + o];
  return out;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
  // A fatal check, because the loop below indexes want by the size of got. It leaves only this
  // helper, not the calling test.
  ASSERT_EQ(got.size(), want.size());
  // The tolerance is absolute near zero and relative for large values: 0.0002 when 0 is wanted,
  // 0.0022 when 10 is wanted.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << i;
}

class SiglipCpuTest : public ::testing::TestWithParam<TinySiglipSpec> {};

TEST_P(SiglipCpuTest, AgreesWithDoubleReference) {
  TinySiglip tower(GetParam());
  testing::TempDir dir;
  const std::string path = write_tower(dir, tower);
  auto encoder = VisionEncoder::load(path, "auto", 2);
  ASSERT_NE(encoder, nullptr);
  EXPECT_STREQ(encoder->backend(), "cpu");
  const int S = GetParam().image_size;
  EXPECT_EQ(encoder->fixed_size(), S);
  // The target is the square the tower was built for, whatever the aspect ratio asked about, since
  // the position embeddings exist for one grid only.
  EXPECT_EQ(encoder->target_size(100, 50), std::make_pair(S, S));
  EXPECT_EQ(encoder->tokens_for(S, S), GetParam().tokens);
  EXPECT_EQ(encoder->text_hidden_size(), GetParam().text_hidden);
  EXPECT_EQ(encoder->image_token_id(), GetParam().image_token);
  Image image = random_image(S, 11);
  ImageFeatures features = encoder->encode_features(image);
  EXPECT_TRUE(features.deepstack.empty());
  expect_close(features.rows, reference(tower, image));
}

// The third spec pools a 4x4 grid to a single token with a window of 4 and has 4 floats per head;
// the fourth has a 6x6 grid pooled to 3x3 with a window of 2.
INSTANTIATE_TEST_SUITE_P(Geometries, SiglipCpuTest,
                         ::testing::Values(TinySiglipSpec{},                                          // 4x4 grid pooled 2x2
                                           TinySiglipSpec{.layers = 0, .tokens = 16},                 // window 1, no layers
                                           // Patch 3 would make both kernel layouts the same shape.
                                           TinySiglipSpec{.heads = 4, .image_size = 20, .patch = 5, .tokens = 1},
                                           TinySiglipSpec{.layers = 3, .image_size = 24, .patch = 4, .tokens = 9}));

TEST(SiglipEncoderTest, WrongSizeFailsBeforeWorkAndLeavesTowerUsable) {
  TinySiglip tower(TinySiglipSpec{});
  testing::TempDir dir;
  auto encoder = VisionEncoder::load(write_tower(dir, tower), "cpu", 1);
  // The swapped-looking size 7x8 shows that one wrong side is enough to be refused.
  EXPECT_EQ(error_of([&] { encoder->tokens_for(7, 8); }), "nerrin: this model takes 8x8 images, not 7x8");
  EXPECT_EQ(error_of([&] { encoder->encode(random_image(9, 1)); }), "nerrin: this model takes 8x8 images, not 9x9");
  Image short_bytes = random_image(8, 1);
  // One byte short, 191 instead of 192: the declared size is right, so only the byte count check
  // can catch it.
  short_bytes.bytes.pop_back();
  EXPECT_EQ(error_of([&] { encoder->encode(short_bytes); }), "nerrin: image bytes do not match its size");
  // The same encoder still works after the failures and returns 4 tokens of 12 floats.
  EXPECT_EQ(encoder->encode(random_image(8, 2)).size(), 4u * 12u);
}

TEST(SiglipEncoderTest, ChannelsLastPatchKernelGivesSameRows) {
  TinySiglip tower(TinySiglipSpec{});
  testing::TempDir first, second;
  auto a = VisionEncoder::load(write_tower(first, tower), "cpu", 1);
  TinySiglip last = tower;
  const std::string name = "vision_tower.vision_model.embeddings.patch_embedding.weight";
  auto& t = last.tensors[name];
  const int D = 16, P = 2;
  std::vector<float> moved(t.values.size());
  for (int o = 0; o < D; ++o)
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < P; ++y)
        for (int x = 0; x < P; ++x) moved[((o * P + y) * P + x) * 3 + c] = t.values[((o * 3 + c) * P + y) * P + x];
  // t refers into last.tensors, so this assignment replaces the tensor that gets written. It comes
  // after the loop because the loop reads the old values.
  t = {{D, P, P, 3}, moved};
  auto b = VisionEncoder::load(write_tower(second, last), "cpu", 1);
  Image image = random_image(8, 5);
  // Exact equality is meant: the loader brings both layouts to one order, so the two encoders
  // compute on identical floats.
  EXPECT_EQ(a->encode(image), b->encode(image));
}

TEST(SiglipConfigTest, Checks) {
  auto config = [](const std::string& text) { return Json::parse(text); };
  // Grid side is 896 / 14 = 64 and hidden_size 1152 divides by 16 heads. The fragment has no outer
  // braces, so each case can put its own members in front.
  const std::string vision =
      R"("vision_config":{"hidden_size":1152,"intermediate_size":8,"num_hidden_layers":1,"num_attention_heads":16,)"
      R"("image_size":896,"patch_size":14},"image_token_index":5,"hidden_size":64)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Among the token counts, 200 is not a square, 9 gives side 3, which does not divide 64, and 0
  // has no usable side. The hidden_act and num_channels cases give no sizes, so those two messages
  // must win over any complaint about them.
  const Case cases[] = {
      {R"({"model_type":"gemma3"})", "nerrin: config.json has no SigLIP vision_config"},
      {R"({"model_type":"gemma3","vision_config":[]})", "nerrin: config.json has no SigLIP vision_config"},
      {"{\"model_type\":\"gemma3_text\"," + vision + "}",
       "nerrin: vision: only Gemma 3's image path is supported yet, not 'gemma3_text'"},
      {R"({"model_type":"gemma3","vision_config":{"hidden_act":"gelu"}})", "nerrin: vision: unsupported activation gelu"},
      {R"({"model_type":"gemma3","vision_config":{"num_channels":1}})", "nerrin: vision: images must have 3 channels"},
      {"{\"model_type\":\"gemma3\"," + vision + "}", "(no error)"},
      {"{\"model_type\":\"gemma3\",\"mm_tokens_per_image\":200," + vision + "}",
       "nerrin: vision: mm_tokens_per_image must be a square whose side divides the patch grid"},
      {"{\"model_type\":\"gemma3\",\"mm_tokens_per_image\":9," + vision + "}",
       "nerrin: vision: mm_tokens_per_image must be a square whose side divides the patch grid"},
      {"{\"model_type\":\"gemma3\",\"mm_tokens_per_image\":0," + vision + "}",
       "nerrin: vision: mm_tokens_per_image must be a square whose side divides the patch grid"},
  };
  // error_of yields "(no error)" when the call succeeds, which lets valid configs share the table
  // with broken ones.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { SiglipConfig::from_json(config(c.text), nullptr); }), c.error) << c.text;
  }
  std::string ten_heads = "{\"model_type\":\"gemma3\"," + vision + "}";
  // 24 is the length of the text being replaced, quotes included. Ten heads leave a remainder of 2
  // from 1152.
  ten_heads.replace(ten_heads.find("\"num_attention_heads\":16"), 24, "\"num_attention_heads\":10");
  EXPECT_EQ(error_of([&] { SiglipConfig::from_json(config(ten_heads), nullptr); }),
            "nerrin: vision: hidden_size must be a multiple of the head count");

  const Json base = config("{\"model_type\":\"gemma3\"," + vision + "}");
  // These vary the preprocessor settings against one valid model config. A size may be given as
  // height and width or as a shortest edge, and has to agree with 896.
  const Case pre[] = {
      {R"({"size":{"height":896,"width":896}})", "(no error)"},
      {R"({"size":{"shortest_edge":896}})", "(no error)"},
      {R"({"size":{"height":448,"width":896}})", "nerrin: vision: preprocessor size does not match vision_config.image_size"},
      {R"({"image_mean":[0.5,0.5]})", "nerrin: vision: image_mean must have 3 values"},
      {R"({"image_std":[1,2,3,4]})", "nerrin: vision: image_std must have 3 values"},
  };
  for (const Case& c : pre) {
    Json p = config(c.text);
    EXPECT_EQ(error_of([&] { SiglipConfig::from_json(base, &p); }), c.error) << c.text;
  }
  // Switching a step off overrides the values given for it: the factor becomes 1 instead of 0.5,
  // the mean 0 and the deviation 1, so preprocess would pass byte values through unchanged. The
  // 256 tokens are the default, as base names none.
  Json off = config(R"({"do_rescale":false,"rescale_factor":0.5,"do_normalize":false,"image_mean":[1,2,3]})");
  SiglipConfig c = SiglipConfig::from_json(base, &off);
  EXPECT_EQ(c.rescale_factor, 1.0f);
  EXPECT_EQ(c.image_mean[1], 0.0f);
  EXPECT_EQ(c.image_std[2], 1.0f);
  EXPECT_EQ(c.mm_tokens_per_image, 256);
  EXPECT_EQ(c.text_hidden_size, 64);
}

TEST(SiglipWeightsTest, ShapeErrors) {
  TinySiglip tower(TinySiglipSpec{});
  {
    TinySiglip flat = tower;
    auto& t = flat.tensors["vision_tower.vision_model.embeddings.patch_embedding.weight"];
    // 16 * 12 is 192, the same count as {16, 3, 2, 2}, so the element count check passes and the
    // layout check has to refuse it.
    t.shape = {16, 12};
    testing::TempDir dir;
    EXPECT_EQ(error_of([&] { VisionEncoder::load(write_tower(dir, flat), "cpu", 1); }),
              "nerrin: vision_tower.vision_model.embeddings.patch_embedding.weight: unexpected shape");
  }
  {
    TinySiglip turned = tower;
    // Transposed but with the same number of elements, so again only a comparison of the shape
    // itself can notice.
    turned.tensors["multi_modal_projector.mm_input_projection_weight"].shape = {12, 16};
    testing::TempDir dir;
    EXPECT_EQ(error_of([&] { VisionEncoder::load(write_tower(dir, turned), "cpu", 1); }),
              "nerrin: multi_modal_projector.mm_input_projection_weight: unexpected shape");
  }
}

}  // namespace
}  // namespace nerrin
