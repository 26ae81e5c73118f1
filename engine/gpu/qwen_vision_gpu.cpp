/*
 * Turns an image into merged vision tokens by running a whole Qwen vision tower on a Vulkan
 * device. The constructor uploads the weights once; each encode then writes patches, positions and
 * rotation angles into host-visible buffers, records the blocks and mergers between begin and
 * submit, and reads the token rows back. x_ carries the hidden state through the blocks, each of
 * which adds its attention and feed-forward results to it. The scratch buffers are members that
 * grow with the largest image so far, so encodes on one object must not overlap. Rows follow the
 * processing order from the upload until the final copy on the host.
 */
#include "engine/gpu/qwen_vision_gpu.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/core/error.h"
#include "engine/gpu/gpu_matrix.h"
#include "engine/gpu/kernel_library.h"
#include "engine/gpu/tower_kernels.h"
#include "engine/vision/tensor_reading.h"

namespace nerrin {
namespace {

using gpu::Buffer;
using gpu::GpuLinear;
namespace tower = gpu::tower;

constexpr float kNormEps = 1e-6f;

// The Qwen towers in one command buffer per image. Patches run in the
// tower's processing order, so each attention window (Qwen2.5-VL) is a
// contiguous run of rows and every merge block stays m x m consecutive rows;
// the merged tokens are put back in grid order on the host.
class Qwen35VisionGpu final : public Qwen35VisionEncoder {
 public:
  Qwen35VisionGpu(std::unique_ptr<gpu::GpuDevice> device, std::shared_ptr<const Qwen35VisionWeights> weights)
      : Qwen35VisionEncoder(std::move(weights)), device_(std::move(device)), matrices_(*device_) {
    // The parameter `weights` hides the base class accessor and has already been moved from, so
    // the weights must be fetched through `this->`.
    const Qwen35VisionWeights& w = this->weights();
    const Qwen35VisionConfig& c = w.config;
    const std::int32_t d = c.hidden_size / c.num_heads;
    // The rotation pairs value j of a head with value j + d / 2, which needs an even head size.
    if (d > 640 || d % 2 != 0) fail("nerrin: metal: qwen vision: the GPU tower takes heads of up to 640 values");
    // A patch is one flat row of 3 * patch_size * patch_size values, 768 for a patch size of 16,
    // so the patch embedding becomes an ordinary matrix product. Its bias is not added here but
    // travels with the positions.
    patch_linear_ = vision::dense_linear("patch_embed", c.hidden_size, 3 * c.patch_size * c.patch_size,
                                         w.patch_weight.data());
    patch_ = matrices_.upload(patch_linear_);
    for (const Qwen35VisionWeights::Layer& src : w.layers) {
      Layer l;
      l.norm1_weight = floats(src.norm1_weight);
      l.norm1_bias = floats(src.norm1_bias);
      l.norm2_weight = floats(src.norm2_weight);
      l.norm2_bias = floats(src.norm2_bias);
      l.qkv = affine(src.qkv, src.qkv_bias);
      l.proj = affine(src.proj, src.proj_bias);
      // Family 1 has a gated feed-forward with three matrices. The gate takes the place of fc1 and
      // the down projection that of fc2, so the encode loop differs only in the step between them.
      if (c.family == 1) {
        l.fc1 = affine(src.gate, src.gate_bias);
        l.up = affine(src.up, src.up_bias);
        l.fc2 = affine(src.down, src.down_bias);
      } else {
        l.fc1 = affine(src.fc1, src.fc1_bias);
        l.fc2 = affine(src.fc2, src.fc2_bias);
      }
      layers_.push_back(std::move(l));
    }
    merger_ = merger(w.merger);
    for (const Qwen35VisionWeights::Merger& m : w.deepstack_mergers) deepstack_.push_back(merger(m));
    const std::int32_t half = d / 2;
    std::vector<std::int32_t> pairs;
    // Index pairs for the rotation within one head: a head of 8 values gives (0,4), (1,5), (2,6),
    // (3,7). They depend only on the head size, so one buffer serves all blocks and images.
    for (std::int32_t j = 0; j < half; ++j) pairs.insert(pairs.end(), {j, j + half});
    pairs_ = device_->shared_buffer(pairs.size() * sizeof(std::int32_t));
    std::copy(pairs.begin(), pairs.end(), pairs_.as<std::int32_t>());
  }

  const char* backend() const override { return "metal"; }
  ImageFeatures encode_features(const Image& image) override;

 private:
  // A matrix and its bias (a null handle when it has none).
  struct Affine {
    GpuLinear w;
    Buffer bias;
    // Values per output row, which is also the length of the bias that apply repeats over the
    // rows.
    std::int64_t outputs = 0;
  };
  struct Layer {
    Buffer norm1_weight, norm1_bias, norm2_weight, norm2_bias;
    Affine qkv, proj, fc1, up, fc2;  // family 1: fc1 the gate, fc2 the down projection
  };
  struct Merger {
    Buffer norm_weight, norm_bias;
    Affine fc1, fc2;
  };

  Buffer floats(const std::vector<float>& v) {
    // An empty vector becomes a null buffer, the sign by which apply skips the bias.
    return v.empty() ? Buffer() : tower::floats(*device_, v.data(), v.size());
  }
  Affine affine(const Linear& linear, const std::vector<float>& bias) {
    return Affine{matrices_.upload(linear), floats(bias), linear.rows};
  }
  Merger merger(const Qwen35VisionWeights::Merger& m) {
    return Merger{floats(m.norm_weight), floats(m.norm_bias), affine(m.fc1, m.fc1_bias), affine(m.fc2, m.fc2_bias)};
  }
  // Records y = x * w, plus the bias on each row if there is one. The device pass must be open,
  // and y needs room for rows * outputs floats.
  void apply(const Affine& a, const Buffer& x, std::int64_t rows, const Buffer& y) {
    matrices_.matmul(a.w, x, static_cast<int>(rows), y);
    if (a.bias.handle() != VK_NULL_HANDLE) tower::add(*device_, y, a.bias, rows * a.outputs, a.outputs);
  }
  // The family's norm: RMS for Qwen2.5-VL, layer norm otherwise.
  void norm(const Buffer& x, const Buffer& weight, const Buffer& bias, const Buffer& y, std::int64_t rows,
            std::int64_t d) {
    if (weights().config.family == 1) {
      tower::rms_rows(*device_, x, weight, y, rows, d, kNormEps, 0.0f);
    } else {
      tower::layer_rows(*device_, x, weight, bias, y, rows, d, kNormEps);
    }
  }
  // T merged tokens from the n x hidden rows of x_ into `out`.
  void merge(const Merger& m, std::int64_t n, bool per_patch_norm, const Buffer& out);
  void reserve(std::int64_t n);

  // Must be declared before matrices_: members are built in this order, and matrices_ is
  // constructed from *device_.
  std::unique_ptr<gpu::GpuDevice> device_;
  gpu::GpuMatrices matrices_;
  Linear patch_linear_;
  GpuLinear patch_;
  std::vector<Layer> layers_;
  Merger merger_;
  std::vector<Merger> deepstack_;
  Buffer pairs_;
  // The number of patches the buffers below have room for; 0 until the first encode.
  std::int64_t patches_ = 0;
  Buffer patch_rows_, positions_, angles_, x_, h_, qkv_, q_, k_, v_, a_, o_, g_, u_, wq_, wk_, wv_, wo_, merged_, mid_;
  std::vector<Buffer> results_;  // the rows, then one per deepstack merger
};

void Qwen35VisionGpu::reserve(std::int64_t n) {
  // Buffers only grow. A smaller image reuses them and fills just their front, so the rest may
  // hold rows of an earlier image.
  if (n <= patches_) return;
  const Qwen35VisionConfig& c = weights().config;
  const auto rows = static_cast<std::uint64_t>(n);
  const auto h = static_cast<std::uint64_t>(c.hidden_size);
  const auto m2 = static_cast<std::uint64_t>(c.spatial_merge_size) * c.spatial_merge_size;
  patch_rows_ = device_->shared_buffer(rows * 3 * c.patch_size * c.patch_size * sizeof(float));
  positions_ = device_->shared_buffer(rows * h * sizeof(float));
  angles_ = device_->shared_buffer(rows * (h / c.num_heads / 2) * 2 * sizeof(float));
  // The merger's buffers fit this size as well: n / m2 tokens of h * m2 values are again n * h
  // floats.
  for (Buffer* b : {&x_, &h_, &q_, &k_, &v_, &a_, &o_, &wq_, &wk_, &wv_, &wo_, &merged_, &mid_})
    *b = device_->private_buffer(rows * h * sizeof(float));
  qkv_ = device_->private_buffer(rows * 3 * h * sizeof(float));
  for (Buffer* b : {&g_, &u_}) *b = device_->private_buffer(rows * c.intermediate_size * sizeof(float));
  results_.clear();
  // One buffer more than there are deepstack mergers, since index 0 belongs to the main merger.
  // They are shared because the host reads them after the submit.
  for (std::size_t i = 0; i <= deepstack_.size(); ++i)
    results_.push_back(device_->shared_buffer(rows / m2 * c.out_hidden_size * sizeof(float) + sizeof(float)));
  patches_ = n;
}

void Qwen35VisionGpu::merge(const Merger& m, std::int64_t n, bool per_patch_norm, const Buffer& out) {
  const Qwen35VisionConfig& c = weights().config;
  const std::int64_t h = c.hidden_size, m2 = static_cast<std::int64_t>(c.spatial_merge_size) * c.spatial_merge_size;
  // The main merger normalizes each patch row, the deepstack mergers each joined token. With n =
  // 16, h = 4 and m2 = 4 that is 16 rows of 4 against 4 rows of 16, the same 64 floats. No copy is
  // needed to join them, because the patches of a merge block are consecutive rows.
  const std::int64_t M = h * m2, T = n / m2, width = per_patch_norm ? h : M;
  norm(x_, m.norm_weight, m.norm_bias, merged_, n * h / width, width);
  apply(m.fc1, merged_, T, mid_);
  tower::gelu(*device_, mid_, static_cast<std::uint64_t>(T * M), tower::Gelu::erf);
  apply(m.fc2, mid_, T, out);
}

ImageFeatures Qwen35VisionGpu::encode_features(const Image& image) {
  const Qwen35VisionWeights& w = weights();
  const Qwen35VisionConfig& c = w.config;
  const auto [R, C] = token_grid(image.width, image.height);
  check_image_bytes(image);
  // token_grid counts merged tokens, so a 2 x 3 grid with m = 2 means 4 x 6 = 24 patches.
  const std::int32_t m = c.spatial_merge_size, r = R * m, cols = C * m;
  const std::int64_t N = static_cast<std::int64_t>(r) * cols, h = c.hidden_size, I = c.intermediate_size;
  const std::int64_t m2 = static_cast<std::int64_t>(m) * m, T = N / m2;
  const std::int32_t H = c.num_heads, D = c.hidden_size / c.num_heads, half = D / 2;
  // N becomes a workgroup count in the rotation's dispatch, and 65535 is the largest count per
  // dimension that Vulkan guarantees on every device.
  if (N > 65535) fail("nerrin: metal: qwen vision: more than 65535 patches");
  reserve(N);

  // Host-side inputs, all in processing order: the patches, each patch's
  // bias plus learned position, and each patch's rotations.
  std::vector<std::int32_t> ranges;
  // order[i] is the grid index of the patch processed at place i. The window loop below reads the
  // end of the window starting at row s from ranges[2 * s + 1].
  const std::vector<std::int32_t> order = run_order(r, cols, &ranges);
  const std::int64_t K = 3 * static_cast<std::int64_t>(c.patch_size) * c.patch_size;
  {
    const std::vector<float> rows = patches(image);
    float* to = patch_rows_.as<float>();
    for (std::int64_t i = 0; i < N; ++i)
      std::copy_n(rows.data() + order[static_cast<std::size_t>(i)] * K, K, to + i * K);
  }
  const bool shifted = c.position_side > 0 || !w.patch_bias.empty();
  if (shifted) {
    float* positions = positions_.as<float>();
    for (std::int64_t i = 0; i < N; ++i) {
      float* row = positions + i * h;
      // The row must be set before a position is added to it, because the buffer still holds what
      // the previous image left.
      if (w.patch_bias.empty()) {
        std::fill_n(row, h, 0.0f);
      } else {
        std::copy_n(w.patch_bias.data(), h, row);
      }
      if (c.position_side > 0) add_position(row, order[static_cast<std::size_t>(i)], r, cols);
    }
  }
  {
    std::vector<float> cosine(static_cast<std::size_t>(N * half)), sine(cosine.size());
    rope_tables(r, cols, cosine.data(), sine.data());
    float* angles = angles_.as<float>();
    for (std::int64_t i = 0; i < N; ++i) {
      // rope_tables fills its tables in grid order, so they are read through `order` like the
      // patches. Cosine and sine are interleaved: pair j of row i lies at 2 * (i * half + j) and
      // the place after it.
      const std::int64_t from = order[static_cast<std::size_t>(i)] * half;
      for (std::int64_t j = 0; j < half; ++j) {
        angles[2 * (i * half + j)] = cosine[static_cast<std::size_t>(from + j)];
        angles[2 * (i * half + j) + 1] = sine[static_cast<std::size_t>(from + j)];
      }
    }
  }

  // The usual attention scaling by the root of the head size: 0.125 for heads of 64 values.
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  const gpu::RopePush rope{static_cast<std::uint32_t>(N), static_cast<std::uint32_t>(H), static_cast<std::uint32_t>(D),
         static_cast<std::uint32_t>(half), 0};
  // Rounded up so that a last partial group still runs: 40 pairs need one group of 64 invocations,
  // 80 pairs need two.
  const auto pair_groups = static_cast<std::uint32_t>((half + gpu::kKernelThreads - 1) / gpu::kKernelThreads);
  std::vector<std::size_t> deepstack_made;  // merger indexes in layer order, as on the CPU
  device_->begin();
  matrices_.matmul(patch_, patch_rows_, static_cast<int>(N), x_);
  if (shifted) tower::add(*device_, x_, positions_, N * h, N * h);
  for (std::size_t b = 0; b < layers_.size(); ++b) {
    const Layer& l = layers_[b];
    // Only family 1 has windowed blocks. The binary search relies on full_attention_blocks being
    // sorted in ascending order.
    const bool full = c.family != 1 || std::binary_search(c.full_attention_blocks.begin(),
                                                          c.full_attention_blocks.end(), static_cast<std::int32_t>(b));
    norm(x_, l.norm1_weight, l.norm1_bias, h_, N, h);
    apply(l.qkv, h_, N, qkv_);
    // Each row of qkv_ holds the queries, keys and values one after another, h floats apiece; the
    // source offsets 0, h and 2 * h pick them apart.
    tower::copy_rows(*device_, qkv_, q_, N, h, 3 * h, 0, h, 0);
    tower::copy_rows(*device_, qkv_, k_, N, h, 3 * h, h, h, 0);
    tower::copy_rows(*device_, qkv_, v_, N, h, 3 * h, 2 * h, h, 0);
    // Queries and keys are rotated in place before any attention, windowed or full; the values are
    // left as they are.
    for (const Buffer* rotated : {&q_, &k_})
      device_->dispatch(device_->kernel(gpu::kRopeKernel), {{rotated}, {&pairs_}, {&angles_}}, rope, pair_groups,
                        static_cast<std::uint32_t>(H), static_cast<std::uint32_t>(N));
    if (full) {
      tower::attend_all(*device_, q_, k_, v_, a_, N, H, D, scale);
    } else {
      // Each window gathered to the front of scratch rows, attended and put back.
      for (std::int64_t start = 0; start < N;) {
        // The window's end is also the next start, so each range must end past its beginning or
        // the loop would not advance.
        const std::int64_t end = ranges[static_cast<std::size_t>(2 * start + 1)], n = end - start;
        tower::copy_rows(*device_, q_, wq_, n, h, h, start * h, h, 0);
        tower::copy_rows(*device_, k_, wk_, n, h, h, start * h, h, 0);
        tower::copy_rows(*device_, v_, wv_, n, h, h, start * h, h, 0);
        tower::attend_all(*device_, wq_, wk_, wv_, wo_, n, H, D, scale);
        // The destination is given as a row, while the copies above take their source offset in
        // floats: a window starting at row 64 is read from 64 * h and written back to row 64.
        tower::copy_rows(*device_, wo_, a_, n, h, h, 0, h, start);
        start = end;
      }
    }
    apply(l.proj, a_, N, o_);
    tower::add(*device_, x_, o_, N * h, N * h);
    norm(x_, l.norm2_weight, l.norm2_bias, h_, N, h);
    apply(l.fc1, h_, N, g_);
    if (c.family == 1) {
      apply(l.up, h_, N, u_);
      // The gated product is left in g_, where fc2 reads it just as in the other families.
      tower::silu_glu(*device_, g_, u_, static_cast<std::uint64_t>(N * I));
    } else {
      tower::gelu(*device_, g_, static_cast<std::uint64_t>(N * I),
                  c.family == 0 ? tower::Gelu::tanh : tower::Gelu::quick);
    }
    apply(l.fc2, g_, N, o_);
    tower::add(*device_, x_, o_, N * h, N * h);
    const auto at = std::find(c.deepstack_indexes.begin(), c.deepstack_indexes.end(), static_cast<std::int32_t>(b));
    if (at != c.deepstack_indexes.end()) {
      // k is the place in the configured list, not the block number: with indexes {8, 16, 24},
      // block 16 gives k = 1 and writes results_[2]. The merge must be recorded here, before the
      // next block adds to x_.
      const auto k = static_cast<std::size_t>(at - c.deepstack_indexes.begin());
      merge(deepstack_[k], N, false, results_[1 + k]);
      deepstack_made.push_back(k);
    }
  }
  merge(merger_, N, true, results_[0]);
  // The results are read directly below, so this relies on submit returning only once the GPU has
  // finished.
  device_->submit();

  // Token k in processing order is merge block order[k * m2] / m2 of the grid.
  const std::int64_t out = c.out_hidden_size;
  auto in_grid_order = [&](const Buffer& b) {
    std::vector<float> rows(static_cast<std::size_t>(T * out));
    const float* from = b.as<float>();
    // With m2 = 4, token 3 starts at processed row 12; if order[12] is 20, its values go to output
    // row 20 / 4 = 5.
    for (std::int64_t k = 0; k < T; ++k)
      std::copy_n(from + k * out, out, rows.data() + order[static_cast<std::size_t>(k * m2)] / m2 * out);
    return rows;
  };
  ImageFeatures features;
  features.rows = in_grid_order(results_[0]);
  // Follows the order in which the blocks ran, which can differ from the order of the configured
  // list.
  for (std::size_t k : deepstack_made) features.deepstack.push_back(in_grid_order(results_[1 + k]));
  return features;
}

}  // namespace

std::unique_ptr<VisionEncoder> make_qwen3_5_vision_metal(std::shared_ptr<const Qwen35VisionWeights> weights) {
  auto device = gpu::GpuDevice::open(true);
  // A null device is turned into an error here, since the encoder's constructor dereferences the
  // device at once.
  if (!device) fail("nerrin: metal: no Vulkan device on this system");
  return std::make_unique<Qwen35VisionGpu>(std::move(device), std::move(weights));
}

}  // namespace nerrin
