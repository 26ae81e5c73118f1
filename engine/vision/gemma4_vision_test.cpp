/*
 * Checks the tower's sizing rules, configuration parsing, numerical output and load errors. Sizing
 * is tested on an encoder that has a configuration but no tensors. The numerical test writes a
 * tiny random tower to a temporary directory, loads it through the public entry point and compares
 * its output with a plain double-precision rewrite of the same computation. That rewrite takes its
 * weights from the same in-memory tensors that were written out, and repeats the tiny
 * configuration's sizes as constants, so the two must change together.
 */
#include "engine/vision/gemma4_vision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/vision/tower_test_support.h"

namespace nerrin {
namespace {

using testing::error_of;

// Geometry alone: weights with a configuration and nothing else.
class GeometryOnly final : public Gemma4VisionEncoder {
 public:
  using Gemma4VisionEncoder::Gemma4VisionEncoder;
  const char* backend() const override { return "none"; }
  std::vector<float> encode(const Image&) override { return {}; }
};

// Only the four fields that target_size and tokens_for read are set; the other members keep their
// defaults, so nothing that needs tensors may be called on the result.
GeometryOnly geometry(int patch, int pool, int budget, int table = 10240) {
  auto w = std::make_shared<Gemma4VisionWeights>();
  w->config.patch_size = patch;
  w->config.pooling_kernel_size = pool;
  w->config.max_soft_tokens = budget;
  w->config.position_embedding_size = table;
  return GeometryOnly(w);
}

TEST(Gemma4VisionGeometryTest, TargetSizeAndTokens) {
  GeometryOnly g = geometry(16, 3, 280);
  struct Case {
    int w, h, tw, th, tokens;
  };
  // Unit 48 and a budget of 645120 pixels apply throughout. A square scales to a side of about
  // 803, which rounds down to 16 units, or 768 pixels and 256 tokens, whatever its starting size.
  // The two strips would round to zero on the short side, so they take the one-unit branch and
  // stop at 280 units. Each resulting size must also be accepted by tokens_for.
  const Case cases[] = {
      {1024, 768, 912, 672, 266}, {1, 1, 768, 768, 256},      {100, 100, 768, 768, 256},
      {4000, 10, 13440, 48, 280}, {10, 4000, 48, 13440, 280}, {48, 48, 768, 768, 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(g.target_size(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
    EXPECT_EQ(g.tokens_for(c.tw, c.th), c.tokens) << c.w << "x" << c.h;
  }
  // An image of one unit is accepted as it is, although target_size would enlarge it to 768 x 768.
  EXPECT_EQ(g.tokens_for(48, 48), 1);
  EXPECT_EQ(error_of([&] { g.target_size(0, 5); }), "nerrin: gemma4 vision: empty image");
  EXPECT_EQ(error_of([&] { g.tokens_for(48, 47); }),
            "nerrin: a 48x47 image is not an accepted size: sides must be multiples of 48 (resize to target_size)");
  EXPECT_EQ(error_of([&] { g.tokens_for(960, 960); }),
            "nerrin: a 960x960 image exceeds the 280-token budget (resize to target_size)");
  // 576 pixels are 36 patches, more than the 32 table entries, while 3 * 36 = 108 patches stay
  // well inside the budget, so only the table check can fail.
  GeometryOnly small_table = geometry(16, 3, 280, 32);
  EXPECT_EQ(error_of([&] { small_table.tokens_for(48, 576); }), "nerrin: a 48x576 image is wider than the position table");
}

// Two heads of 8 make the attention width equal to the hidden width of 16. Patch 2 with pooling 2
// gives a unit of 4 pixels, and the table's 6 entries are just enough for an image 12 pixels wide.
const char* kVision =
    R"("vision_config":{"model_type":"gemma4_vision","hidden_size":16,"intermediate_size":24,"num_hidden_layers":2,)"
    R"("num_attention_heads":2,"head_dim":8,"patch_size":2,"pooling_kernel_size":2,"position_embedding_size":6,)"
    R"("rope_parameters":{"rope_theta":100.0},"standardize":true})";

// The extra text is pasted in after vision_config, so it has to start with a comma. The 4 soft
// tokens allow 16 patches, exactly an 8 x 8 image.
std::string gemma4_config(const std::string& extra = "") {
  return std::string(R"({"model_type":"gemma4","image_token_id":9,"vision_soft_tokens_per_image":4,)") +
         R"("text_config":{"hidden_size":12},)" + kVision + extra + "}";
}

TEST(Gemma4VisionConfigTest, Checks) {
  struct Case {
    std::string vision;  // members added to a minimal vision_config
    std::string error;
  };
  // Left open inside vision_config, so that a case can add members there before the two closing
  // braces are appended. With no text_config, the outer hidden_size of 8 serves as the text width.
  const std::string head = R"({"image_token_id":1,"hidden_size":8,"vision_config":{"model_type":"gemma4_vision",)"
                           R"("hidden_size":8,"intermediate_size":8,"num_hidden_layers":1)";
  const Case cases[] = {
      {"", "(no error)"},
      {R"(,"use_clipped_linears":true)", "nerrin: gemma4 vision: clipped linears are not supported yet"},
      {R"(,"hidden_activation":"relu")", "nerrin: gemma4 vision: unsupported activation relu"},
      {R"(,"num_attention_heads":4,"num_key_value_heads":2)",
       "nerrin: gemma4 vision: grouped-query attention in the tower is not supported yet"},
      {R"(,"head_dim":66)", "nerrin: gemma4 vision: axial RoPE needs head_dim divisible by 4"},
      {R"(,"head_dim":0)", "nerrin: gemma4 vision: axial RoPE needs head_dim divisible by 4"},
      {R"(,"patch_size":0)", "nerrin: gemma4 vision: bad patch geometry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { Gemma4VisionConfig::from_json(Json::parse(head + c.vision + "}}"), nullptr); }), c.error)
        << c.vision;
  }
  // With the optional keys absent, each of these values comes from a fallback in from_json.
  Gemma4VisionConfig d = Gemma4VisionConfig::from_json(Json::parse(head + "}}"), nullptr);
  EXPECT_EQ(d.num_attention_heads, 12);
  EXPECT_EQ(d.head_dim, 64);
  EXPECT_EQ(d.patch_size, 16);
  EXPECT_EQ(d.pooling_kernel_size, 3);
  EXPECT_EQ(d.position_embedding_size, 10240);
  EXPECT_EQ(d.max_soft_tokens, 280);
  EXPECT_FALSE(d.standardize);
  // The string "true" is not a JSON boolean, so standardize stays false instead of raising an
  // error.
  const Json base = Json::parse(head + R"(,"standardize":"true"}})");
  EXPECT_FALSE(Gemma4VisionConfig::from_json(base, nullptr).standardize);
  // The outer patch_size of 4 is ignored because only members of image_processor are read;
  // otherwise it would clash with the default of 16. The token limit inside does replace 280.
  const Json overriding = Json::parse(R"({"patch_size":4,"image_processor":{"max_soft_tokens":70}})");
  EXPECT_EQ(Gemma4VisionConfig::from_json(base, &overriding).max_soft_tokens, 70);
  const Json mismatched = Json::parse(R"({"image_processor":{"pooling_kernel_size":4}})");
  EXPECT_EQ(error_of([&] { Gemma4VisionConfig::from_json(base, &mismatched); }),
            "nerrin: gemma4 vision: the processor's patch geometry does not match vision_config");
  // A text_config that is present but empty is an error: the lookup does not fall back to the
  // outer hidden_size.
  EXPECT_EQ(error_of([&] {
              Gemma4VisionConfig::from_json(Json::parse(head + R"(},"text_config":{}})"), nullptr);
            }),
            "nerrin: json: missing key 'hidden_size'");
}

// The tower's tensors with random values, kept for the reference.
struct TinyGemma4Tower : vision_test::TowerTensors {
  TinyGemma4Tower() : TowerTensors(vision_test::gemma4_tensors({}, 5)) {}
  std::string write(const testing::TempDir& dir) const { return TowerTensors::write(dir.path(), gemma4_config()); }
};

// The tower in double precision: hidden 16, 2 heads of 8, MLP 24, patch 2, pooling 2.
std::vector<double> reference(const TinyGemma4Tower& t, const Image& image) {
  // These repeat the numbers in kVision and the text width of 12 from gemma4_config. Dm also
  // stands in for the attention width, which works only because H * hd is 16 too.
  const int P = 2, k = 2, Dm = 16, H = 2, hd = 8, I = 24, E = 12;
  const int pc = image.width / P, pr = image.height / P, N = pc * pr;
  using Rows = std::vector<double>;
  // Multiplies n rows by a weight matrix stored one output row after another, so w[o * in + j]
  // links input j to output o.
  auto mm = [](const Rows& x, int n, int in, const std::vector<float>& w, int out) {
    Rows y(static_cast<std::size_t>(n * out));
    for (int r = 0; r < n; ++r)
      for (int o = 0; o < out; ++o)
        for (int j = 0; j < in; ++j) y[r * out + o] += x[r * in + j] * w[o * in + j];
    return y;
  };
  // Normalises in place; a null weight means a scale of 1. The epsilon equals the default that the
  // tiny configuration leaves in force.
  auto rms = [](Rows& x, int rows, int width, const std::vector<float>* w) {
    for (int r = 0; r < rows; ++r) {
      double s = 0;
      for (int e = 0; e < width; ++e) s += x[r * width + e] * x[r * width + e];
      const double inv = 1 / std::sqrt(s / width + 1e-6);
      for (int e = 0; e < width; ++e) x[r * width + e] *= inv * (w ? (*w)[e] : 1.0);
    }
  };
  Rows patches(static_cast<std::size_t>(N * 3 * P * P));
  // Builds the same layout as patches(), but indexes each destination directly where the encoder
  // advances a pointer.
  for (int py = 0; py < pr; ++py)
    for (int px = 0; px < pc; ++px)
      for (int y = 0; y < P; ++y)
        for (int x = 0; x < P; ++x)
          for (int c = 0; c < 3; ++c)
            patches[((py * pc + px) * P * P + y * P + x) * 3 + c] =
                2 * (image.bytes[((py * P + y) * image.width + px * P + x) * 3 + c] / 255.0 - 0.5);
  Rows x = mm(patches, N, 3 * P * P, t.at("vision_tower.patch_embedder.input_proj.weight"), Dm);
  const auto& table = t.at("vision_tower.patch_embedder.position_embedding_table");
  // The table is flat with 6 entries per axis, so the row entries start at entry 6. Patch 7 of a
  // grid 6 wide is column 1, row 1, and adds entries 1 and 7.
  for (int n = 0; n < N; ++n)
    for (int e = 0; e < Dm; ++e) x[n * Dm + e] += table[(n % pc) * Dm + e] + table[(6 + n / pc) * Dm + e];
  auto rotary = [&](Rows& q) {
    for (int n = 0; n < N; ++n)
      for (int h = 0; h < H; ++h)
        for (int j = 0; j < hd / 4; ++j) {
          const double f = 1 / std::pow(100.0, 2.0 * j / (hd / 2));
          // Axis 0 turns the first half of the head by column and axis 1 the second half by row;
          // the partner of entry j lies hd / 4 further on.
          for (int axis = 0; axis < 2; ++axis) {
            const double angle = f * (axis == 0 ? n % pc : n / pc);
            double& a = q[(n * H + h) * hd + axis * hd / 2 + j];
            double& b = q[(n * H + h) * hd + axis * hd / 2 + hd / 4 + j];
            const double a0 = a, b0 = b;
            a = a0 * std::cos(angle) - b0 * std::sin(angle);
            b = b0 * std::cos(angle) + a0 * std::sin(angle);
          }
        }
  };
  for (int l = 0; l < 2; ++l) {
    const std::string L = "vision_tower.encoder.layers." + std::to_string(l);
    Rows h = x;
    rms(h, N, Dm, &t.at(L + ".input_layernorm.weight"));
    Rows q = mm(h, N, Dm, t.at(L + ".self_attn.q_proj.linear.weight"), Dm);
    Rows kk = mm(h, N, Dm, t.at(L + ".self_attn.k_proj.linear.weight"), Dm);
    Rows v = mm(h, N, Dm, t.at(L + ".self_attn.v_proj.linear.weight"), Dm);
    rms(q, N * H, hd, &t.at(L + ".self_attn.q_norm.weight"));
    rms(kk, N * H, hd, &t.at(L + ".self_attn.k_norm.weight"));
    rms(v, N * H, hd, nullptr);
    rotary(q);
    rotary(kk);
    Rows a(static_cast<std::size_t>(N * Dm));
    for (int n = 0; n < N; ++n)
      for (int hh = 0; hh < H; ++hh) {
        std::vector<double> s(N);
        // Subtracting the largest score keeps the exponentials at or below 1, so they cannot
        // overflow, and it leaves the softmax weights unchanged.
        double m = -1e300, z = 0;
        for (int j = 0; j < N; ++j) {
          for (int e = 0; e < hd; ++e) s[j] += q[(n * H + hh) * hd + e] * kk[(j * H + hh) * hd + e];
          m = std::max(m, s[j]);
        }
        // Replaces each score by its exponential while summing, so the next loop only has to
        // divide by z.
        for (int j = 0; j < N; ++j) z += (s[j] = std::exp(s[j] - m));
        for (int j = 0; j < N; ++j)
          for (int e = 0; e < hd; ++e) a[(n * H + hh) * hd + e] += s[j] / z * v[(j * H + hh) * hd + e];
      }
    Rows o = mm(a, N, Dm, t.at(L + ".self_attn.o_proj.linear.weight"), Dm);
    rms(o, N, Dm, &t.at(L + ".post_attention_layernorm.weight"));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    h = x;
    rms(h, N, Dm, &t.at(L + ".pre_feedforward_layernorm.weight"));
    Rows g = mm(h, N, Dm, t.at(L + ".mlp.gate_proj.linear.weight"), I);
    Rows u = mm(h, N, Dm, t.at(L + ".mlp.up_proj.linear.weight"), I);
    // Writes out the tanh form of GELU on the gate, multiplied by the up projection.
    for (std::size_t i = 0; i < g.size(); ++i)
      g[i] = u[i] * 0.5 * g[i] * (1 + std::tanh(std::sqrt(2 / M_PI) * (g[i] + 0.044715 * g[i] * g[i] * g[i])));
    Rows d = mm(g, N, I, t.at(L + ".mlp.down_proj.linear.weight"), Dm);
    rms(d, N, Dm, &t.at(L + ".post_feedforward_layernorm.weight"));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += d[i];
  }
  const int cols = pc / k, T = (pc / k) * (pr / k);
  Rows pooled(static_cast<std::size_t>(T * Dm));
  for (int tt = 0; tt < T; ++tt)
    for (int e = 0; e < Dm; ++e) {
      // Averages each 2 x 2 block, then multiplies by sqrt(16) = 4 before the standardising shift
      // and scale, in the encoder's order.
      double s = 0;
      for (int yy = 0; yy < k; ++yy)
        for (int xx = 0; xx < k; ++xx) s += x[(((tt / cols) * k + yy) * pc + (tt % cols) * k + xx) * Dm + e];
      pooled[tt * Dm + e] =
          (s / (k * k) * std::sqrt(16.0) - t.at("vision_tower.std_bias")[e]) * t.at("vision_tower.std_scale")[e];
    }
  rms(pooled, T, Dm, nullptr);
  return mm(pooled, T, Dm, t.at("embed_vision.embedding_projection.weight"), E);
}

// Sends the tower through files and backend selection, so the configuration, tensor names and
// loader are exercised along with the arithmetic.
TEST(Gemma4VisionCpuTest, AgreesWithDoubleReference) {
  TinyGemma4Tower tower;
  testing::TempDir dir;
  auto encoder = VisionEncoder::load(tower.write(dir), "auto", 2);
  ASSERT_NE(encoder, nullptr);
  EXPECT_STREQ(encoder->backend(), "cpu");
  EXPECT_EQ(encoder->image_token_id(), 9);
  EXPECT_EQ(encoder->text_hidden_size(), 12);
  EXPECT_EQ(encoder->fixed_size(), 0);
  EXPECT_EQ(encoder->token_grid(8, 4), std::make_pair(0, 0));
  // A wide image (6 x 2 patches, 3 x 1 tokens) exercises rows and columns separately.
  for (auto [w, h] : {std::pair{8, 8}, std::pair{12, 4}, std::pair{4, 4}}) {
    // A seed derived from the size makes each image the same on every run.
    std::mt19937 rng(static_cast<std::uint32_t>(w * 100 + h));
    Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 3))};
    for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(encoder->tokens_for(w, h), (w / 4) * (h / 4));
    const std::vector<float> got = encoder->encode(image);
    const std::vector<double> want = reference(tower, image);
    ASSERT_EQ(got.size(), want.size());
    // The bound acts as an absolute tolerance near zero and a relative one for large values, since
    // the encoder works mostly in single precision.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << w << "x" << h << " " << i;
  }
  // The 72 bytes are right for 6 x 4 pixels, so the error can come only from the width, which is
  // not a multiple of 4.
  EXPECT_EQ(error_of([&] { encoder->encode(Image{6, 4, std::vector<std::uint8_t>(72)}); }),
            "nerrin: a 6x4 image is not an accepted size: sides must be multiples of 4 (resize to target_size)");
}

TEST(Gemma4VisionWeightsTest, ShapeErrors) {
  struct Case {
    std::string tensor;
    std::vector<std::int64_t> shape;
    std::string error;
  };
  // The reordered table shape still has 192 elements and the projection shape is merely
  // transposed, so comparing element counts would miss both.
  const Case cases[] = {
      {"vision_tower.patch_embedder.position_embedding_table", {6, 2, 16},
       "nerrin: gemma4 vision: position_embedding_table has an unexpected shape"},
      {"embed_vision.embedding_projection.weight", {16, 12}, "nerrin: embed_vision.embedding_projection: unexpected shape"},
  };
  for (const Case& c : cases) {
    TinyGemma4Tower tower;
    // Only the declared shape changes; the values stay as they were.
    tower.tensors[c.tensor].first = c.shape;
    testing::TempDir dir;
    EXPECT_EQ(error_of([&] { VisionEncoder::load(tower.write(dir), "cpu", 1); }), c.error) << c.tensor;
  }
  // The tower is intact here, so the failure comes from the backend name alone.
  TinyGemma4Tower tower;
  testing::TempDir dir;
  EXPECT_EQ(error_of([&] { VisionEncoder::load(tower.write(dir), "Metal", 1); }),
            "nerrin: unknown or unavailable backend 'Metal'");
}

}  // namespace
}  // namespace nerrin
