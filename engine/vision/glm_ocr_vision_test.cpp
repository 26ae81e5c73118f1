/*
 * Checks the CPU tower against a slow double-precision version of the same network, and checks its
 * resizing rules and load errors. TinyGlmOcr supplies random weights and writes them with a
 * matching config into a temporary directory, from which VisionEncoder::load builds the encoder
 * under test. reference reads the same tensors straight from memory and uses plain loops, so it
 * shares none of the tower's math helpers. The tests vary the patch size, the processor settings
 * and extra config text to reach the different paths.
 */
#include "engine/vision/glm_ocr_vision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/vision/tower_test_support.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {
namespace {

using testing::error_of;
// These repeat numbers written out in config() and must change together with them. kM and kT do
// not appear in that JSON, so they also rely on the constructor's defaults of 2.
constexpr int kH = 16, kHeads = 2, kD = 8, kO = 12, kI = 24, kM = 2, kT = 2, kDepth = 2;

// A GLM-OCR tower with random weights: hidden 16 (2 heads of 8), output 12,
// MLP 24, two blocks, merge 2, two frames per temporal patch.
struct TinyGlmOcr : vision_test::TowerTensors {
  int patch;
  std::string preprocessor;

  explicit TinyGlmOcr(int p, std::string pre = "{}")
      : TowerTensors(vision_test::glm_ocr_tensors({.patch = p}, 7)), patch(p), preprocessor(std::move(pre)) {}

  // vision_extra lands inside vision_config after the other keys, so it has to start with a comma.
  // A test may repeat a key such as num_heads, and then counts on the later value winning.
  std::string config(const std::string& vision_extra = "") const {
    return R"({"model_type":"glm_ocr","image_token_id":5,"text_config":{"hidden_size":12,"vocab_size":64},)"
           R"("vision_config":{"model_type":"glm_ocr_vision","hidden_size":16,"out_hidden_size":12,"num_heads":2,)"
           R"("depth":2,"intermediate_size":24,"patch_size":)" +
           std::to_string(patch) + vision_extra + "}}";
  }

  std::string write(const testing::TempDir& dir, const std::string& vision_extra = "") const {
    return TowerTensors::write(dir.path(), config(vision_extra), {{"preprocessor_config.json", preprocessor}});
  }
};

// No preprocessor string in these tests sets a mean or deviation, so agreement requires the tower
// to fall back to these values.
const float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
const float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// Expects sides that are multiples of patch * kM; the divisions below would silently drop a
// remainder.
std::vector<double> reference(const TinyGlmOcr& t, const Image& image) {
  using Rows = std::vector<double>;
  const int p = t.patch, F = p * kM, rows = image.height / F, cols = image.width / F;
  const int PR = kM * rows, PC = kM * cols, N = PR * PC, Mg = rows * cols;
  // Weights are stored by row as out x in; a null b means no bias.
  auto linear = [](const Rows& x, int n, int in, const std::vector<float>& w, const std::vector<float>* b, int out) {
    Rows y(static_cast<std::size_t>(n * out));
    for (int r = 0; r < n; ++r)
      for (int o = 0; o < out; ++o) {
        double s = b ? (*b)[o] : 0.0;
        for (int j = 0; j < in; ++j) s += x[r * in + j] * w[o * in + j];
        y[r * out + o] = s;
      }
    return y;
  };
  // The epsilon is added to the mean square inside the root, so a zero row stays zero. It equals
  // the tower's default rms_norm_eps, which config() leaves unset.
  auto rms = [](double* v, int n, const std::vector<float>& w) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += v[i] * v[i];
    const double inv = 1 / std::sqrt(s / n + 1e-5);
    for (int i = 0; i < n; ++i) v[i] *= inv * w[i];
  };
  auto silu_mlp = [&](const Rows& x, int n, const std::string& base, int width, int inter, bool bias) {
    // Points at the stored bias, or is null for the merger, whose layers have none.
    auto b = [&](const char* part) { return bias ? &t.at(base + part + ".bias") : nullptr; };
    Rows g = linear(x, n, width, t.at(base + ".gate_proj.weight"), b(".gate_proj"), inter);
    Rows u = linear(x, n, width, t.at(base + ".up_proj.weight"), b(".up_proj"), inter);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = u[i] * g[i] / (1 + std::exp(-g[i]));
    return linear(g, n, inter, t.at(base + ".down_proj.weight"), b(".down_proj"), width);
  };
  // Patch i in merge-group order sits at grid (py, px).
  std::vector<std::pair<int, int>> where(static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) {
    // w is the merge group and in the position inside it. For a 16 x 8 image at patch 2 there are
    // 4 groups per row, so patch 21 is group 5, position 1, and sits at row 2, column 3.
    const int w = i / (kM * kM), in = i % (kM * kM);
    where[i] = {(w / cols) * kM + in / kM, (w % cols) * kM + in % kM};
  }
  const auto& kernel = t.at("visual.patch_embed.proj.weight");
  Rows x(static_cast<std::size_t>(N * kH));
  for (int i = 0; i < N; ++i)
    for (int o = 0; o < kH; ++o) {
      double s = t.at("visual.patch_embed.proj.bias")[o];
      for (int c = 0; c < 3; ++c)
        for (int y = 0; y < p; ++y)
          for (int xx = 0; xx < p; ++xx) {
            const double px = image.bytes[((where[i].first * p + y) * image.width + where[i].second * p + xx) * 3 + c];
            const double v = (px / 255.0 - kMean[c]) / kStd[c];
            // Each frame gets the same pixel value, because a still image is repeated over time;
            // the kernel is laid out as output, channel, frame, y, x.
            for (int f = 0; f < kT; ++f) s += v * kernel[(((o * 3 + c) * kT + f) * p + y) * p + xx];
          }
      x[i * kH + o] = s;
    }
  for (int l = 0; l < kDepth; ++l) {
    const std::string B = "visual.blocks." + std::to_string(l);
    // Normalizes a copy, since x must keep the plain residual for the addition after attention.
    Rows h = x;
    for (int i = 0; i < N; ++i) rms(&h[i * kH], kH, t.at(B + ".norm1.weight"));
    Rows qkv = linear(h, N, kH, t.at(B + ".attn.qkv.weight"), &t.at(B + ".attn.qkv.bias"), 3 * kH);
    for (int i = 0; i < N; ++i)
      for (int part = 0; part < 2; ++part)
        for (int k = 0; k < kHeads; ++k) {
          // Covers query and key; the value part, at offset 2 * kH, is left as projected.
          double* v = &qkv[i * 3 * kH + part * kH + k * kD];
          rms(v, kD, t.at(B + (part == 0 ? ".attn.q_norm.weight" : ".attn.k_norm.weight")));
          for (int j = 0; j < kD / 2; ++j) {
            const int q = kD / 4;
            // With kD = 8, q is 2: pairs 0 and 1 turn with the patch row and pairs 2 and 3 with
            // the column, at frequencies 1 and 0.01 in both halves.
            const double f = 1 / std::pow(10000.0, 2.0 * (j % q) / (kD / 2));
            const double angle = f * (j < q ? where[i].first : where[i].second);
            const double a = v[j], b = v[j + kD / 2];
            v[j] = a * std::cos(angle) - b * std::sin(angle);
            v[j + kD / 2] = b * std::cos(angle) + a * std::sin(angle);
          }
        }
    Rows a(static_cast<std::size_t>(N * kH));
    for (int i = 0; i < N; ++i)
      for (int k = 0; k < kHeads; ++k) {
        std::vector<double> s(N);
        double mx = -1e300, z = 0;
        for (int j = 0; j < N; ++j) {
          // There is no mask: each patch is scored against the whole image.
          for (int e = 0; e < kD; ++e) s[j] += qkv[i * 3 * kH + k * kD + e] * qkv[j * 3 * kH + kH + k * kD + e];
          s[j] /= std::sqrt(static_cast<double>(kD));
          mx = std::max(mx, s[j]);
        }
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum
        // z is at least 1. s is overwritten with the exponentials that the next loop divides by z.
        for (int j = 0; j < N; ++j) z += (s[j] = std::exp(s[j] - mx));
        for (int j = 0; j < N; ++j)
          for (int e = 0; e < kD; ++e) a[i * kH + k * kD + e] += s[j] / z * qkv[j * 3 * kH + 2 * kH + k * kD + e];
      }
    Rows o = linear(a, N, kH, t.at(B + ".attn.proj.weight"), &t.at(B + ".attn.proj.bias"), kH);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    // Taken again after the attention result has been added, as the MLP branch works on the
    // updated residual.
    h = x;
    for (int i = 0; i < N; ++i) rms(&h[i * kH], kH, t.at(B + ".norm2.weight"));
    o = silu_mlp(h, N, B + ".mlp", kH, kI, true);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
  }
  for (int i = 0; i < N; ++i) rms(&x[i * kH], kH, t.at("visual.post_layernorm.weight"));
  const auto& dw = t.at("visual.downsample.weight");  // [o, h, m, m]
  Rows out(static_cast<std::size_t>(Mg * kO));
  for (int g = 0; g < Mg; ++g)
    for (int r = 0; r < kO; ++r) {
      double s = t.at("visual.downsample.bias")[r];
      // Patches g * 4 to g * 4 + 3 form token g. The kernel keeps channels before cells here, so
      // this also checks the reordering done in the tower's constructor.
      for (int kk = 0; kk < kM * kM; ++kk)
        for (int c = 0; c < kH; ++c) s += x[(g * kM * kM + kk) * kH + c] * dw[(r * kH + c) * kM * kM + kk];
      out[g * kO + r] = s;
    }
  Rows tmp = linear(out, Mg, kO, t.at("visual.merger.proj.weight"), nullptr, kO);
  for (int g = 0; g < Mg; ++g) {
    double* v = &tmp[g * kO];
    double mean = 0, var = 0;
    for (int e = 0; e < kO; ++e) mean += v[e];
    mean /= kO;
    for (int e = 0; e < kO; ++e) var += (v[e] - mean) * (v[e] - mean);
    // Divides by kO, not kO - 1: layer norm uses the population variance.
    var /= kO;
    for (int e = 0; e < kO; ++e) {
      const double y = (v[e] - mean) / std::sqrt(var + 1e-5) * t.at("visual.merger.post_projection_norm.weight")[e] +
                       t.at("visual.merger.post_projection_norm.bias")[e];
      // Scale and shift are applied before the exact GELU, in the same order as in the tower.
      v[e] = y * 0.5 * (1 + std::erf(y / std::sqrt(2.0)));
    }
  }
  return silu_mlp(tmp, Mg, "visual.merger", kO, 3 * kO, false);
}

// Runs the whole tower with two threads on three image shapes. They include a single-token image
// and grids that are wider than tall and taller than wide, so swapped rows and columns would show.
TEST(GlmOcrVisionCpuTest, AgreesWithDoubleReference) {
  // Patch 2 and a pixel range that admits 4 x 4 images (one token).
  TinyGlmOcr tower(2, R"({"size":{"shortest_edge":16,"longest_edge":8192}})");
  testing::TempDir dir;
  auto encoder = VisionEncoder::load(tower.write(dir), "auto", 2);
  ASSERT_NE(encoder, nullptr);
  EXPECT_STREQ(encoder->backend(), "cpu");
  EXPECT_EQ(encoder->image_token_id(), 5);
  EXPECT_EQ(encoder->text_hidden_size(), kO);
  // 4 x 4: 4 patches; 16 x 8: 32 patches, rows differ from columns.
  for (auto [w, h] : {std::pair{4, 4}, std::pair{16, 8}, std::pair{8, 12}}) {
    // Seeding from the size gives the same pixels in each run, so a failure can be repeated.
    std::mt19937 rng(static_cast<std::uint32_t>(w * 31 + h));
    Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 3))};
    for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(encoder->token_grid(w, h), std::make_pair(h / 4, w / 4));
    const std::vector<float> got = encoder->encode_features(image).rows;
    const std::vector<double> want = reference(tower, image);
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is absolute near zero and relative for large values: 3e-4 at 0 and 9e-4 at 2.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 3e-4 * (1 + std::fabs(want[i]))) << w << "x" << h << " " << i;
  }
  // A 4 x 4 RGB image needs 48 bytes. The size itself is valid, so the byte count check is the one
  // that fires.
  Image broken{4, 4, std::vector<std::uint8_t>(47)};
  EXPECT_EQ(error_of([&] { encoder->encode(broken); }), "nerrin: glm_ocr vision: RGB byte count does not match image shape");
}

TEST(GlmOcrVisionGeometryTest, DefaultProcessor) {
  // Patch 14 gives a factor of 28, and the empty preprocessor leaves the default pixel range in
  // force.
  TinyGlmOcr tower(14);
  testing::TempDir dir;
  auto e = VisionEncoder::load(tower.write(dir), "cpu", 1);
  struct Case {
    int w, h, tw, th;
  };
  // 1000 / 28 is 35.7 and rounds to 36. 50 x 40 first rounds to 56 x 28, too small, so it is
  // scaled by about 1.77 and rounded up to 4 x 3 tokens. 70 / 28 is 2.5, a tie that goes to the
  // even 2. 28 x 5600 has a ratio of exactly 200, which is still allowed.
  for (const Case& c : {Case{1000, 1000, 1008, 1008}, Case{4000, 3000, 2520, 1876}, Case{50, 40, 112, 84},
                        Case{70, 700, 56, 700}, Case{28, 5600, 28, 5600}}) {
    EXPECT_EQ(e->target_size(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
  EXPECT_EQ(e->token_grid(1008, 1008), std::make_pair(36, 36));
  EXPECT_EQ(e->tokens_for(1008, 1008), 1296);
  EXPECT_EQ(e->token_grid(2520, 1876), std::make_pair(67, 90));
  // 112 x 56 is 6272 pixels, the smallest area the default range accepts.
  EXPECT_EQ(e->token_grid(112, 56), std::make_pair(2, 4));
  // The short side is first raised from 10 to 28, which makes the long side 8400 and the ratio
  // 300.
  EXPECT_EQ(error_of([&] { e->target_size(10, 3000); }), "nerrin: glm_ocr vision: the image's aspect ratio exceeds 200");
  EXPECT_EQ(error_of([&] { e->target_size(0, 5); }), "nerrin: glm_ocr vision: empty image");
  EXPECT_EQ(error_of([&] { e->token_grid(1000, 1008); }), "nerrin: glm_ocr vision: resize the image to multiples of 28");
  // Both sides are multiples of 28, but 3136 pixels are fewer than the 6272 required.
  EXPECT_EQ(error_of([&] { e->token_grid(56, 56); }),
            "nerrin: glm_ocr vision: resize the image within the processor's pixel range");
}

TEST(GlmOcrVisionConfigTest, Checks) {
  struct Case {
    std::string extra;  // appended to vision_config
    std::string error;
  };
  // A hidden_act that is not a string is read as the default silu, hence no error. Eight heads
  // leave a head size of 2. Turning attention_bias off fails because the bias tensors are still in
  // the checkpoint.
  const Case cases[] = {
      {R"(,"hidden_act":"gelu")", "nerrin: glm_ocr vision: unsupported patch, activation or normalization geometry"},
      {R"(,"rms_norm_eps":0)", "nerrin: glm_ocr vision: unsupported patch, activation or normalization geometry"},
      {R"(,"hidden_act":7)", "(no error)"},
      {R"(,"num_heads":8)", "nerrin: glm_ocr vision: head_dim must be a positive multiple of four"},
      {R"(,"attention_bias":false)", "nerrin: visual.blocks.0.attn.qkv: unexpected bias configuration"},
      {R"(,"out_hidden_size":8)", "nerrin: glm_ocr vision: projector width or image token does not match text_config"},
  };
  for (const Case& c : cases) {
    TinyGlmOcr tower(2);
    testing::TempDir dir;
    EXPECT_EQ(error_of([&] { VisionEncoder::load(tower.write(dir, c.extra), "cpu", 1); }), c.error) << c.extra;
  }
  {
    TinyGlmOcr tower(2, R"({"size":{"shortest_edge":100,"longest_edge":50}})");
    testing::TempDir dir;
    EXPECT_EQ(error_of([&] { VisionEncoder::load(tower.write(dir), "cpu", 1); }),
              "nerrin: glm_ocr vision: invalid processor pixel range");
  }
  {
    // The model merges 2 x 2, so a processor that states 3 is refused.
    TinyGlmOcr tower(2, R"({"merge_size":3})");
    testing::TempDir dir;
    EXPECT_EQ(error_of([&] { VisionEncoder::load(tower.write(dir), "cpu", 1); }),
              "nerrin: glm_ocr vision: processor does not match merge_size");
  }
  {
    // The same kernel stored channels-last gives the same rows.
    TinyGlmOcr first(2, R"({"size":{"shortest_edge":16,"longest_edge":8192}})");
    TinyGlmOcr last = first;
    auto& t = last.tensors["visual.downsample.weight"];
    std::vector<float> moved(t.second.size());
    for (int r = 0; r < kO; ++r)
      for (int c = 0; c < kH; ++c)
        for (int kk = 0; kk < kM * kM; ++kk) moved[(r * kM * kM + kk) * kH + c] = t.second[(r * kH + c) * kM * kM + kk];
    // Shape and data must change together, because the tower picks the layout from the shape
    // alone.
    t = {{kO, kM, kM, kH}, moved};
    testing::TempDir a, b;
    Image image{8, 8, std::vector<std::uint8_t>(192, 100)};
    // Exact equality is right here: both layouts are brought to the same kernel before any
    // arithmetic, so not even rounding may differ.
    EXPECT_EQ(VisionEncoder::load(first.write(a), "cpu", 1)->encode(image),
              VisionEncoder::load(last.write(b), "cpu", 1)->encode(image));
  }
}

}  // namespace
}  // namespace nerrin
