/*
 * Runs an image tower and its projection to the text width on the GPU. The constructor checks the
 * config, uploads the weights once and allocates work buffers whose sizes follow from the config.
 * Each encode_pixels call writes the patch rows into a shared buffer, records the steps between
 * begin() and submit(), and copies the result out. The work buffers are members that the layers
 * and later calls overwrite, so one object must handle one image at a time.
 */
#include "engine/gpu/siglip_gpu.h"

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

// The whole tower in one command buffer: patch embedding, the encoder
// layers (layer norms, attention over every patch, GELU MLP), the post norm,
// average pooling to the image's tokens, the soft-embedding norm and the
// projection to the text width.
class SiglipGpu final : public SiglipEncoder {
 public:
  SiglipGpu(std::unique_ptr<gpu::GpuDevice> device, std::shared_ptr<const SiglipWeights> weights)
      : SiglipEncoder(std::move(weights)), device_(std::move(device)), matrices_(*device_) {
    // The parameter of the same name has been moved into the base class and hides the accessor
    // here, so the weights are reached through this->.
    const SiglipWeights& w = this->weights();
    const SiglipConfig& c = w.config;
    const std::int64_t D = c.hidden_size;
    const std::int64_t E = c.text_hidden_size;
    const std::int64_t P = c.patch_size;
    const std::int64_t G = c.grid_side();
    const std::int64_t N = G * G;
    // The head count is tested first so that the remainder and the division never see zero. D must
    // split evenly because attention treats a row as heads laid end to end: D = 32 with 4 heads
    // gives 8 values per head.
    if (c.num_attention_heads < 1 || D % c.num_attention_heads != 0 || D / c.num_attention_heads > 640)
      fail("nerrin: metal: siglip: the GPU tower takes heads of up to 640 values");
    // layer_rows and attend_all dispatch one workgroup per patch along a single axis, and 65535 is
    // the count per axis that Vulkan guarantees.
    if (N > 65535) fail("nerrin: metal: siglip: more than 65535 patches");
    patch_ = matrices_.upload(vision::dense_linear("patch_embedding", D, P * P * 3, w.patch_weight.data()));
    // Stored D x E; the product wants E rows of D.
    const std::vector<float> stored =
        vision::read_floats(*w.checkpoint, "multi_modal_projector.mm_input_projection_weight", D * E);
    // Kept: uploaded matrices are known by the address of their data.
    projection_rows_.resize(stored.size());
    // Transposes the projection. With D = 2 and E = 3, the value for i = 0, t = 2 moves from index
    // 2 to index 2 * 2 + 0 = 4.
    for (std::int64_t i = 0; i < D; ++i)
      for (std::int64_t t = 0; t < E; ++t)
        projection_rows_[static_cast<std::size_t>(t * D + i)] = stored[static_cast<std::size_t>(i * E + t)];
    projection_ = matrices_.upload(vision::dense_linear("mm_input_projection_weight", E, D, projection_rows_.data()));
    patch_bias_ = vector_buffer(w.patch_bias);
    positions_ = vector_buffer(w.position_embedding);
    for (const SiglipWeights::Layer& src : w.layers) {
      Layer l;
      l.q = matrices_.upload(src.q);
      l.k = matrices_.upload(src.k);
      l.v = matrices_.upload(src.v);
      l.out = matrices_.upload(src.out);
      l.fc1 = matrices_.upload(src.fc1);
      l.fc2 = matrices_.upload(src.fc2);
      // Biases are kept apart from the matrices because encode_pixels adds them in a separate step
      // after each product.
      for (auto [to, from] : {std::pair{&l.norm1_weight, &src.norm1_weight}, {&l.norm1_bias, &src.norm1_bias},
                              {&l.norm2_weight, &src.norm2_weight}, {&l.norm2_bias, &src.norm2_bias},
                              {&l.q_bias, &src.q_bias}, {&l.k_bias, &src.k_bias}, {&l.v_bias, &src.v_bias},
                              {&l.out_bias, &src.out_bias}, {&l.fc1_bias, &src.fc1_bias}, {&l.fc2_bias, &src.fc2_bias}})
        *to = vector_buffer(*from);
      layers_.push_back(std::move(l));
    }
    post_weight_ = vector_buffer(w.post_norm_weight);
    post_bias_ = vector_buffer(w.post_norm_bias);
    soft_norm_ = vector_buffer(w.soft_emb_norm_weight);
    const auto rows = static_cast<std::uint64_t>(N);
    const auto k = static_cast<std::uint64_t>(c.tokens_per_side());
    // The CPU fills patch_rows_ and reads result_, so these two are shared; the buffers between
    // them are touched only by GPU steps and stay private.
    patch_rows_ = device_->shared_buffer(rows * P * P * 3 * sizeof(float));
    for (Buffer* b : {&x_, &normed_, &q_, &k_, &v_, &attended_, &branch_})
      *b = device_->private_buffer(rows * D * sizeof(float));
    mlp_ = device_->private_buffer(rows * std::max<std::int64_t>(c.intermediate_size, 1) * sizeof(float));
    // Pooling leaves k * k rows, one per token, still D wide; only the projection changes the
    // width to E.
    pooled_ = device_->private_buffer(k * k * D * sizeof(float));
    result_ = device_->shared_buffer(k * k * E * sizeof(float));
  }

  const char* backend() const override { return "metal"; }
  std::vector<float> encode_pixels(const float* planar) override;

 private:
  // Weights of one encoder layer on the GPU. The activations are not here: the layers share the
  // work buffers of SiglipGpu.
  struct Layer {
    GpuLinear q, k, v, out, fc1, fc2;
    Buffer norm1_weight, norm1_bias, norm2_weight, norm2_bias, q_bias, k_bias, v_bias, out_bias, fc1_bias, fc2_bias;
  };

  Buffer vector_buffer(const std::vector<float>& values) {
    return gpu::tower::floats(*device_, values.data(), values.size());
  }
  void add(const Buffer& a, const Buffer& b, std::uint64_t count, std::uint64_t period) {
    gpu::tower::add(*device_, a, b, count, period);
  }
  void layer_norm(const Buffer& x, const Buffer& weight, const Buffer& bias, const Buffer& y, std::int64_t rows) {
    const SiglipConfig& c = weights().config;
    gpu::tower::layer_rows(*device_, x, weight, bias, y, rows, c.hidden_size, c.layer_norm_eps);
  }

  // Declared before matrices_ and the buffers: matrices_ is constructed from *device_, and members
  // are destroyed in reverse order, so the device goes last.
  std::unique_ptr<gpu::GpuDevice> device_;
  gpu::GpuMatrices matrices_;
  std::vector<float> projection_rows_;
  GpuLinear patch_, projection_;
  Buffer patch_bias_, positions_, post_weight_, post_bias_, soft_norm_;
  std::vector<Layer> layers_;
  Buffer patch_rows_, x_, normed_, q_, k_, v_, attended_, branch_, mlp_, pooled_, result_;
};

// Turns one planar image into M rows of text_hidden_size floats, one row per pooled token. x_
// carries the running state through the layers, while the other buffers hold intermediate values
// that are overwritten in the next layer.
std::vector<float> SiglipGpu::encode_pixels(const float* planar) {
  const SiglipConfig& c = weights().config;
  const std::int64_t D = c.hidden_size;
  const std::int64_t I = c.intermediate_size;
  const std::int64_t G = c.grid_side();
  const std::int64_t N = G * G;
  const std::int32_t H = c.num_attention_heads;
  const std::int32_t d = c.hidden_size / H;
  const std::vector<float> rows = patches(planar);
  // Written before submit() so that the recorded work finds this image's patches. The buffer has
  // room for exactly N rows of P * P * 3 floats.
  std::copy(rows.begin(), rows.end(), patch_rows_.as<float>());
  const auto n = static_cast<int>(N);

  device_->begin();
  matrices_.matmul(patch_, patch_rows_, n, x_);
  // The period decides how the second buffer repeats. D applies the same bias to each patch row,
  // whereas N * D in the next step gives each patch its own position values.
  add(x_, patch_bias_, N * D, D);
  add(x_, positions_, N * D, N * D);
  for (const Layer& l : layers_) {
    // The norm writes to normed_ and leaves x_ untouched, because x_ is still needed for the
    // residual add after attention.
    layer_norm(x_, l.norm1_weight, l.norm1_bias, normed_, N);
    matrices_.matmul(l.q, normed_, n, q_);
    matrices_.matmul(l.k, normed_, n, k_);
    matrices_.matmul(l.v, normed_, n, v_);
    add(q_, l.q_bias, N * D, D);
    add(k_, l.k_bias, N * D, D);
    add(v_, l.v_bias, N * D, D);
    // Dot products of d values grow with d, so they are scaled by 1 / sqrt(d); heads of 64 values
    // give 0.125.
    gpu::tower::attend_all(*device_, q_, k_, v_, attended_, N, H, d, 1.0f / std::sqrt(static_cast<float>(d)));
    matrices_.matmul(l.out, attended_, n, branch_);
    add(branch_, l.out_bias, N * D, D);
    add(x_, branch_, N * D, N * D);
    // normed_ can be reused because q_, k_ and v_ have already been computed from it. This norm
    // must follow the residual add so that the MLP sees the attention output.
    layer_norm(x_, l.norm2_weight, l.norm2_bias, normed_, N);
    matrices_.matmul(l.fc1, normed_, n, mlp_);
    add(mlp_, l.fc1_bias, N * I, I);
    gpu::tower::gelu(*device_, mlp_, N * I);
    matrices_.matmul(l.fc2, mlp_, n, branch_);
    add(branch_, l.fc2_bias, N * D, D);
    add(x_, branch_, N * D, N * D);
  }
  // The post norm lands in normed_, which is what the pooling step reads. With no layers this
  // directly follows the position add.
  layer_norm(x_, post_weight_, post_bias_, normed_, N);

  const std::int64_t k = c.tokens_per_side();
  const std::int64_t M = k * k;
  const Buffer none;
  // G / k is the side of the window: a 10 x 10 grid pooled to 5 x 5 tokens uses windows of 2 x 2.
  // The null buffers turn standardization off, and a scale of 1 leaves the plain mean.
  gpu::tower::pool(*device_, normed_, pooled_, D, G, M, G / k, 1.0f, none, none);
  // The soft-embedding norm weighs by 1 + w.
  gpu::tower::rms_rows(*device_, pooled_, soft_norm_, pooled_, M, D, c.layer_norm_eps, 1.0f);
  matrices_.matmul(projection_, pooled_, static_cast<int>(M), result_);
  device_->submit();
  // The values are copied out because the next call overwrites result_.
  const float* out = result_.as<float>();
  return std::vector<float>(out, out + M * c.text_hidden_size);
}

}  // namespace

// A null device is rejected here because the SiglipGpu constructor dereferences the pointer at
// once.
std::unique_ptr<VisionEncoder> make_siglip_metal(std::shared_ptr<const SiglipWeights> weights) {
  auto device = gpu::GpuDevice::open(true);
  if (!device) fail("nerrin: metal: no Vulkan device on this system");
  return std::make_unique<SiglipGpu>(std::move(device), std::move(weights));
}

}  // namespace nerrin
