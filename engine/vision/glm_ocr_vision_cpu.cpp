/*
 * Turns an RGB image into feature rows of the text model's width by running a vision transformer
 * on the CPU. The constructor checks the config against the processor files and binds the weights,
 * so a mismatch fails at load time. A caller asks target_size for a size, resizes the image and
 * hands it to encode, which uses token_grid to refuse a size off the grid or out of range. encode
 * embeds the patches, runs the blocks and merges groups of patches into output rows. Patches stay
 * in merge-group order throughout, and both the rotary tables and the downsampling depend on that.
 */
#include <cmath>
#include <limits>

#include "engine/core/error.h"
#include "engine/core/matrix_products.h"
#include "engine/core/text_file.h"
#include "engine/vision/glm_ocr_vision.h"
#include "engine/vision/preprocessing.h"
#include "engine/vision/tensor_reading.h"
#include "engine/vision/tower_math.h"

namespace nerrin {
namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

// A fallback of 0 makes the key mandatory, because 0 fails the range check; a fallback such as 14
// makes it optional. The check runs on 64 bits, so the narrowing cast cannot change the value.
std::int32_t dimension(const Json& object, const char* key, std::int32_t fallback) {
  const std::int64_t v = object.int_or(key, fallback);
  if (v < 1 || v > kIntMax) fail(std::string("nerrin: glm_ocr vision: invalid ") + key);
  return static_cast<std::int32_t>(v);
}

// A dense layer whose empty bias vector means that it has none.
struct Projection {
  Linear linear;
  std::vector<float> bias;

  void apply(const float* input, std::int64_t count, float* output, ThreadPool& pool) const {
    matmul(linear, input, count, output, pool);
    if (!bias.empty()) vision::add_bias_rows(output, count, bias);
  }
};

// Computes down(silu(gate(x)) * up(x)). The widths come from the bound matrices, so the same type
// serves the blocks and the merger.
struct GatedMlp {
  Projection gate_proj, up_proj, down_proj;

  // Runs of 64 rows bound the scratch to 2 x 64 x intermediate floats.
  void apply(const float* input, std::int64_t count, float* output, ThreadPool& pool) const {
    const std::int64_t I = gate_proj.linear.rows, width = gate_proj.linear.cols, out = down_proj.linear.rows;
    const std::int64_t run = std::min<std::int64_t>(count, 64);
    std::vector<float> g(static_cast<std::size_t>(run * I)), u(g.size());
    for (std::int64_t i = 0; i < count; i += 64) {
      // The last run may be short: 100 rows are handled as 64 and then 36.
      const std::int64_t c = std::min<std::int64_t>(count - i, 64);
      gate_proj.apply(input + i * width, c, g.data(), pool);
      up_proj.apply(input + i * width, c, u.data(), pool);
      // g / (exp(-g) + 1) is SiLU. For a strongly negative g the exponential overflows to infinity
      // and the quotient becomes -0, not NaN. The product overwrites g, which then feeds
      // down_proj.
      for (std::int64_t j = 0; j < c * I; ++j) g[j] = u[j] * (g[j] / (std::exp(-g[j]) + 1.0f));
      down_proj.apply(g.data(), c, output + i * out, pool);
    }
  }
};

struct Block {
  Projection qkv, proj;
  GatedMlp mlp;
  // norm1 and norm2 hold hidden_size weights; q_norm and k_norm hold head_dim weights, shared by
  // the heads of the block.
  std::vector<float> norm1, norm2, q_norm, k_norm;
};

class GlmOcrVisionCpu final : public VisionEncoder {
 public:
  GlmOcrVisionCpu(const std::string& dir, const Json& config, unsigned threads);

  const char* backend() const override { return "cpu"; }
  std::int32_t image_token_id() const override { return image_token_id_; }
  std::int32_t text_hidden_size() const override { return out_hidden_size_; }
  std::pair<std::int32_t, std::int32_t> target_size(std::int32_t width, std::int32_t height) const override;
  std::int32_t tokens_for(std::int32_t width, std::int32_t height) const override {
    const auto [rows, cols] = token_grid(width, height);
    return rows * cols;
  }
  std::pair<std::int32_t, std::int32_t> token_grid(std::int32_t width, std::int32_t height) const override;
  std::vector<float> encode(const Image& image) override;

 private:
  Projection projection(const Json& config, const std::string& name, std::int64_t rows, std::int64_t cols,
                        bool bias) const;
  GatedMlp mlp(const Json& config, const std::string& name, std::int64_t width, std::int64_t intermediate,
               bool bias) const;

  Checkpoint checkpoint_;
  ThreadPool pool_;
  std::int32_t hidden_size_ = 0, out_hidden_size_ = 0, num_heads_ = 0, head_dim_ = 0;
  std::int32_t patch_size_ = 0, temporal_patch_size_ = 0, merge_size_ = 0, resize_factor_ = 0;
  std::int32_t image_token_id_ = 0;
  // Both limits count pixels times temporal_patch_size_, so an image's area must be multiplied by
  // that factor, or the limit divided by it, before comparing.
  std::int64_t min_pixels_ = 0, max_pixels_ = 0;
  float rms_norm_eps_ = 1e-5f;
  float rescale_factor_ = 0;
  float image_mean_[3] = {}, image_std_[3] = {};
  // dense_linear receives raw pointers into these vectors. They are filled before that call, not
  // resized afterwards, and live as long as the projections built on them.
  std::vector<float> patch_weights_, downsample_weights_;
  Projection patch_embed_, downsample_, merger_proj_;
  std::vector<Block> blocks_;
  std::vector<float> post_layernorm_, post_projection_norm_weight_, post_projection_norm_bias_;
  GatedMlp merger_mlp_;
  vision::Attention attention_;
};

// Settings are validated before the weights are read, since the tensor shapes expected below are
// computed from them.
GlmOcrVisionCpu::GlmOcrVisionCpu(const std::string& dir, const Json& config, unsigned threads)
    : checkpoint_(Checkpoint::open_directory(dir)), pool_(threads) {
  const Json& vc = config.at("vision_config");
  hidden_size_ = dimension(vc, "hidden_size", 0);
  out_hidden_size_ = dimension(vc, "out_hidden_size", 0);
  num_heads_ = dimension(vc, "num_heads", 0);
  // num_heads_ is at least 1 here, so the division is defined; a remainder is caught by the check
  // further down.
  head_dim_ = hidden_size_ / num_heads_;
  patch_size_ = dimension(vc, "patch_size", 14);
  temporal_patch_size_ = dimension(vc, "temporal_patch_size", 2);
  merge_size_ = dimension(vc, "spatial_merge_size", 2);
  const std::int32_t depth = dimension(vc, "depth", 0);
  const std::int32_t intermediate = dimension(vc, "intermediate_size", 0);
  const Json& text = config.at("text_config");
  image_token_id_ = static_cast<std::int32_t>(config.at("image_token_id").as_int());
  rms_norm_eps_ = static_cast<float>(vc.number_or("rms_norm_eps", 1e-5));
  // Rotation works on head_dim / 2 pairs, half of them turned by the patch row and half by the
  // column, hence the multiple of four. Hidden size 16 with 2 heads gives 8 and passes; with 8
  // heads it gives 2 and fails.
  if (head_dim_ < 1 || hidden_size_ % num_heads_ != 0 || head_dim_ % 4 != 0) {
    fail("nerrin: glm_ocr vision: head_dim must be a positive multiple of four");
  }
  if (dimension(text, "hidden_size", 0) != out_hidden_size_ || image_token_id_ < 0 ||
      image_token_id_ >= dimension(text, "vocab_size", 0)) {
    fail("nerrin: glm_ocr vision: projector width or image token does not match text_config");
  }
  // Writing !(eps > 0) also rejects NaN. The product of patch and merge size is tested in 64 bits
  // because it is stored in 32 bits just below.
  if (dimension(vc, "in_channels", 3) != 3 || vc.string_or("hidden_act", "silu") != "silu" ||
      !(rms_norm_eps_ > 0.0f) || !std::isfinite(rms_norm_eps_) ||
      static_cast<std::int64_t>(patch_size_) * merge_size_ > kIntMax) {
    fail("nerrin: glm_ocr vision: unsupported patch, activation or normalization geometry");
  }
  resize_factor_ = patch_size_ * merge_size_;

  const Json preprocessor = Json::parse(read_text_file(dir + "/preprocessor_config.json"));
  const Json processor = vision::read_optional_json(dir + "/processor_config.json").value_or(Json{});
  const Json* image_processor = processor.find("image_processor");
  const std::pair<const char*, std::int32_t> geometry[] = {
      {"patch_size", patch_size_}, {"temporal_patch_size", temporal_patch_size_}, {"merge_size", merge_size_}};
  for (const auto& [key, value] : geometry) {
    // A setting that is absent from the processor files is skipped; one that is present must equal
    // the model's value, or the image would be cut up differently from what the weights expect.
    if (const Json* v = vision::processor_setting(preprocessor, image_processor, key); v != nullptr && v->as_int() != value) {
      fail(std::string("nerrin: glm_ocr vision: processor does not match ") + key);
    }
  }
  // With two frames per temporal patch these defaults allow 6272 to 4816896 pixels per image,
  // which is 8 to 6144 tokens at patch 14 and merge 2. Either limit can be overridden on its own.
  min_pixels_ = 12544;
  max_pixels_ = 9633792;
  if (const Json* size = vision::processor_setting(preprocessor, image_processor, "size")) {
    min_pixels_ = size->int_or("shortest_edge", 12544);
    max_pixels_ = size->int_or("longest_edge", 9633792);
  }
  // Keeping max / temporal_patch_size_ below 2^31 means that the area of an accepted image, and so
  // rows * cols in tokens_for, fits in 32 bits.
  if (min_pixels_ < 1 || max_pixels_ < min_pixels_ || max_pixels_ / temporal_patch_size_ >= (std::int64_t{1} << 31)) {
    fail("nerrin: glm_ocr vision: invalid processor pixel range");
  }
  vision::read_clip_normalization(preprocessor, "glm_ocr vision", rescale_factor_, image_mean_, image_std_,
                                  image_processor);
  bool finite = std::isfinite(rescale_factor_);
  for (int c = 0; c < 3; ++c) finite = finite && image_std_[c] > 0 && std::isfinite(image_std_[c]) && std::isfinite(image_mean_[c]);
  if (!finite) fail("nerrin: glm_ocr vision: invalid RGB normalization");
  // A missing flag means true. It governs the block MLPs as well as the attention projections; the
  // merger's projections are loaded without bias whatever it says.
  const Json* attention_bias_value = vc.find("attention_bias");
  const bool attention_bias = attention_bias_value == nullptr || attention_bias_value->as_bool();

  std::string P = "visual";
  // The tensor name prefix is found by probing for the patch kernel, and the first match wins.
  if (checkpoint_.find("vision_tower.patch_embed.proj.weight") != nullptr) {
    P = "vision_tower";
  } else if (checkpoint_.find("model.visual.patch_embed.proj.weight") != nullptr) {
    P = "model.visual";
  }
  const std::int64_t h = hidden_size_, o = out_hidden_size_, m = merge_size_, p = patch_size_;
  // A still image shows the same pixels in each frame of a temporal patch, so one kernel without
  // the time axis is enough: at patch 14 the layer takes 3 * 14 * 14 = 588 inputs.
  patch_weights_ = vision::still_patch_weights(checkpoint_, P + ".patch_embed.proj.weight", h, p, temporal_patch_size_);
  patch_embed_.linear = vision::dense_linear(P + ".patch_embed.proj", h, 3 * p * p, patch_weights_.data());
  patch_embed_.bias = vision::read_floats(checkpoint_, P + ".patch_embed.proj.bias", h);

  const std::string down = P + ".downsample";
  const TensorView& dview = checkpoint_.get(down + ".weight");
  const bool last = dview.shape == std::vector<std::int64_t>{o, m, m, h};
  const bool first = dview.shape == std::vector<std::int64_t>{o, h, m, m};
  // The two flags are equal when neither layout matches, and also when hidden_size equals
  // merge_size, where both match and the order of the axes cannot be told from the shape.
  if (last == first) fail("nerrin: " + down + ": unexpected or ambiguous shape");
  std::vector<float> stored = vision::read_floats(checkpoint_, down + ".weight", o * h * m * m);
  if (last) {
    downsample_weights_ = std::move(stored);
  } else {
    // Moves channels last, so that a kernel row lines up with merge * merge consecutive patch rows
    // of hidden_size floats. With h = 16 and m = 2, output 0, channel 3, cell 1 moves from index 3
    // * 4 + 1 = 13 to 1 * 16 + 3 = 19.
    downsample_weights_.resize(stored.size());
    for (std::int64_t r = 0; r < o; ++r)
      for (std::int64_t c = 0; c < h; ++c)
        for (std::int64_t kk = 0; kk < m * m; ++kk)
          downsample_weights_[static_cast<std::size_t>(r * m * m * h + kk * h + c)] =
              stored[static_cast<std::size_t>((r * h + c) * m * m + kk)];
  }
  downsample_.linear = vision::dense_linear(down, o, m * m * h, downsample_weights_.data());
  downsample_.bias = vision::read_floats(checkpoint_, down + ".bias", o);

  for (std::int32_t i = 0; i < depth; ++i) {
    const std::string B = P + ".blocks." + std::to_string(i);
    Block block;
    // One matrix yields query, key and value side by side, each h wide; encode relies on this
    // layout.
    block.qkv = projection(config, B + ".attn.qkv", 3 * h, h, attention_bias);
    block.proj = projection(config, B + ".attn.proj", h, h, attention_bias);
    block.mlp = mlp(config, B + ".mlp", h, intermediate, attention_bias);
    block.norm1 = vision::read_floats(checkpoint_, B + ".norm1.weight", h);
    block.norm2 = vision::read_floats(checkpoint_, B + ".norm2.weight", h);
    block.q_norm = vision::read_floats(checkpoint_, B + ".attn.q_norm.weight", head_dim_);
    block.k_norm = vision::read_floats(checkpoint_, B + ".attn.k_norm.weight", head_dim_);
    blocks_.push_back(std::move(block));
  }
  post_layernorm_ = vision::read_floats(checkpoint_, P + ".post_layernorm.weight", h);
  merger_proj_ = projection(config, P + ".merger.proj", o, o, false);
  post_projection_norm_weight_ = vision::read_floats(checkpoint_, P + ".merger.post_projection_norm.weight", o);
  post_projection_norm_bias_ = vision::read_floats(checkpoint_, P + ".merger.post_projection_norm.bias", o);
  // The merger's inner width is fixed at three times the output width and is not read from the
  // config.
  merger_mlp_ = mlp(config, P + ".merger", o, 3 * o, false);
}

// The bias tensor must be present exactly when it is expected. A stray bias fails as well, since
// ignoring it would silently change the results.
Projection GlmOcrVisionCpu::projection(const Json& config, const std::string& name, std::int64_t rows,
                                       std::int64_t cols, bool bias) const {
  Projection p;
  p.linear = vision::bind_checked(checkpoint_, config, name, rows, cols);
  if ((checkpoint_.find(name + ".bias") != nullptr) != bias) fail("nerrin: " + name + ": unexpected bias configuration");
  if (bias) p.bias = vision::read_floats(checkpoint_, name + ".bias", rows);
  return p;
}

GatedMlp GlmOcrVisionCpu::mlp(const Json& config, const std::string& name, std::int64_t width,
                              std::int64_t intermediate, bool bias) const {
  GatedMlp g;
  g.gate_proj = projection(config, name + ".gate_proj", intermediate, width, bias);
  g.up_proj = projection(config, name + ".up_proj", intermediate, width, bias);
  g.down_proj = projection(config, name + ".down_proj", width, intermediate, bias);
  return g;
}

// Returns (width, height), while token_grid returns rows first. For 4000 x 3000 with the default
// limits and a factor of 28, rounding gives 4004 x 2996, which is too large; beta is about 1.578,
// and flooring 2534 and 1900 to multiples of 28 gives 2520 x 1876.
std::pair<std::int32_t, std::int32_t> GlmOcrVisionCpu::target_size(std::int32_t width, std::int32_t height) const {
  if (width < 1 || height < 1) fail("nerrin: glm_ocr vision: empty image");
  const double F = resize_factor_, T = temporal_patch_size_;
  double W = width, H = height;
  // Scales a side shorter than one token up to a full token, keeping the proportions, so the
  // rounding below cannot give zero.
  if (std::min(W, H) < F) {
    const double s = F / std::min(W, H);
    W = std::floor(W * s);
    H = std::floor(H * s);
  }
  if (std::max(W, H) / std::min(W, H) > 200) fail("nerrin: glm_ocr vision: the image's aspect ratio exceeds 200");
  // nearbyint rounds halves to even in the default rounding mode.
  double w2 = F * std::nearbyint(W / F), h2 = F * std::nearbyint(H / F);
  if (T * w2 * h2 > static_cast<double>(max_pixels_)) {
    // beta is computed from the unrounded size and the result is floored, which keeps the product
    // under the limit; max(F, ...) stops a narrow side from dropping to zero.
    const double beta = std::sqrt(T * W * H / static_cast<double>(max_pixels_));
    w2 = std::max(F, std::floor(W / beta / F) * F);
    h2 = std::max(F, std::floor(H / beta / F) * F);
  } else if (T * w2 * h2 < static_cast<double>(min_pixels_)) {
    // Rounds up here, so the enlarged image cannot end below the minimum.
    const double beta = std::sqrt(static_cast<double>(min_pixels_) / (T * W * H));
    w2 = std::ceil(W * beta / F) * F;
    h2 = std::ceil(H * beta / F) * F;
  }
  // Must come before the casts, because converting an out-of-range double to an integer is
  // undefined.
  if (w2 > static_cast<double>(kIntMax) || h2 > static_cast<double>(kIntMax)) {
    fail("nerrin: glm_ocr vision: resized image does not fit");
  }
  return {static_cast<std::int32_t>(w2), static_cast<std::int32_t>(h2)};
}

std::pair<std::int32_t, std::int32_t> GlmOcrVisionCpu::token_grid(std::int32_t width, std::int32_t height) const {
  const std::int32_t F = resize_factor_;
  if (width < 1 || height < 1 || width % F != 0 || height % F != 0) {
    fail("nerrin: glm_ocr vision: resize the image to multiples of " + std::to_string(F));
  }
  const std::int64_t area = static_cast<std::int64_t>(width) * height;
  // Integer forms of T * area > max and T * area < min. With min 12544 and T = 2 the bound is
  // 12543 / 2 = 6271, so an area of 6272 passes.
  if (area > max_pixels_ / temporal_patch_size_ || area <= (min_pixels_ - 1) / temporal_patch_size_) {
    fail("nerrin: glm_ocr vision: resize the image within the processor's pixel range");
  }
  return {height / F, width / F};
}

std::vector<float> GlmOcrVisionCpu::encode(const Image& image) {
  // Runs first, so the sizes below are computed from dimensions known to be positive and in range.
  const auto [rows, cols] = token_grid(image.width, image.height);
  if (image.bytes.size() != static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) * 3) {
    fail("nerrin: glm_ocr vision: RGB byte count does not match image shape");
  }
  const std::int64_t m = merge_size_, h = hidden_size_, o = out_hidden_size_, d = head_dim_;
  // PR x PC is the patch grid, N the patch count and M the token count. A 112 x 56 image at patch
  // 14 and merge 2 has 2 x 4 tokens, a 4 x 8 patch grid, N = 32 and M = 8.
  const std::int64_t PR = m * rows, PC = m * cols, N = PR * PC, M = static_cast<std::int64_t>(rows) * cols;
  std::vector<float> x(static_cast<std::size_t>(N * h)), normed(x.size()), attn(x.size()), branch(x.size());
  std::vector<float> qkv(static_cast<std::size_t>(N * 3 * h));
  std::vector<float> cos(static_cast<std::size_t>(N * d / 2)), sin(cos.size());
  {
    // The inner scope frees the pixel rows before the blocks run.
    const std::vector<float> patches =
        vision::rgb_patch_rows(image, patch_size_, merge_size_, rescale_factor_, image_mean_, image_std_);
    patch_embed_.apply(patches.data(), N, x.data(), pool_);
  }
  // Takes the same merge size as rgb_patch_rows, so row r of the tables belongs to patch r of x.
  vision::axial_rope_tables(static_cast<std::int32_t>(PR), static_cast<std::int32_t>(PC), merge_size_, head_dim_,
                            cos.data(), sin.data());
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const std::int64_t half = d / 2;
  for (const Block& block : blocks_) {
    vision::rms_norm_rows(x.data(), N, h, block.norm1.data(), rms_norm_eps_, normed.data(), &pool_);
    block.qkv.apply(normed.data(), N, qkv.data(), pool_);
    for (std::int64_t r = 0; r < N; ++r) {
      const float* c = cos.data() + r * half;
      const float* s = sin.data() + r * half;
      for (int part = 0; part < 2; ++part) {
        for (std::int64_t k = 0; k < num_heads_; ++k) {
          // Part 0 is the query and part 1 the key; values are neither normalized nor rotated. The
          // norm has one weight per element, so it has to come before the rotation mixes elements.
          float* v = qkv.data() + r * 3 * h + part * h + k * d;
          vision::rms_norm_rows(v, 1, d, (part == 0 ? block.q_norm : block.k_norm).data(), rms_norm_eps_, v);
          for (std::int64_t i = 0; i < half; ++i) {
            // Both elements of the pair are copied first because v[i] is overwritten before v[i +
            // half] is computed.
            const float a = v[i], b = v[i + half];
            v[i] = std::fma(a, c[i], -(b * s[i]));
            v[i + half] = std::fma(b, c[i], a * s[i]);
          }
        }
      }
    }
    // The three inputs share one buffer, at offsets 0, h and 2 * h, with a stride of 3 * h from
    // patch to patch.
    attention_.run(qkv.data(), qkv.data() + h, qkv.data() + 2 * h, 3 * h, N, num_heads_, head_dim_, scale,
                   attn.data(), pool_);
    block.proj.apply(attn.data(), N, branch.data(), pool_);
    // x carries the unnormalized residual; the second norm must read it after this addition.
    vision::add_into(x.data(), branch.data(), N * h);
    vision::rms_norm_rows(x.data(), N, h, block.norm2.data(), rms_norm_eps_, normed.data(), &pool_);
    block.mlp.apply(normed.data(), N, branch.data(), pool_);
    vision::add_into(x.data(), branch.data(), N * h);
  }
  vision::rms_norm_rows(x.data(), N, h, post_layernorm_.data(), rms_norm_eps_, x.data(), &pool_);
  std::vector<float> out(static_cast<std::size_t>(M * o)), tmp(out.size());
  // Reads x as M rows of merge * merge * h floats. This works without a copy because the patches
  // of a group are adjacent.
  downsample_.apply(x.data(), M, out.data(), pool_);
  merger_proj_.apply(out.data(), M, tmp.data(), pool_);
  vision::layer_norm_rows(tmp.data(), M, o, post_projection_norm_weight_.data(), post_projection_norm_bias_.data(),
                          1e-5f, tmp.data());
  // GELU in its exact erf form, where 0.70710677 is 1 / sqrt(2): an input of 1 gives about 0.841.
  for (float& v : tmp) v = v * ((std::erf(v * 0.70710677f) + 1.0f) * 0.5f);
  merger_mlp_.apply(tmp.data(), M, out.data(), pool_);
  return out;
}

}  // namespace

// Never returns null; a bad config or checkpoint surfaces as the constructor's error.
std::unique_ptr<VisionEncoder> make_glm_ocr_vision_cpu(const std::string& dir, const Json& config, unsigned threads) {
  return std::make_unique<GlmOcrVisionCpu>(dir, config, threads);
}

}  // namespace nerrin
