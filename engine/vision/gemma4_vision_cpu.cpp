/*
 * Works out the sizes an image may have, cuts it into patch rows and runs the whole vision tower
 * on the CPU. The sizing methods and patch cutting need only the weights' configuration, so they
 * sit on the base class, while the private class adds the thread pool and attention object that
 * its encoding calls reuse. Encoding checks the size first, because the position lookups and the
 * pooling grid rely on it. Data then goes from bytes to patch rows, to hidden rows with positions
 * added, through the layers in place, to one averaged row per token, and last to the text width.
 */
#include <cmath>

#include "engine/core/error.h"
#include "engine/core/matrix_products.h"
#include "engine/vision/gemma4_vision.h"
#include "engine/vision/tower_math.h"

namespace nerrin {

// Scales both sides by one factor so that the area meets the budget, then rounds each down to a
// multiple of U. With patch 16, pooling 3 and 280 tokens, U is 48 and the budget 645120 pixels:
// 1024 x 768 scales by about 0.906 to 927 x 696 and lands on 912 x 672.
std::pair<std::int32_t, std::int32_t> Gemma4VisionEncoder::target_size(std::int32_t w, std::int32_t h) const {
  const Gemma4VisionConfig& c = weights_->config;
  if (w <= 0 || h <= 0) fail("nerrin: gemma4 vision: empty image");
  const double P = c.patch_size, k = c.pooling_kernel_size, M = c.max_soft_tokens;
  const double U = P * k;
  const double budget = P * (k * k * M) * P;
  const double s = std::sqrt(budget / (static_cast<double>(w) * static_cast<double>(h)));
  const double new_h = U * std::floor(s * h / U);
  const double new_w = U * std::floor(s * w / U);
  // The scaled sides multiply to M * U * U, so with M at least 1 one of them reaches U unless
  // floating-point rounding leaves it just short.
  if (new_h == 0 && new_w == 0) fail("nerrin: gemma4 vision: the image would resize to 0 x 0");
  // The longest side when the other is a single unit. Such a strip fills the budget exactly (13440
  // * 48 = 645120), so the test below has to let equality through.
  const double cap = M * U;
  double width = new_w, height = new_h;
  // A thin image keeps one unit on its short side and takes the long side from the whole-number
  // aspect ratio. 4000 x 10 gives 48 * 400 = 19200, which the cap cuts to 13440.
  if (new_h == 0) {
    height = U;
    width = std::min(cap, U * std::floor(static_cast<double>(w) / h));
  } else if (new_w == 0) {
    width = U;
    height = std::min(cap, U * std::floor(static_cast<double>(h) / w));
  }
  // Doubles keep huge budgets from wrapping before this test.
  if (width * height > budget || width > INT32_MAX || height > INT32_MAX) {
    fail("nerrin: gemma4 vision: the resized image exceeds the patch budget");
  }
  return {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

std::int32_t Gemma4VisionEncoder::tokens_for(std::int32_t w, std::int32_t h) const {
  const Gemma4VisionConfig& c = weights_->config;
  const std::int64_t U = static_cast<std::int64_t>(c.patch_size) * c.pooling_kernel_size;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (w <= 0 || h <= 0 || w % U != 0 || h % U != 0) {
    fail("nerrin: a " + size + " image is not an accepted size: sides must be multiples of " + std::to_string(U) +
         " (resize to target_size)");
  }
  const std::int64_t pc = w / c.patch_size, pr = h / c.patch_size;
  const std::int64_t k = c.pooling_kernel_size;
  // Compared in patches: 960 x 960 at patch 16 has 3600, over the 9 * 280 = 2520 allowed.
  if (pc * pr > k * c.max_soft_tokens * k) {
    fail("nerrin: a " + size + " image exceeds the " + std::to_string(c.max_soft_tokens) +
         "-token budget (resize to target_size)");
  }
  // Column and row numbers index the position table directly, so neither count may exceed its
  // length.
  if (pc > c.position_embedding_size || pr > c.position_embedding_size) {
    fail("nerrin: a " + size + " image is wider than the position table");
  }
  return static_cast<std::int32_t>((w / U) * (h / U));
}

// Reads image.bytes without checking its length, so encode calls check_image_bytes first. Each
// patch is gathered line by line, stepping a full image width between lines.
std::vector<float> Gemma4VisionEncoder::patches(const Image& image) const {
  const std::int64_t P = weights_->config.patch_size;
  const std::int64_t pc = image.width / P, pr = image.height / P;
  std::vector<float> out(static_cast<std::size_t>(pc * pr * 3 * P * P));
  float* dst = out.data();
  for (std::int64_t py = 0; py < pr; ++py)
    for (std::int64_t px = 0; px < pc; ++px)
      for (std::int64_t y = 0; y < P; ++y) {
        const std::uint8_t* src = image.bytes.data() + ((py * P + y) * image.width + px * P) * 3;
        // The factor is about 1/255, so byte 0 becomes -1 and byte 255 becomes 1 to within float
        // rounding.
        for (std::int64_t i = 0; i < P * 3; ++i) *dst++ = 2.0f * std::fma(static_cast<float>(src[i]), 0.003921569f, -0.5f);
      }
  return out;
}

namespace {

// Turns (a, b) by the angle whose cosine and sine are given.
inline void rotate(float& a, float& b, float cos_t, float sin_t) {
  // Both old values are kept because the second result still needs the first input.
  const float a0 = a, b0 = b;
  a = std::fma(a0, cos_t, -b0 * sin_t);
  b = std::fma(b0, cos_t, a0 * sin_t);
}

class Gemma4VisionCpu final : public Gemma4VisionEncoder {
 public:
  Gemma4VisionCpu(std::shared_ptr<const Gemma4VisionWeights> weights, unsigned threads)
      : Gemma4VisionEncoder(std::move(weights)), pool_(threads) {}

  const char* backend() const override { return "cpu"; }
  std::vector<float> encode(const Image& image) override;

 private:
  void axial_rotary(float* rows, std::int64_t n, std::int64_t pc) const;

  ThreadPool pool_;
  vision::Attention attention_;
};

// Turns queries or keys in place by their patch position. The first half of a head turns by column
// and the second by row, each pairing entry j with the one a quarter head further on. For head_dim
// 8 and theta 100 the frequencies are 1 and 0.1, and the pairs are (0,2), (1,3) by column and
// (4,6), (5,7) by row. A head_dim not divisible by 4 would leave entries unturned.
void Gemma4VisionCpu::axial_rotary(float* rows, std::int64_t n, std::int64_t pc) const {
  const Gemma4VisionConfig& c = weights().config;
  const std::int64_t D = c.head_dim, H = c.num_attention_heads, q = D / 4;
  std::vector<double> freq(static_cast<std::size_t>(q));
  for (std::int64_t j = 0; j < q; ++j) freq[static_cast<std::size_t>(j)] = 1.0 / std::pow(c.rope_theta, 2.0 * j / (D / 2.0));
  std::vector<float> cos_c(static_cast<std::size_t>(q)), sin_c(cos_c.size()), cos_y(cos_c.size()), sin_y(cos_c.size());
  for (std::int64_t t = 0; t < n; ++t) {
    const double col = static_cast<double>(t % pc), row = static_cast<double>(t / pc);
    for (std::int64_t j = 0; j < q; ++j) {
      const double f = freq[static_cast<std::size_t>(j)];
      cos_c[j] = static_cast<float>(std::cos(f * col));
      sin_c[j] = static_cast<float>(std::sin(f * col));
      cos_y[j] = static_cast<float>(std::cos(f * row));
      sin_y[j] = static_cast<float>(std::sin(f * row));
    }
    for (std::int64_t h = 0; h < H; ++h) {
      float* head = rows + (t * H + h) * D;
      for (std::int64_t j = 0; j < q; ++j) {
        rotate(head[j], head[j + q], cos_c[j], sin_c[j]);
        rotate(head[2 * q + j], head[3 * q + j], cos_y[j], sin_y[j]);
      }
    }
  }
}

std::vector<float> Gemma4VisionCpu::encode(const Image& image) {
  const Gemma4VisionWeights& w = weights();
  const Gemma4VisionConfig& c = w.config;
  // Comes first because it rejects sides that are not whole pooling cells and grids larger than
  // the position table.
  const std::int32_t T = tokens_for(image.width, image.height);
  check_image_bytes(image);
  const std::int64_t P = c.patch_size, pc = image.width / P, pr = image.height / P, N = pc * pr;
  const std::int64_t hidden = c.hidden_size, HD = static_cast<std::int64_t>(c.num_attention_heads) * c.head_dim;
  const std::int64_t I = c.intermediate_size;
  const float eps = c.rms_norm_eps;
  const std::vector<float> rows = patches(image);
  std::vector<float> x(static_cast<std::size_t>(N * hidden)), h(x.size()), o(x.size());
  std::vector<float> q(static_cast<std::size_t>(N * HD)), k(q.size()), v(q.size()), a(q.size());
  std::vector<float> g(static_cast<std::size_t>(N * I)), u(g.size());
  matmul(w.input_proj, rows.data(), N, x.data(), pool_);
  std::vector<float> position(static_cast<std::size_t>(hidden));
  for (std::int64_t n = 0; n < N; ++n) {
    float* row = x.data() + n * hidden;
    // Axis 0 holds the column entries and axis 1 the row entries; both are added to the same patch
    // row.
    w.position_row(0, static_cast<std::int32_t>(n % pc), position.data());
    vision::add_into(row, position.data(), hidden);
    w.position_row(1, static_cast<std::int32_t>(n / pc), position.data());
    vision::add_into(row, position.data(), hidden);
  }
  for (const Gemma4VisionWeights::Layer& layer : w.layers) {
    vision::rms_norm_rows(x.data(), N, hidden, layer.input_layernorm.data(), eps, h.data(), &pool_);
    const Product qkv[] = {{&layer.q_proj, h.data(), q.data()}, {&layer.k_proj, h.data(), k.data()},
                           {&layer.v_proj, h.data(), v.data()}};
    matmul_all(qkv, N, pool_);
    const std::int64_t heads = N * c.num_attention_heads;
    // Normalised per head rather than per patch, and before the rotation. Values get the same
    // treatment without learned weights, and are not rotated.
    vision::rms_norm_rows(q.data(), heads, c.head_dim, layer.q_norm.data(), eps, q.data(), &pool_);
    vision::rms_norm_rows(k.data(), heads, c.head_dim, layer.k_norm.data(), eps, k.data(), &pool_);
    vision::rms_norm_rows(v.data(), heads, c.head_dim, nullptr, eps, v.data(), &pool_);
    axial_rotary(q.data(), N, pc);
    axial_rotary(k.data(), N, pc);
    attention_.run(q.data(), k.data(), v.data(), N, c.num_attention_heads, c.head_dim, 1.0f, a.data(), pool_);
    matmul(layer.o_proj, a.data(), N, o.data(), pool_);
    // The sublayer output is normalised before it joins the residual, in addition to the norm on
    // the sublayer's input.
    vision::rms_norm_rows(o.data(), N, hidden, layer.post_attention_layernorm.data(), eps, o.data(), &pool_);
    vision::add_into(x.data(), o.data(), N * hidden);
    vision::rms_norm_rows(x.data(), N, hidden, layer.pre_feedforward_layernorm.data(), eps, h.data(), &pool_);
    const Product gate_up[] = {{&layer.gate_proj, h.data(), g.data()}, {&layer.up_proj, h.data(), u.data()}};
    matmul_all(gate_up, N, pool_);
    // The gated product overwrites g, which then feeds down_proj.
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = u[i] * vision::gelu_tanh(g[i]);
    matmul(layer.down_proj, g.data(), N, o.data(), pool_);
    vision::rms_norm_rows(o.data(), N, hidden, layer.post_feedforward_layernorm.data(), eps, o.data(), &pool_);
    vision::add_into(x.data(), o.data(), N * hidden);
  }
  const std::int64_t kp = c.pooling_kernel_size, cols = pc / kp;
  const float root = static_cast<float>(std::sqrt(static_cast<double>(hidden)));
  std::vector<float> pooled(static_cast<std::size_t>(T * hidden));
  for (std::int64_t t = 0; t < T; ++t) {
    // Token t covers a kp x kp block of patches. For 912 x 672 with patch 16 and pooling 3, pc is
    // 57 and cols 19, so token 20 is cell (1, 1) and its first patch is 3 * 57 + 3 = 174.
    const std::int64_t ty = t / cols, tx = t % cols;
    float* dst = pooled.data() + t * hidden;
    for (std::int64_t e = 0; e < hidden; ++e) {
      double sum = 0;
      for (std::int64_t yy = 0; yy < kp; ++yy)
        for (std::int64_t xx = 0; xx < kp; ++xx) sum += x[static_cast<std::size_t>(((ty * kp + yy) * pc + tx * kp + xx) * hidden + e)];
      // The square-root scale must come before std_bias is subtracted: the bias is in scaled
      // units, and the later norm could not undo a change of order.
      float value = static_cast<float>(sum / static_cast<double>(kp * kp)) * root;
      if (c.standardize) value = (value - w.std_bias[static_cast<std::size_t>(e)]) * w.std_scale[static_cast<std::size_t>(e)];
      dst[e] = value;
    }
  }
  vision::rms_norm_rows(pooled.data(), T, hidden, nullptr, eps, pooled.data());
  std::vector<float> result(static_cast<std::size_t>(T * c.text_hidden_size));
  matmul(w.embedding_projection, pooled.data(), T, result.data(), pool_);
  return result;
}

}  // namespace

std::unique_ptr<VisionEncoder> make_gemma4_vision_cpu(std::shared_ptr<const Gemma4VisionWeights> weights,
                                                      unsigned threads) {
  return std::make_unique<Gemma4VisionCpu>(std::move(weights), threads);
}

}  // namespace nerrin
