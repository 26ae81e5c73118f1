/*
 * Copies an image encoder's weights to the device once, then turns each image into rows of
 * text-width features. encode sizes the working buffers through reserve, writes its inputs
 * straight into mapped memory, records the whole pass between begin and submit, and reads the
 * mapped result once submit has returned. The working buffers are members that successive calls
 * overwrite, so two encode calls on one object must not overlap.
 */
#include "engine/gpu/gemma4_vision_gpu.h"

#include <cmath>
#include <vector>

#include "engine/core/error.h"
#include "engine/gpu/gpu_matrix.h"
#include "engine/gpu/kernel_library.h"
#include "engine/gpu/tower_kernels.h"

namespace nerrin {
namespace {

using gpu::Buffer;
using gpu::GpuLinear;
namespace tower = gpu::tower;

// The Gemma 4 tower in one command buffer per image: patch projection plus
// the 2-D position rows, the encoder layers (sandwich RMS norms, query/key
// and plain value norms, axial rotary attention over every patch, gated
// GELU MLP), k x k pooling scaled by sqrt(hidden), optional
// standardization, a plain RMS norm and the projection to the text width.
class Gemma4VisionGpu final : public Gemma4VisionEncoder {
 public:
  Gemma4VisionGpu(std::unique_ptr<gpu::GpuDevice> device, std::shared_ptr<const Gemma4VisionWeights> weights)
      : Gemma4VisionEncoder(std::move(weights)), device_(std::move(device)), matrices_(*device_) {
    const Gemma4VisionWeights& w = this->weights();
    const Gemma4VisionConfig& c = w.config;
    // The rotary code splits a head into four quarters, so the size must divide by 4: 64 gives
    // quarters of 16, while 66 is refused.
    if (c.head_dim > 640 || c.head_dim % 4 != 0)
      fail("nerrin: metal: gemma4 vision: the GPU tower takes heads of up to 640 values");
    input_ = matrices_.upload(w.input_proj);
    projection_ = matrices_.upload(w.embedding_projection);
    for (const Gemma4VisionWeights::Layer& src : w.layers) {
      Layer l;
      l.q = matrices_.upload(src.q_proj);
      l.k = matrices_.upload(src.k_proj);
      l.v = matrices_.upload(src.v_proj);
      l.o = matrices_.upload(src.o_proj);
      l.gate = matrices_.upload(src.gate_proj);
      l.up = matrices_.upload(src.up_proj);
      l.down = matrices_.upload(src.down_proj);
      // The pairs point into l, so this runs before l is moved into layers_. The value norm has no
      // weights and therefore no entry here.
      for (auto [to, from] : {std::pair{&l.input_norm, &src.input_layernorm},
                              {&l.post_attention_norm, &src.post_attention_layernorm},
                              {&l.pre_mlp_norm, &src.pre_feedforward_layernorm},
                              {&l.post_mlp_norm, &src.post_feedforward_layernorm}, {&l.q_norm, &src.q_norm},
                              {&l.k_norm, &src.k_norm}})
        *to = tower::floats(*device_, from->data(), from->size());
      layers_.push_back(std::move(l));
    }
    // Without standardization both buffers stay empty; encode hands them to tower::pool either
    // way.
    if (c.standardize) {
      std_bias_ = tower::floats(*device_, w.std_bias.data(), w.std_bias.size());
      std_scale_ = tower::floats(*device_, w.std_scale.data(), w.std_scale.size());
    }
    // The axial pairs of a head: (j, j + q) turn with the patch's column,
    // (2q + j, 3q + j) with its row.
    const int q = c.head_dim / 4;
    // With head_dim 8, q is 2 and the list is (0,2), (1,3), (4,6), (5,7). Pair m turns by the m-th
    // cosine and sine that encode writes for a patch, so both places must keep columns first, then
    // rows.
    std::vector<std::int32_t> pairs;
    for (int j = 0; j < q; ++j) pairs.insert(pairs.end(), {j, j + q});
    for (int j = 0; j < q; ++j) pairs.insert(pairs.end(), {2 * q + j, 3 * q + j});
    pairs_ = device_->shared_buffer(pairs.size() * sizeof(std::int32_t));
    std::copy(pairs.begin(), pairs.end(), pairs_.as<std::int32_t>());
  }

  const char* backend() const override { return "metal"; }
  std::vector<float> encode(const Image& image) override;

 private:
  struct Layer {
    GpuLinear q, k, v, o, gate, up, down;
    Buffer input_norm, post_attention_norm, pre_mlp_norm, post_mlp_norm, q_norm, k_norm;
  };
  // Working buffers for n patches and t tokens, grown on demand.
  void reserve(std::int64_t n, std::int64_t t);

  // Declared first so that it exists before matrices_ takes a reference to it and is destroyed
  // after the buffers below, whose release calls into the device.
  std::unique_ptr<gpu::GpuDevice> device_;
  gpu::GpuMatrices matrices_;
  GpuLinear input_, projection_;
  std::vector<Layer> layers_;
  Buffer std_bias_, std_scale_, pairs_;
  std::int64_t patches_ = 0, tokens_ = 0;
  Buffer patch_rows_, positions_, angles_, x_, h_, o_, q_, k_, v_, a_, g_, u_, pooled_, result_;
};

// The two capacities grow separately and never shrink: after an image of 16 patches, one of 12
// keeps the same buffers. Growing destroys the old buffers, so this must run before begin(), not
// while a pass that binds them is being recorded.
void Gemma4VisionGpu::reserve(std::int64_t n, std::int64_t t) {
  const Gemma4VisionConfig& c = weights().config;
  if (n > patches_) {
    const auto rows = static_cast<std::uint64_t>(n);
    const auto hidden = static_cast<std::uint64_t>(c.hidden_size);
    const auto hd = static_cast<std::uint64_t>(c.num_attention_heads) * c.head_dim;
    const auto patch = static_cast<std::uint64_t>(c.patch_size) * c.patch_size * 3;
    patch_rows_ = device_->shared_buffer(rows * patch * sizeof(float));
    positions_ = device_->shared_buffer(rows * hidden * sizeof(float));
    // Each patch has head_dim / 2 pairs with a cosine and a sine each: a head of 64 takes 32
    // pairs, 64 floats.
    angles_ = device_->shared_buffer(rows * (c.head_dim / 2) * 2 * sizeof(float));
    // Only kernels touch these, so they need no mapping, unlike the three above that the host
    // fills.
    for (Buffer* b : {&x_, &h_, &o_}) *b = device_->private_buffer(rows * hidden * sizeof(float));
    for (Buffer* b : {&q_, &k_, &v_, &a_}) *b = device_->private_buffer(rows * hd * sizeof(float));
    for (Buffer* b : {&g_, &u_}) *b = device_->private_buffer(rows * c.intermediate_size * sizeof(float));
    // Set last, so that an allocation that throws leaves the old capacity and the next call tries
    // again.
    patches_ = n;
  }
  if (t > tokens_) {
    pooled_ = device_->private_buffer(static_cast<std::uint64_t>(t) * c.hidden_size * sizeof(float));
    result_ = device_->shared_buffer(static_cast<std::uint64_t>(t) * c.text_hidden_size * sizeof(float));
    tokens_ = t;
  }
}

std::vector<float> Gemma4VisionGpu::encode(const Image& image) {
  const Gemma4VisionConfig& c = weights().config;
  const std::int32_t T = tokens_for(image.width, image.height);
  check_image_bytes(image);
  const std::int64_t P = c.patch_size, pc = image.width / P, pr = image.height / P, N = pc * pr;
  const std::int64_t hidden = c.hidden_size;
  const std::int32_t H = c.num_attention_heads, D = c.head_dim;
  const std::int64_t I = c.intermediate_size;
  // N becomes a workgroup count in the rotary dispatch, and 65535 is the most that Vulkan
  // guarantees per dimension.
  if (N > 65535) fail("nerrin: metal: gemma4 vision: more than 65535 patches");
  const float eps = c.rms_norm_eps;
  reserve(N, T);

  // Host-side inputs: the patches, each patch's two position rows summed,
  // and each patch's rotations (column angles, then row angles).
  const std::vector<float> rows = patches(image);
  std::copy(rows.begin(), rows.end(), patch_rows_.as<float>());
  float* positions = positions_.as<float>();
  std::vector<float> position(static_cast<std::size_t>(hidden));
  // Patches run row by row: with 6 to a row, patch 8 has column 2 and row 1. The column's position
  // row goes straight into the mapped buffer, the row's through a scratch vector.
  for (std::int64_t n = 0; n < N; ++n) {
    float* row = positions + n * hidden;
    weights().position_row(0, static_cast<std::int32_t>(n % pc), row);
    weights().position_row(1, static_cast<std::int32_t>(n / pc), position.data());
    for (std::int64_t e = 0; e < hidden; ++e) row[e] += position[static_cast<std::size_t>(e)];
  }
  const std::int64_t q = D / 4;
  float* angles = angles_.as<float>();
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t j = 0; j < q; ++j) {
      // With D = 64 and j = 8 the exponent is 16 / 32, so a rope_theta of 100 gives f = 0.1. The
      // work is done in double and narrowed only when stored.
      const double f = 1.0 / std::pow(c.rope_theta, 2.0 * j / (D / 2.0));
      const double col = f * static_cast<double>(n % pc), row = f * static_cast<double>(n / pc);
      float* at = angles + n * 4 * q;
      at[2 * j] = static_cast<float>(std::cos(col));
      at[2 * j + 1] = static_cast<float>(std::sin(col));
      at[2 * (q + j)] = static_cast<float>(std::cos(row));
      at[2 * (q + j) + 1] = static_cast<float>(std::sin(row));
    }

  // Passed to rms_rows where a norm has no learned weights.
  const Buffer none;
  const int n = static_cast<int>(N);
  // From here to submit() the calls only record work. An upload to a private buffer would fail in
  // between, as it needs the same command buffer.
  device_->begin();
  matrices_.matmul(input_, patch_rows_, n, x_);
  tower::add(*device_, x_, positions_, N * hidden, N * hidden);
  const gpu::RopePush rope{static_cast<std::uint32_t>(N), static_cast<std::uint32_t>(H), static_cast<std::uint32_t>(D),
         static_cast<std::uint32_t>(2 * q), 0};
  // Rounds up so that a last, partly filled group still covers its pairs: 40 pairs on 32 threads
  // would take 2 groups.
  const auto pair_groups = static_cast<std::uint32_t>((2 * q + gpu::kKernelThreads - 1) / gpu::kKernelThreads);
  for (const Layer& l : layers_) {
    // The normed copy goes to h_, because x_ must stay intact until the residual add.
    tower::rms_rows(*device_, x_, l.input_norm, h_, N, hidden, eps, 0.0f);
    matrices_.matmul(l.q, h_, n, q_);
    matrices_.matmul(l.k, h_, n, k_);
    matrices_.matmul(l.v, h_, n, v_);
    // Each head of each patch is a row of its own here, hence N * H rows of D values. The learned
    // weights apply before the rotation mixes the two values of a pair.
    tower::rms_rows(*device_, q_, l.q_norm, q_, N * H, D, eps, 0.0f);
    tower::rms_rows(*device_, k_, l.k_norm, k_, N * H, D, eps, 0.0f);
    tower::rms_rows(*device_, v_, none, v_, N * H, D, eps, 0.0f);
    for (const Buffer* rotated : {&q_, &k_})
      device_->dispatch(device_->kernel(gpu::kRopeKernel), {{rotated}, {&pairs_}, {&angles_}}, rope, pair_groups,
                        static_cast<std::uint32_t>(H), static_cast<std::uint32_t>(N));
    tower::attend_all(*device_, q_, k_, v_, a_, N, H, D, 1.0f);
    matrices_.matmul(l.o, a_, n, o_);
    tower::rms_rows(*device_, o_, l.post_attention_norm, o_, N, hidden, eps, 0.0f);
    tower::add(*device_, x_, o_, N * hidden, N * hidden);
    tower::rms_rows(*device_, x_, l.pre_mlp_norm, h_, N, hidden, eps, 0.0f);
    matrices_.matmul(l.gate, h_, n, g_);
    matrices_.matmul(l.up, h_, n, u_);
    // The gated product has to end up in g_, which the down projection reads next.
    tower::gelu_glu(*device_, g_, u_, N * I);
    matrices_.matmul(l.down, g_, n, o_);
    tower::rms_rows(*device_, o_, l.post_mlp_norm, o_, N, hidden, eps, 0.0f);
    tower::add(*device_, x_, o_, N * hidden, N * hidden);
  }
  const std::int64_t kp = c.pooling_kernel_size;
  // T counts pooled tokens, not patches: 6 x 2 patches with a kernel of 2 give 3 x 1 tokens. A
  // hidden size of 1024 gives a factor of 32.
  tower::pool(*device_, x_, pooled_, hidden, pc, T, kp, static_cast<float>(std::sqrt(static_cast<double>(hidden))),
              std_bias_, std_scale_);
  tower::rms_rows(*device_, pooled_, none, pooled_, T, hidden, eps, 0.0f);
  matrices_.matmul(projection_, pooled_, T, result_);
  device_->submit();
  const float* out = result_.as<float>();
  // Copies T rows only, since result_ may be larger after an earlier, bigger image.
  return std::vector<float>(out, out + static_cast<std::size_t>(T) * c.text_hidden_size);
}

}  // namespace

// open(true) also accepts a software device, which metal_available() does not count.
std::unique_ptr<VisionEncoder> make_gemma4_vision_metal(std::shared_ptr<const Gemma4VisionWeights> weights) {
  auto device = gpu::GpuDevice::open(true);
  if (!device) fail("nerrin: metal: no Vulkan device on this system");
  return std::make_unique<Gemma4VisionGpu>(std::move(device), std::move(weights));
}

}  // namespace nerrin
