/*
 * Tests the Qwen vision tower's size arithmetic, config parsing, weight loading and CPU output.
 * The numeric test writes a tiny checkpoint to a temporary directory, loads it through
 * VisionEncoder::load, and compares the features with a second implementation of the tower written
 * here in plain double loops. That works only while the k constants, the JSON from
 * TinyQwen::config and the literals inside reference describe the same tower. Family 0 stands for
 * the qwen3 model types, 1 for qwen2_5_vl and 2 for qwen2_vl. Error tests compare complete
 * messages, so rewording one in the loader breaks them.
 */
#include "engine/vision/qwen_vision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/vision/tower_test_support.h"

namespace nerrin {
namespace {

using testing::error_of;

// Stubs the encoding methods so that the inherited geometry methods can be called on a config
// without tensors.
class GeometryOnly final : public Qwen35VisionEncoder {
 public:
  using Qwen35VisionEncoder::Qwen35VisionEncoder;
  const char* backend() const override { return "none"; }
  ImageFeatures encode_features(const Image&) override { return {}; }
};

// With merge size 2, an image side must be a multiple of 2 * patch pixels: 28 for patch 14, 32 for
// patch 16.
GeometryOnly geometry(int patch, int family = 0, int window_tokens = 4) {
  auto w = std::make_shared<Qwen35VisionWeights>();
  w->config.patch_size = patch;
  w->config.spatial_merge_size = 2;
  w->config.min_pixels = 3136;
  w->config.max_pixels = 12845056;
  w->config.family = family;
  w->config.window_tokens = window_tokens;
  return GeometryOnly(w);
}

TEST(Qwen35VisionGeometryTest, ResizeAndGrid) {
  GeometryOnly g = geometry(14);
  struct Case {
    int w, h, tw, th;
  };
  // Each side goes to a multiple of 28 and the area must fit the pixel bounds. 640 / 28 = 22.9
  // gives 23 * 28 = 644. The 70 case pins ties to even: 70 / 28 = 2.5 must become 2, not 3. 28x28
  // has 784 pixels, under the minimum of 3136, so it grows. 1000x5 has a ratio of exactly 200,
  // which is still accepted.
  for (const Case& c : {Case{640, 480, 644, 476}, Case{70, 70, 56, 56}, Case{42, 42, 56, 56}, Case{28, 28, 56, 56},
                        Case{1, 1, 56, 56}, Case{8000, 6000, 4116, 3080}, Case{1000, 5, 812, 28}}) {
    EXPECT_EQ(g.target_size(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
  // Grids are (rows, columns), the reverse of the width and height arguments: 476 / 28 = 17 and
  // 644 / 28 = 23.
  EXPECT_EQ(g.token_grid(644, 476), std::make_pair(17, 23));
  EXPECT_EQ(g.tokens_for(644, 476), 391);
  EXPECT_EQ(error_of([&] { g.target_size(1001, 5); }), "nerrin: qwen3_5 vision: the image's aspect ratio exceeds 200");
  EXPECT_EQ(error_of([&] { g.target_size(0, 5); }), "nerrin: qwen3_5 vision: empty image");
  EXPECT_EQ(error_of([&] { g.token_grid(640, 480); }),
            "nerrin: a 640x480 image is not an accepted size: sides must be multiples of 28 (resize to target_size)");
  EXPECT_EQ(error_of([&] { g.token_grid(28, 28); }),
            "nerrin: a 28x28 image is outside the processor's 3136 to 12845056 pixels (resize to target_size)");
  EXPECT_EQ(geometry(16).target_size(640, 480), std::make_pair(640, 480));
  // Patches are numbered block by block, not row by row. In a grid 4 patches wide, 0 to 3 fill the
  // first 2 x 2 block, 4 starts the block to its right, and 8 starts the next row of blocks.
  EXPECT_EQ(g.patch_position(2, 4), std::make_pair(1, 0));
  EXPECT_EQ(g.patch_position(4, 4), std::make_pair(0, 2));
  EXPECT_EQ(g.patch_position(8, 4), std::make_pair(2, 0));
}

TEST(Qwen35VisionGeometryTest, WindowsAndRunOrder) {
  GeometryOnly g = geometry(14, 1, 4);  // windows of 8 x 8 patches
  auto lists = g.windows(16, 20);
  ASSERT_EQ(lists.size(), 6u);
  EXPECT_EQ(lists[2].size(), 32u);  // the last column of windows is 4 patches wide
  lists = g.windows(10, 10);
  // 10 = 8 + 2 on both axes, so the windows hold 64, 16, 16 and 4 patches.
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0].size(), 64u);
  EXPECT_EQ(lists[1].size(), 16u);
  EXPECT_EQ(lists[3].size(), 4u);
  std::vector<std::int32_t> ranges;
  auto order = g.run_order(10, 10, &ranges);
  ASSERT_EQ(order.size(), 100u);
  ASSERT_EQ(ranges.size(), 200u);
  // ranges holds a start and an end for each patch in run order, naming the stretch that shares
  // its window. Place 64 opens the second window, 64 to 80, and place 99 lies in the last, 96 to
  // 100.
  EXPECT_EQ(std::make_pair(ranges[0], ranges[1]), std::make_pair(0, 64));
  EXPECT_EQ(std::make_pair(ranges[2 * 64], ranges[2 * 64 + 1]), std::make_pair(64, 80));
  EXPECT_EQ(std::make_pair(ranges[2 * 99], ranges[2 * 99 + 1]), std::make_pair(96, 100));
  // Without windows the order is unchanged and each range covers all patches. ranges still holds
  // 200 entries here, so run_order has to replace them, not append.
  auto plain = geometry(14, 0).run_order(2, 2, &ranges);
  EXPECT_EQ(plain, (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(ranges, (std::vector<std::int32_t>{0, 4, 0, 4, 0, 4, 0, 4}));
}

// kHeads * kD must equal kH, and kD must stay a multiple of 4 for the rotary split. A change here
// needs the same change in TinyQwen::config and, for patch and merge sizes, in kPre.
constexpr int kH = 16, kHeads = 2, kD = 8, kI = 24, kO = 12, kP = 2, kT = 2, kM = 2, kDepth = 3;
// The minimum of 16 pixels is a single 4 x 4 token, so the small test images pass without
// resizing. Mean and std of 0.5 map bytes to the range -1 to 1, as reference does by hand.
const char* kPre =
    R"({"min_pixels":16,"max_pixels":100000,"patch_size":2,"temporal_patch_size":2,"merge_size":2,)"
    R"("image_mean":[0.5,0.5,0.5],"image_std":[0.5,0.5,0.5]})";

// Pairs one family's tensors with the config that describes them. A test can add to the tensor map
// before write puts it on disk.
struct TinyQwen : vision_test::TowerTensors {
  int family;
  std::string model_type;

  TinyQwen(int f, std::string type)
      : TowerTensors(vision_test::qwen_tensors({.family = f}, static_cast<std::uint32_t>(11 + f))),
        family(f),
        model_type(std::move(type)) {}

  // Family 2 gives the tower width as embed_dim and the output width as hidden_size, and its MLP
  // width is 16 * 1.5 = 24, which is kI. The 9 position embeddings form the 3 x 3 table that
  // reference reads.
  std::string config() const {
    std::string vc = R"("depth":3,"num_heads":2,"patch_size":2,"temporal_patch_size":2,"spatial_merge_size":2)";
    if (family == 0) {
      vc += R"(,"hidden_size":16,"intermediate_size":24,"out_hidden_size":12,"num_position_embeddings":9,)"
            R"("deepstack_visual_indexes":[0,2])";
    } else if (family == 1) {
      vc += R"(,"hidden_size":16,"intermediate_size":24,"out_hidden_size":12,"window_size":8,"fullatt_block_indexes":[1])";
    } else {
      vc += R"(,"embed_dim":16,"mlp_ratio":1.5,"hidden_size":12)";
    }
    return R"({"model_type":")" + model_type + R"(","image_token_id":3,"text_config":{"hidden_size":12},"vision_config":{)" +
           vc + "}}";
  }

  std::string write(const testing::TempDir& dir) const {
    return TowerTensors::write(dir.path(), config(), {{"preprocessor_config.json", kPre}});
  }
};

struct Reference {
  std::vector<double> rows;
  std::vector<std::vector<double>> deepstack;
};

// Works from the named tensors alone and shares no code with the encoder. x carries N rows of kH
// values through the blocks in merged-block order, so each run of four rows becomes one output
// token.
Reference reference(const TinyQwen& t, const Image& image) {
  using Rows = std::vector<double>;
  const int R = image.height / (kP * kM), C = image.width / (kP * kM), r = R * kM, c = C * kM, N = r * c;
  const int Mw = kH * kM * kM, Tn = R * C;
  // Maps a patch index to (row, column): l picks the 2 x 2 block, q the place inside it. With C =
  // 4, patch 5 has l = 1 and q = 1, giving (0, 3).
  auto where = [&](int i) {
    const int l = i / (kM * kM), q = i % (kM * kM);
    return std::pair{(l / C) * kM + q / kM, (l % C) * kM + q % kM};
  };
  // Weights are stored one row per output. x is simply read as n rows of in values, which lets
  // merge treat four patch rows as one row of Mw.
  auto linear = [&](const Rows& x, int n, int in, const std::string& name, int out) {
    const auto& w = t.at(name + ".weight");
    const auto& b = t.at(name + ".bias");
    Rows y(static_cast<std::size_t>(n * out));
    for (int i = 0; i < n; ++i)
      for (int o = 0; o < out; ++o) {
        double s = b[o];
        for (int j = 0; j < in; ++j) s += x[i * in + j] * w[o * in + j];
        y[i * out + o] = s;
      }
    return y;
  };
  // Normalizes in place, so callers pass a copy when the residual still needs the input. Family 1
  // divides by the root mean square and has no bias, so bname is never looked up for it. The 1e-6
  // keeps a constant row from dividing by zero.
  auto norm = [&](Rows& x, int width, const std::string& wname, const std::string& bname) {
    const auto& w = t.at(wname);
    for (std::size_t row = 0; row < x.size() / width; ++row) {
      double* v = &x[row * width];
      if (t.family == 1) {
        double s = 0;
        for (int e = 0; e < width; ++e) s += v[e] * v[e];
        for (int e = 0; e < width; ++e) v[e] = v[e] / std::sqrt(s / width + 1e-6) * w[e];
      } else {
        const auto& b = t.at(bname);
        double mean = 0, var = 0;
        for (int e = 0; e < width; ++e) mean += v[e];
        mean /= width;
        for (int e = 0; e < width; ++e) var += (v[e] - mean) * (v[e] - mean);
        var /= width;
        for (int e = 0; e < width; ++e) v[e] = (v[e] - mean) / std::sqrt(var + 1e-6) * w[e] + b[e];
      }
    }
  };
  // Patch embedding: frames summed, pixels (byte/255 - 0.5) / 0.5.
  const auto& kernel = t.at("visual.patch_embed.proj.weight");
  Rows x(static_cast<std::size_t>(N * kH));
  for (int i = 0; i < N; ++i) {
    const auto [py, px] = where(i);
    for (int o = 0; o < kH; ++o) {
      double s = t.has("visual.patch_embed.proj.bias") ? t.at("visual.patch_embed.proj.bias")[o] : 0.0;
      for (int ch = 0; ch < 3; ++ch)
        for (int y = 0; y < kP; ++y)
          for (int xx = 0; xx < kP; ++xx) {
            const double v = (image.bytes[((py * kP + y) * image.width + px * kP + xx) * 3 + ch] / 255.0 - 0.5) / 0.5;
            // A still image shows the same pixel in both temporal frames, so v meets each frame's
            // kernel in turn. The kernel layout is output, channel, frame, y, x.
            for (int f = 0; f < kT; ++f) s += v * kernel[(((o * 3 + ch) * kT + f) * kP + y) * kP + xx];
          }
      x[i * kH + o] = s;
    }
    // Stretches the 3 x 3 position table bilinearly so that corner patches land on its corners.
    // With r = 4, row 1 gives tt = 2 * 1 / 3 = 0.67, mixing table rows 0 and 1; row 3 gives tt =
    // 2, where r1 is clamped to stay inside the table.
    if (t.family == 0) {
      const int S = 3;
      const double tt = r >= 2 ? double(S - 1) * py / (r - 1) : 0, uu = c >= 2 ? double(S - 1) * px / (c - 1) : 0;
      const int r0 = int(tt), c0 = int(uu), r1 = std::min(r0 + 1, S - 1), c1 = std::min(c0 + 1, S - 1);
      const double dt = tt - r0, du = uu - c0;
      const auto& P = t.at("visual.pos_embed.weight");
      for (int e = 0; e < kH; ++e)
        x[i * kH + e] += (1 - dt) * (1 - du) * P[(r0 * S + c0) * kH + e] + (1 - dt) * du * P[(r0 * S + c1) * kH + e] +
                         dt * (1 - du) * P[(r1 * S + c0) * kH + e] + dt * du * P[(r1 * S + c1) * kH + e];
    }
  }
  // per_patch chooses the norm width: 16 values of one patch, or the 64 joined values of a token.
  // The results differ, since mean and variance are taken over that width. plain_names selects the
  // tensor names of families 1 and 2, whose norm is per patch. The activation is GELU in its erf
  // form, whatever the blocks use.
  auto merge = [&](const Rows& hidden, const std::string& Q, bool per_patch, bool plain_names) {
    Rows v = hidden;
    if (plain_names) {
      norm(v, kH, Q + ".ln_q.weight", Q + ".ln_q.bias");
    } else {
      norm(v, per_patch ? kH : Mw, Q + ".norm.weight", Q + ".norm.bias");
    }
    Rows y = linear(v, Tn, Mw, Q + (plain_names ? ".mlp.0" : ".linear_fc1"), Mw);
    for (double& a : y) a = 0.5 * a * (1 + std::erf(a / std::sqrt(2.0)));
    return linear(y, Tn, Mw, Q + (plain_names ? ".mlp.2" : ".linear_fc2"), kO);
  };
  Reference ref;
  const int w = 2 * kM;  // window side in patches (window_size 8 / (2 * 2) = 2 tokens)
  for (int b = 0; b < kDepth; ++b) {
    const std::string B = "visual.blocks." + std::to_string(b);
    Rows h = x;
    norm(h, kH, B + ".norm1.weight", B + ".norm1.bias");
    Rows qkv = linear(h, N, kH, B + ".attn.qkv", 3 * kH);
    for (int i = 0; i < N; ++i) {
      const auto [py, px] = where(i);
      // Only queries (part 0) and keys (part 1) are rotated; values keep their numbers.
      for (int part = 0; part < 2; ++part)
        for (int j = 0; j < kHeads; ++j) {
          double* v = &qkv[i * 3 * kH + part * kH + j * kD];
          for (int e = 0; e < kD / 2; ++e) {
            const int q = kD / 4;
            // Element e pairs with e + 4. The first two pairs turn by the patch row, the other two
            // by its column, each with frequencies 1 and 1 / 10000^0.5 = 0.01.
            const double angle = 1 / std::pow(10000.0, 2.0 * (e % q) / (kD / 2)) * (e < q ? py : px);
            const double a = v[e], bb = v[e + kD / 2];
            v[e] = a * std::cos(angle) - bb * std::sin(angle);
            v[e + kD / 2] = bb * std::cos(angle) + a * std::sin(angle);
          }
        }
    }
    // Block 1 is the one listed in fullatt_block_indexes; the other family 1 blocks attend within
    // their window.
    const bool full = t.family != 1 || b == 1;
    Rows a(static_cast<std::size_t>(N * kH));
    for (int i = 0; i < N; ++i) {
      const auto [py, px] = where(i);
      for (int j = 0; j < kHeads; ++j) {
        std::vector<int> keys;
        for (int k = 0; k < N; ++k) {
          const auto [ky, kx] = where(k);
          // Integer division by w names the window: columns 0 to 3 give 0, columns 4 to 7 give 1.
          // A patch matches itself, so keys is never empty.
          if (full || (ky / w == py / w && kx / w == px / w)) keys.push_back(k);
        }
        std::vector<double> s(keys.size());
        double mx = -1e300, z = 0;
        for (std::size_t k = 0; k < keys.size(); ++k) {
          for (int e = 0; e < kD; ++e) s[k] += qkv[i * 3 * kH + j * kD + e] * qkv[keys[k] * 3 * kH + kH + j * kD + e];
          s[k] /= std::sqrt(double(kD));
          mx = std::max(mx, s[k]);
        }
        // Subtracting the largest score keeps each exponential at or below 1, so none overflows,
        // and leaves the softmax unchanged.
        for (double& v : s) z += (v = std::exp(v - mx));
        for (std::size_t k = 0; k < keys.size(); ++k)
          for (int e = 0; e < kD; ++e) a[i * kH + j * kD + e] += s[k] / z * qkv[keys[k] * 3 * kH + 2 * kH + j * kD + e];
      }
    }
    Rows o = linear(a, N, kH, B + ".attn.proj", kH);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    h = x;
    norm(h, kH, B + ".norm2.weight", B + ".norm2.bias");
    if (t.family == 1) {
      Rows g = linear(h, N, kH, B + ".mlp.gate_proj", kI);
      Rows u = linear(h, N, kH, B + ".mlp.up_proj", kI);
      for (std::size_t i = 0; i < g.size(); ++i) g[i] = u[i] * g[i] / (1 + std::exp(-g[i]));
      o = linear(g, N, kI, B + ".mlp.down_proj", kH);
    } else {
      const std::string F = B + (t.family == 0 ? ".mlp.linear_fc" : ".mlp.fc");
      Rows g = linear(h, N, kH, F + "1", kI);
      // Family 0 takes the tanh approximation of GELU, family 2 the form v * sigmoid(1.702 v).
      for (double& v : g) {
        v = t.family == 0 ? 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)))
                          : v / (1 + std::exp(-1.702 * v));
      }
      o = linear(g, N, kI, F + "2", kH);
    }
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    // Mergers are numbered by place in deepstack_visual_indexes, not by block, so block 2 uses
    // merger 1. They normalize the joined token, unlike the final merger.
    if (t.family == 0 && (b == 0 || b == 2)) {
      ref.deepstack.push_back(merge(x, "visual.deepstack_merger_list." + std::to_string(b == 0 ? 0 : 1), false, false));
    }
  }
  ref.rows = merge(x, "visual.merger", true, t.family != 0);
  return ref;
}

// The tolerance is absolute near zero and relative for large values: 3e-4 at 0, 3e-3 at 9. A size
// mismatch returns from this helper only, so the calling test goes on.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 3e-4 * (1 + std::fabs(want[i]))) << what << " " << i;
}

TEST(Qwen35VisionCpuTest, EachFamilyAgreesWithDoubleReference) {
  struct Case {
    int family;
    const char* model_type;
    int width, height;
  };
  // Family 1: a 24 x 16 image has 12 x 8 patches in six 4 x 4 windows.
  for (const Case& c : {Case{0, "qwen3_vl", 16, 8}, Case{0, "qwen3_vl", 8, 24}, Case{1, "qwen2_5_vl", 24, 16},
                        Case{2, "qwen2_vl", 12, 8}}) {
    TinyQwen tower(c.family, c.model_type);
    testing::TempDir dir;
    auto encoder = VisionEncoder::load(tower.write(dir), "auto", 2);
    ASSERT_NE(encoder, nullptr);
    EXPECT_STREQ(encoder->backend(), "cpu");
    EXPECT_EQ(encoder->text_hidden_size(), kO);
    EXPECT_EQ(encoder->image_token_id(), 3);
    std::mt19937 rng(static_cast<std::uint32_t>(c.width * 7 + c.height));
    Image image{c.width, c.height, std::vector<std::uint8_t>(static_cast<std::size_t>(c.width * c.height * 3))};
    for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
    // A token covers 4 x 4 pixels. The images are not square, so swapped rows and columns show up.
    EXPECT_EQ(encoder->token_grid(c.width, c.height), std::make_pair(c.height / 4, c.width / 4));
    const ImageFeatures got = encoder->encode_features(image);
    const Reference want = reference(tower, image);
    const std::string what = std::string(c.model_type) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
    expect_close(got.rows, want.rows, what);
    ASSERT_EQ(got.deepstack.size(), want.deepstack.size()) << what;
    for (std::size_t k = 0; k < got.deepstack.size(); ++k) expect_close(got.deepstack[k], want.deepstack[k], what + " deepstack");
    EXPECT_EQ(encoder->encode(image), got.rows);
  }
}

TEST(Qwen35VisionConfigTest, Checks) {
  const std::string pre = kPre;
  const Json pp = Json::parse(pre);
  struct Case {
    std::string config;
    std::string error;
  };
  // Leaves vision_config open so that cases can append keys. Some repeat a key already present,
  // such as num_heads, and depend on the later value winning.
  const std::string base3 = R"({"model_type":"qwen3_vl","image_token_id":1,"text_config":{"hidden_size":8},)"
                            R"("vision_config":{"depth":27,"hidden_size":16,"intermediate_size":8,"num_heads":2,)"
                            R"("out_hidden_size":8,"patch_size":2,"num_position_embeddings":2304)";
  // The first failed check decides the message, so a case may be incomplete beyond the point it
  // tests. num_heads 8 gives heads of 16 / 8 = 2; 1280 * 2.6666 = 3413.248 is not whole;
  // window_size 20 is less than a token's 2 * 14 = 28 pixels.
  const Case cases[] = {
      {R"({"model_type":"qwen3_vl","vision_config":"x"})",
       "nerrin: config.json has no Qwen3.5, Qwen3-VL, Qwen2.5-VL or Qwen2-VL vision_config"},
      {base3 + "}}", "(no error)"},
      {base3 + R"(,"hidden_act":"gelu"}})", "nerrin: qwen3_5 vision: unsupported activation gelu"},
      {base3 + R"(,"in_chans":4}})", "nerrin: qwen3_5 vision: images must have 3 channels"},
      {base3 + R"(,"in_channels":3,"in_chans":4}})", "(no error)"},
      {base3 + R"(,"deepstack_visual_indexes":[8,16,24]}})", "(no error)"},
      {base3 + R"(,"deepstack_visual_indexes":[8,8]}})",
       "nerrin: qwen3_5 vision: deepstack_visual_indexes must be increasing blocks of the tower"},
      {base3 + R"(,"deepstack_visual_indexes":[27]}})",
       "nerrin: qwen3_5 vision: deepstack_visual_indexes must be increasing blocks of the tower"},
      {base3 + R"(,"num_position_embeddings":2300}})", "nerrin: qwen3_5 vision: num_position_embeddings must be a square"},
      {base3 + R"(,"num_heads":8}})", "nerrin: qwen3_5 vision: the head size must be a multiple of 4"},
      {base3 + R"(,"out_hidden_size":9}})", "nerrin: qwen3_5 vision: out_hidden_size must be the text model's hidden_size"},
      {R"({"model_type":"qwen3_5","image_token_id":1,"vision_config":{"depth":"27"}})",
       "nerrin: qwen3_5 vision: depth must be positive"},
      {R"({"model_type":"qwen2_vl","image_token_id":1,"hidden_size":8,"vision_config":{"depth":2,"embed_dim":1280,)"
       R"("mlp_ratio":2.6666,"num_heads":16,"hidden_size":8,"patch_size":2}})",
       "nerrin: qwen2_vl vision: embed_dim * mlp_ratio must be a whole number"},
      {R"({"model_type":"qwen2_5_vl","image_token_id":1,"hidden_size":8,"vision_config":{"depth":2,"hidden_size":16,)"
       R"("intermediate_size":8,"num_heads":2,"out_hidden_size":8,"window_size":20}})",
       "nerrin: qwen2_5_vl vision: window_size must cover a merged token"},
      {R"({"model_type":"qwen2_5_vl","image_token_id":1,"hidden_size":8,"vision_config":{"depth":2,"hidden_size":16,)"
       R"("intermediate_size":8,"num_heads":2,"out_hidden_size":8,"deepstack_visual_indexes":[0]}})",
       "nerrin: qwen2_5_vl vision: deepstack features are Qwen3-VL's, not qwen2_5_vl's"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { Qwen35VisionConfig::from_json(Json::parse(c.config), &pp); }), c.error) << c.config;
  }
  Qwen35VisionConfig q = Qwen35VisionConfig::from_json(Json::parse(base3 + "}}"), &pp);
  EXPECT_EQ(q.position_side, 48);
  EXPECT_EQ(error_of([&] { Qwen35VisionConfig::from_json(Json::parse(base3 + "}}"), nullptr); }),
            "nerrin: qwen3_5 vision: the checkpoint has no preprocessor_config.json");
  // A null min_pixels must count as absent and give way to size.shortest_edge.
  const Json size_only = Json::parse(R"({"min_pixels":null,"size":{"shortest_edge":3136,"longest_edge":12845056}})");
  q = Qwen35VisionConfig::from_json(Json::parse(base3 + "}}"), &size_only);
  EXPECT_EQ(q.min_pixels, 3136);
  EXPECT_EQ(q.max_pixels, 12845056);
  const Json no_max = Json::parse(R"({"min_pixels":10})");
  EXPECT_EQ(error_of([&] { Qwen35VisionConfig::from_json(Json::parse(base3 + "}}"), &no_max); }),
            "nerrin: qwen3_5 vision: preprocessor_config.json gives no longest_edge");
  Qwen35VisionConfig two = Qwen35VisionConfig::from_json(
      Json::parse(R"({"model_type":"qwen2_vl","image_token_id":1,"hidden_size":8,"vision_config":{"depth":2,)"
                  R"("embed_dim":1280,"num_heads":16,"hidden_size":8,"patch_size":2}})"),
      &pp);
  // No mlp_ratio is given, so the default of 4 applies: 1280 * 4.
  EXPECT_EQ(two.intermediate_size, 5120);
}

TEST(Qwen35VisionWeightsTest, ExtraBlocksAndMergers) {
  {
    TinyQwen tower(2, "qwen2_vl");
    // Depth 3 means blocks 0 to 2, so block 3 is the first surplus one, and norm1.weight is the
    // name the loader probes.
    tower.tensors["visual.blocks.3.norm1.weight"] = {{kH}, std::vector<float>(kH, 1.0f)};
    testing::TempDir dir;
    EXPECT_EQ(error_of([&] { VisionEncoder::load(tower.write(dir), "cpu", 1); }),
              "nerrin: qwen2_vl vision: the checkpoint has more blocks than depth");
  }
  {
    TinyQwen tower(1, "qwen2_5_vl");
    // This family lists no deepstack blocks, so merger 0 is already one too many.
    tower.tensors["visual.deepstack_merger_list.0.norm.weight"] = {{kH}, std::vector<float>(kH, 1.0f)};
    testing::TempDir dir;
    EXPECT_EQ(error_of([&] { VisionEncoder::load(tower.write(dir), "cpu", 1); }),
              "nerrin: qwen2_5_vl vision: the checkpoint has more deepstack mergers than deepstack_visual_indexes");
  }
}

}  // namespace
}  // namespace nerrin
