/*
 * Computes image sizes and patch geometry for the Qwen towers and runs the whole encoder on the
 * CPU. An image is checked against the token grid, cut into patches, embedded, given positions,
 * passed through the attention and MLP blocks, and merged into one row per token. Patches stay in
 * merge-block order throughout, and positions, windows and mergers all depend on that numbering.
 * The family number selects the norm, the activation and whether attention is windowed.
 */
#include <algorithm>
#include <cmath>

#include "engine/core/error.h"
#include "engine/core/matrix_products.h"
#include "engine/vision/preprocessing.h"
#include "engine/vision/qwen_vision.h"
#include "engine/vision/tensor_reading.h"
#include "engine/vision/tower_math.h"

namespace nerrin {

// Returns (width, height), each a multiple of f = patch_size * spatial_merge_size. With f = 32 and
// min_pixels 65536, a 100 x 50 image first rounds to 96 x 64, which is too small; beta is about
// 3.62, so the sides become ceil(11.3) * 32 = 384 and ceil(5.7) * 32 = 192.
std::pair<std::int32_t, std::int32_t> Qwen35VisionEncoder::target_size(std::int32_t width, std::int32_t height) const {
  const Qwen35VisionConfig& c = weights_->config;
  if (width < 1 || height < 1) fail("nerrin: qwen3_5 vision: empty image");
  const double W = width, H = height;
  if (std::max(W, H) / std::min(W, H) > 200.0) fail("nerrin: qwen3_5 vision: the image's aspect ratio exceeds 200");
  const double f = static_cast<double>(c.patch_size) * c.spatial_merge_size;
  // nearbyint rounds halves to even in the default rounding mode.
  double w2 = std::nearbyint(W / f) * f, h2 = std::nearbyint(H / f) * f;
  const double max_pixels = static_cast<double>(c.max_pixels), min_pixels = static_cast<double>(c.min_pixels);
  if (w2 * h2 > max_pixels) {
    // Beta is taken from the original sides, not the rounded ones, to keep the aspect ratio close.
    // Rounding down stays within the limit, except where the max holds a side at f so that it
    // cannot become 0.
    const double beta = std::sqrt(W * H / max_pixels);
    w2 = std::max(f, std::floor(W / beta / f) * f);
    h2 = std::max(f, std::floor(H / beta / f) * f);
  } else if (w2 * h2 < min_pixels) {
    // Rounding up keeps the area from falling below the minimum again. A side that rounded to 0
    // also comes here when min_pixels is positive, and the ceiling gives it at least one f.
    const double beta = std::sqrt(min_pixels / (W * H));
    w2 = std::ceil(W * beta / f) * f;
    h2 = std::ceil(H * beta / f) * f;
  }
  // Must come before the casts, since converting a double that is out of range to an integer is
  // undefined.
  if (w2 > INT32_MAX || h2 > INT32_MAX) fail("nerrin: qwen3_5 vision: the resized image is too large");
  return {static_cast<std::int32_t>(w2), static_cast<std::int32_t>(h2)};
}

// Returns (rows, columns), so height comes first, unlike target_size. It never resizes: a size
// that does not fit the grid or the pixel limits is an error.
std::pair<std::int32_t, std::int32_t> Qwen35VisionEncoder::token_grid(std::int32_t width, std::int32_t height) const {
  const Qwen35VisionConfig& c = weights_->config;
  const std::int64_t f = static_cast<std::int64_t>(c.patch_size) * c.spatial_merge_size;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < 1 || height < 1 || width % f != 0 || height % f != 0) {
    fail("nerrin: a " + size + " image is not an accepted size: sides must be multiples of " + std::to_string(f) +
         " (resize to target_size)");
  }
  // The product of two 32-bit sides can exceed 32 bits, so the area is computed in 64.
  const std::uint64_t area = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (area < static_cast<std::uint64_t>(c.min_pixels) || area > static_cast<std::uint64_t>(c.max_pixels)) {
    fail("nerrin: a " + size + " image is outside the processor's " + std::to_string(c.min_pixels) + " to " +
         std::to_string(c.max_pixels) + " pixels (resize to target_size)");
  }
  return {static_cast<std::int32_t>(height / f), static_cast<std::int32_t>(width / f)};
}

// With m = 2 and c = 4, patch 6 is place 2 of block 1, which gives row 0 + 1 = 1 and column 2 + 0
// = 2. This must agree with the order used by rgb_patch_rows and axial_rope_tables; `c` must be a
// positive multiple of m.
std::pair<std::int32_t, std::int32_t> Qwen35VisionEncoder::patch_position(std::int32_t i, std::int32_t c) const {
  const std::int32_t m = weights_->config.spatial_merge_size;
  const std::int32_t C = c / m, block = i / (m * m), place = i % (m * m);
  return {(block / C) * m + place / m, (block % C) * m + place % m};
}

std::vector<float> Qwen35VisionEncoder::patches(const Image& image) const {
  const Qwen35VisionConfig& c = weights_->config;
  return vision::rgb_patch_rows(image, c.patch_size, c.spatial_merge_size, c.rescale_factor, c.image_mean, c.image_std);
}

void Qwen35VisionEncoder::add_position(float* values, std::int32_t i, std::int32_t r, std::int32_t c) const {
  const Qwen35VisionConfig& cfg = weights_->config;
  const std::int64_t S = cfg.position_side, h = cfg.hidden_size;
  const auto [row, col] = patch_position(i, c);
  // Maps the grid's corners onto the table's corners. With S = 4 and r = 3, rows 0, 1 and 2 land
  // at 0, 1.5 and 3. A single row or column uses 0, which also avoids dividing by r - 1 = 0.
  const double t = r >= 2 ? static_cast<double>(S - 1) * row / (r - 1) : 0.0;
  const double u = c >= 2 ? static_cast<double>(S - 1) * col / (c - 1) : 0.0;
  const std::int64_t r0 = static_cast<std::int64_t>(t), c0 = static_cast<std::int64_t>(u);
  // The last row lands exactly on S - 1, where the next entry would be outside the table. Clamping
  // keeps the read in range, and its weight is 0 there anyway.
  const std::int64_t r1 = std::min(r0 + 1, S - 1), c1 = std::min(c0 + 1, S - 1);
  const double dt = t - static_cast<double>(r0), du = u - static_cast<double>(c0);
  const double w00 = (1 - dt) * (1 - du), w01 = (1 - dt) * du, w10 = dt * (1 - du), w11 = dt * du;
  const float* table = weights_->position_embedding.data();
  const float* p00 = table + (r0 * S + c0) * h;
  const float* p01 = table + (r0 * S + c1) * h;
  const float* p10 = table + (r1 * S + c0) * h;
  const float* p11 = table + (r1 * S + c1) * h;
  for (std::int64_t k = 0; k < h; ++k) {
    // The four products are summed in double and rounded to float once, then added to the patch
    // embedding already in `values`.
    double acc = w00 * p00[k];
    acc = std::fma(w01, static_cast<double>(p01[k]), acc);
    acc = std::fma(w10, static_cast<double>(p10[k]), acc);
    acc = std::fma(w11, static_cast<double>(p11[k]), acc);
    values[k] += static_cast<float>(acc);
  }
}

// The tables are sized for one attention head, so each buffer needs r * c * (hidden_size /
// num_heads / 2) floats.
void Qwen35VisionEncoder::rope_tables(std::int32_t r, std::int32_t c, float* cosine, float* sine) const {
  const Qwen35VisionConfig& cfg = weights_->config;
  vision::axial_rope_tables(r, c, cfg.spatial_merge_size, cfg.hidden_size / cfg.num_heads, cosine, sine);
}

std::vector<std::vector<std::int32_t>> Qwen35VisionEncoder::windows(std::int32_t r, std::int32_t c) const {
  // The window side in patches. Being a multiple of the merge size, it never splits a merge block;
  // window_tokens must be positive because w is a divisor.
  const std::int32_t w = weights_->config.window_tokens * weights_->config.spatial_merge_size;
  // Rounds up so the edges get smaller windows. With w = 4, a 4 x 10 patch grid has 3 windows
  // across, of 16, 16 and 8 patches.
  const std::int32_t across = (c + w - 1) / w, down = (r + w - 1) / w;
  std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(across) * static_cast<std::size_t>(down));
  for (std::int32_t i = 0; i < r * c; ++i) {
    const auto [row, col] = patch_position(i, c);
    lists[static_cast<std::size_t>((row / w) * across + col / w)].push_back(i);
  }
  return lists;
}

// `ranges` receives two numbers per position, a start and an exclusive end. They index the
// returned order, not the patch numbers: windows of 16 and 8 patches give (0, 16) sixteen times,
// then (16, 24) eight times. Families without windows keep the natural order and the range (0, n).
std::vector<std::int32_t> Qwen35VisionEncoder::run_order(std::int32_t r, std::int32_t c,
                                                         std::vector<std::int32_t>* ranges) const {
  const std::int32_t n = r * c;
  std::vector<std::int32_t> order;
  if (ranges != nullptr) ranges->clear();
  if (weights_->config.family == 1) {
    for (const auto& window : windows(r, c)) {
      const std::int32_t start = static_cast<std::int32_t>(order.size());
      const std::int32_t end = start + static_cast<std::int32_t>(window.size());
      order.insert(order.end(), window.begin(), window.end());
      if (ranges != nullptr) {
        for (std::size_t k = 0; k < window.size(); ++k) {
          ranges->push_back(start);
          ranges->push_back(end);
        }
      }
    }
    return order;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    order.push_back(i);
    if (ranges != nullptr) {
      ranges->push_back(0);
      ranges->push_back(n);
    }
  }
  return order;
}

namespace {

// Runs the tower on a thread pool of its own. The base class holds the shared weights and the
// geometry; this class adds the matrix work.
class Qwen35VisionCpu final : public Qwen35VisionEncoder {
 public:
  Qwen35VisionCpu(std::shared_ptr<const Qwen35VisionWeights> weights, unsigned threads)
      : Qwen35VisionEncoder(std::move(weights)), pool_(threads) {
    // The parameter `weights` has been moved into the base and is now empty, so the accessor must
    // be reached through `this`.
    const Qwen35VisionConfig& c = this->weights().config;
    // The input width is the length of one rgb_patch_rows row, so embedding all patches is a
    // single matrix product.
    patch_embed_ = vision::dense_linear("patch_embed", c.hidden_size, 3 * c.patch_size * c.patch_size,
                                        this->weights().patch_weight.data());
  }

  const char* backend() const override { return "cpu"; }
  ImageFeatures encode_features(const Image& image) override;

 private:
  // The family's block norm over `rows` rows of n values: RMS for family 1, layer norm otherwise.
  void norm(const float* x, std::int64_t rows, std::int64_t n, const std::vector<float>& weight,
            const std::vector<float>& bias, float* out);
  std::vector<float> merge(const Qwen35VisionWeights::Merger& merger, const std::vector<float>& hidden, std::int64_t n,
                           bool per_patch_norm);
  void attend(const float* qkv, std::int64_t n, bool full, const std::vector<std::vector<std::int32_t>>& windows,
              float* out);

  ThreadPool pool_;
  Linear patch_embed_;
  vision::Attention attention_;
};

void Qwen35VisionCpu::norm(const float* x, std::int64_t rows, std::int64_t n, const std::vector<float>& weight,
                           const std::vector<float>& bias, float* out) {
  // The bias is not read for family 1, so it may be empty there.
  if (weights().config.family == 1) {
    vision::rms_norm_rows(x, rows, n, weight.data(), 1e-6f, out, &pool_);
  } else {
    vision::layer_norm_rows(x, rows, n, weight.data(), bias.data(), 1e-6f, out, &pool_);
  }
}

// Turns each m x m block of patches into one output row. Because a block's patches are
// consecutive, n rows of h floats can be read as T rows of M = h * m2 without moving anything.
// With n = 16, h = 8 and m = 2, that is 4 rows of 32.
std::vector<float> Qwen35VisionCpu::merge(const Qwen35VisionWeights::Merger& merger, const std::vector<float>& hidden,
                                          std::int64_t n, bool per_patch_norm) {
  const Qwen35VisionConfig& c = weights().config;
  const std::int64_t h = c.hidden_size, m2 = static_cast<std::int64_t>(c.spatial_merge_size) * c.spatial_merge_size;
  // `width` decides what is normalized together: each patch alone, or the joined block. In the
  // example above the norm sees 16 rows of 8 or 4 rows of 32.
  const std::int64_t M = h * m2, T = n / m2, width = per_patch_norm ? h : M;
  std::vector<float> normed(hidden.size());
  norm(hidden.data(), n * h / width, width, merger.norm_weight, merger.norm_bias, normed.data());
  std::vector<float> y(static_cast<std::size_t>(T * M));
  matmul(merger.fc1, normed.data(), T, y.data(), pool_);
  vision::add_bias_rows(y.data(), T, merger.fc1_bias);
  // This is the erf form of GELU, evaluated in double; the blocks of family 0 use the tanh form,
  // and the two are not interchangeable.
  for (float& v : y) {
    const double x = v;
    v = static_cast<float>(0.5 * x * (1 + std::erf(x / 1.4142135623730951)));
  }
  std::vector<float> out(static_cast<std::size_t>(T * c.out_hidden_size));
  matmul(merger.fc2, y.data(), T, out.data(), pool_);
  vision::add_bias_rows(out.data(), T, merger.fc2_bias);
  return out;
}

// Full attention runs over all patches at once; a windowed block gathers
// each window's rows, attends within them and scatters the result back.
void Qwen35VisionCpu::attend(const float* qkv, std::int64_t n, bool full,
                             const std::vector<std::vector<std::int32_t>>& windows, float* out) {
  const Qwen35VisionConfig& c = weights().config;
  const std::int64_t h = c.hidden_size;
  const std::int32_t d = c.hidden_size / c.num_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Each qkv row holds query, key and value side by side, h floats each, so the three pointers
  // start h apart and share a stride of 3 * h.
  if (full) {
    attention_.run(qkv, qkv + h, qkv + 2 * h, 3 * h, n, c.num_heads, d, scale, out, pool_);
    return;
  }
  std::vector<float> rows, result;
  for (const auto& window : windows) {
    const std::int64_t k = static_cast<std::int64_t>(window.size());
    if (k == 0) continue;
    // The buffers are reused between windows and resized because edge windows can be smaller.
    rows.resize(static_cast<std::size_t>(k * 3 * h));
    result.resize(static_cast<std::size_t>(k * h));
    for (std::int64_t i = 0; i < k; ++i) {
      std::copy_n(qkv + window[static_cast<std::size_t>(i)] * 3 * h, 3 * h, rows.data() + i * 3 * h);
    }
    attention_.run(rows.data(), rows.data() + h, rows.data() + 2 * h, 3 * h, k, c.num_heads, d, scale, result.data(),
                   pool_);
    // The windows list each patch exactly once, so every row of `out` gets written. Positions were
    // already rotated into the queries and keys, so gathering does not disturb them.
    for (std::int64_t i = 0; i < k; ++i) {
      std::copy_n(result.data() + i * h, h, out + window[static_cast<std::size_t>(i)] * h);
    }
  }
}

// Holds one row per patch in `hidden` and updates it in place through the blocks. The other
// buffers are allocated once and overwritten by each block.
ImageFeatures Qwen35VisionCpu::encode_features(const Image& image) {
  const Qwen35VisionWeights& w = weights();
  const Qwen35VisionConfig& c = w.config;
  // Rejects sizes that do not fit before anything is allocated, so the patch grid below is exactly
  // R * m by C * m.
  const auto [R, C] = token_grid(image.width, image.height);
  check_image_bytes(image);
  const std::int32_t m = c.spatial_merge_size, r = R * m, cols = C * m;
  const std::int64_t N = static_cast<std::int64_t>(r) * cols, h = c.hidden_size, I = c.intermediate_size;
  const std::int32_t d = c.hidden_size / c.num_heads;
  std::vector<float> hidden(static_cast<std::size_t>(N * h)), normed(hidden.size()), attn(hidden.size()),
      branch(hidden.size());
  std::vector<float> qkv(static_cast<std::size_t>(N * 3 * h)), mlp(static_cast<std::size_t>(N * I));
  std::vector<float> up(c.family == 1 ? mlp.size() : 0);
  std::vector<float> cos(static_cast<std::size_t>(N * d / 2)), sin(cos.size());
  {
    // The inner scope releases the pixel rows as soon as they are embedded, before the blocks run.
    const std::vector<float> rows = patches(image);
    matmul(patch_embed_, rows.data(), N, hidden.data(), pool_);
  }
  if (!w.patch_bias.empty()) vision::add_bias_rows(hidden.data(), N, w.patch_bias);
  // A position_side of 0 means there is no learned table; position then enters only through the
  // rotary step in each block.
  if (c.position_side > 0) {
    for (std::int64_t p = 0; p < N; ++p) add_position(hidden.data() + p * h, static_cast<std::int32_t>(p), r, cols);
  }
  const std::vector<std::vector<std::int32_t>> window_lists =
      c.family == 1 ? windows(r, cols) : std::vector<std::vector<std::int32_t>>{};
  rope_tables(r, cols, cos.data(), sin.data());
  ImageFeatures features;
  const std::int64_t half = d / 2;
  for (std::size_t b = 0; b < w.layers.size(); ++b) {
    const Qwen35VisionWeights::Layer& L = w.layers[b];
    // The binary search needs full_attention_blocks in ascending order. Only family 1 has windowed
    // blocks, and those listed there attend over the whole image.
    const bool full = c.family != 1 || std::binary_search(c.full_attention_blocks.begin(),
                                                          c.full_attention_blocks.end(), static_cast<std::int32_t>(b));
    // The norm writes to a separate buffer so that `hidden` keeps the residual the branch is added
    // to.
    norm(hidden.data(), N, h, L.norm1_weight, L.norm1_bias, normed.data());
    matmul(L.qkv, normed.data(), N, qkv.data(), pool_);
    vision::add_bias_rows(qkv.data(), N, L.qkv_bias);
    for (std::int64_t p = 0; p < N; ++p) {
      const float* co = cos.data() + p * half;
      const float* si = sin.data() + p * half;
      // Only parts 0 and 1, query and key, are rotated; the value part must stay as it is.
      for (int part = 0; part < 2; ++part) {
        for (std::int32_t j = 0; j < c.num_heads; ++j) {
          float* v = qkv.data() + p * 3 * h + part * h + j * d;
          for (std::int64_t i = 0; i < half; ++i) {
            // Element i is paired with i + half, and both are read first because the next line
            // overwrites v[i].
            const float x = v[i], y = v[i + half];
            v[i] = std::fma(x, co[i], -(y * si[i]));
            v[i + half] = std::fma(y, co[i], x * si[i]);
          }
        }
      }
    }
    attend(qkv.data(), N, full, window_lists, attn.data());
    matmul(L.proj, attn.data(), N, branch.data(), pool_);
    vision::add_bias_rows(branch.data(), N, L.proj_bias);
    // The attention result must be added before the second norm, which reads the updated `hidden`.
    vision::add_into(hidden.data(), branch.data(), N * h);
    norm(hidden.data(), N, h, L.norm2_weight, L.norm2_bias, normed.data());
    if (c.family == 1) {
      // Gate and up share one input, so both products go into one call.
      const Product gate_up[] = {{&L.gate, normed.data(), mlp.data()}, {&L.up, normed.data(), up.data()}};
      matmul_all(gate_up, N, pool_);
      vision::add_bias_rows(mlp.data(), N, L.gate_bias);
      vision::add_bias_rows(up.data(), N, L.up_bias);
      // The gate passes through SiLU and scales `up`. A gate of 0 gives 0 / 2 = 0 and blocks the
      // value whatever `up` holds.
      for (std::size_t k = 0; k < mlp.size(); ++k) mlp[k] = up[k] * (mlp[k] / (std::exp(-mlp[k]) + 1.0f));
      matmul(L.down, mlp.data(), N, branch.data(), pool_);
      vision::add_bias_rows(branch.data(), N, L.down_bias);
    } else {
      matmul(L.fc1, normed.data(), N, mlp.data(), pool_);
      vision::add_bias_rows(mlp.data(), N, L.fc1_bias);
      if (c.family == 0) {
        vision::gelu_tanh(mlp.data(), static_cast<std::int64_t>(mlp.size()), &pool_);
      } else {
        // Quick GELU, x times the sigmoid of 1.702 * x, for family 2.
        for (float& x : mlp) x = x / (std::exp(x * -1.702f) + 1.0f);
      }
      matmul(L.fc2, mlp.data(), N, branch.data(), pool_);
      vision::add_bias_rows(branch.data(), N, L.fc2_bias);
    }
    vision::add_into(hidden.data(), branch.data(), N * h);
    // The place in the list, not the block number, selects the merger: with indexes 5, 11, 17,
    // block 11 uses merger 1. The sets are appended in block order, after both residual additions,
    // and these mergers normalize whole blocks of patches.
    const auto at = std::find(c.deepstack_indexes.begin(), c.deepstack_indexes.end(), static_cast<std::int32_t>(b));
    if (at != c.deepstack_indexes.end()) {
      features.deepstack.push_back(
          merge(w.deepstack_mergers[static_cast<std::size_t>(at - c.deepstack_indexes.begin())], hidden, N, false));
    }
  }
  // The final merger normalizes each patch on its own and yields R * C rows of out_hidden_size
  // floats, matching tokens_for.
  features.rows = merge(w.merger, hidden, N, true);
  return features;
}

}  // namespace

// The encoder keeps its own share of the weights, so the caller may drop its pointer, and several
// encoders can use one set.
std::unique_ptr<VisionEncoder> make_qwen3_5_vision_cpu(std::shared_ptr<const Qwen35VisionWeights> weights,
                                                       unsigned threads) {
  return std::make_unique<Qwen35VisionCpu>(std::move(weights), threads);
}

}  // namespace nerrin
