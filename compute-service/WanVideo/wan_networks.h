// The Wan 2.2 TI2V networks on LibTorch: the UniPC sampler, the checkpoint
// key remaps, the T5 text encoder, the diffusion transformer and the causal
// video VAE. Every parameter is registered under its module key and filled
// strictly (platform/array). Include only in the few units that compute.
//
// Element types: the text encoder and the transformer compute in the type of
// their loaded weights (bfloat16 in production, float32 in the reference
// tests); norms, softmax, rotary tables, the timestep path and the residual
// stream are float32. The VAE always runs in float32. Its activations are
// held channels-first ([B, C, T, H, W], LibTorch's native convolution
// layout); the arithmetic is that of the channels-last description, and the
// encode and decode entry points take and give channels-last arrays.
#pragma once

#include <ATen/core/Tensor.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute-service/Flux2Image/flux2_networks.h"
#include "compute-service/WanVideo/wan_video.h"
#include "platform/array/array_module.h"

namespace tolvane::wan {

using array::Module;
using flux2::Linear;
using flux2::RMSNorm;

// ---- Sampler

// Second-order multistep UniPC (predictor and corrector, B(h) = expm1(h))
// over flow-matching velocities. Coefficients are double precision; they
// multiply the arrays in the arrays' own type.
class UniPCScheduler {
 public:
  void setTimesteps(std::int64_t steps, double shift);
  const std::vector<float>& timesteps() const { return timesteps_; }
  const std::vector<float>& sigmas() const { return sigmas_; }
  // One step from the model's velocity at timesteps()[stepIndex].
  at::Tensor step(const at::Tensor& modelOutput, const at::Tensor& sample);

  // Gaussian elimination with partial pivoting (ties keep the earlier row).
  static std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b);

 private:
  at::Tensor predict(const at::Tensor& x0, const at::Tensor& sample, int order) const;
  at::Tensor correct(const at::Tensor& modelT, const at::Tensor& lastSample, const at::Tensor& thisSample,
                     int order) const;

  std::vector<float> sigmas_, timesteps_;
  std::vector<double> s_;
  std::int64_t numSteps_ = 0;
  std::int64_t stepIndex_ = 0;
  int lowerOrderNums_ = 0;
  at::Tensor modelOutputs_[2];
  at::Tensor lastSample_;
  int thisOrder_ = 1;
};

// λ(σ) = ln((1 − σ) / σ), −∞ for σ ≥ 1 and +∞ for σ ≤ 0.
double logSNR(double sigma);

// ---- Checkpoint key remaps (published layout → module keys)

array::Weights sanitizeT5(array::Weights checkpoint);
array::Weights sanitizeVAE(array::Weights checkpoint, bool includeEncoder);
array::Weights sanitizeTransformer(array::Weights checkpoint);

// ---- Text encoder

class T5Encoder {
 public:
  explicit T5Encoder(T5Config config);
  Module module;
  // ids [B, L] integers, mask [B, L] (0 at padding) or undefined → [B, L, dim].
  at::Tensor operator()(const at::Tensor& ids, const at::Tensor& mask) const;
  // Bucket indices of relative positions (key − query), bidirectional.
  static at::Tensor bucket(const at::Tensor& relative, std::int64_t numBuckets, std::int64_t maxDistance);
  // Block `block`'s bias [1, heads, lq, lk].
  at::Tensor positionBias(std::size_t block, std::int64_t lq, std::int64_t lk) const;

 private:
  struct Block {
    RMSNorm norm1, norm2;
    Linear q, k, v, o, gate, fc1, fc2;
    at::Tensor relative;  // [numBuckets, numHeads]
  };
  T5Config config_;
  at::Tensor embedding_;
  std::vector<Block> blocks_;
  RMSNorm norm_;
};

// ---- Diffusion transformer

struct CrossKV {
  at::Tensor k, v;  // [B, heads, textLen, headDim]
};
struct RopeTables {
  at::Tensor cos, sin;  // [f·h·w, 1, headDim / 2]
};

// Rotation of adjacent pairs of x [B, L, n, D] by tables of Lr ≤ L positions;
// positions past Lr pass unrotated.
at::Tensor applyRope(const at::Tensor& x, const RopeTables& rope);

class WanModel {
 public:
  explicit WanModel(ModelConfig config);
  Module module;
  const ModelConfig& config() const { return config_; }

  // Contexts [Li, textDim] zero-padded to textLen and stacked → [B, textLen, dim].
  at::Tensor embedText(const std::vector<at::Tensor>& contexts) const;
  // Every block's cross-attention keys and values of the embedded text.
  std::vector<CrossKV> prepareKV(const at::Tensor& embeddedText) const;
  RopeTables prepareRoPE(std::int64_t f, std::int64_t h, std::int64_t w) const;
  // Latents [inDim, T, H, W] (one shape), t [B] or [B, L] → velocities
  // [outDim, T, H, W] float32, in input order.
  std::vector<at::Tensor> operator()(const std::vector<at::Tensor>& latents, const at::Tensor& t,
                                     const std::vector<CrossKV>& crossKV, const RopeTables& rope) const;
  // The sinusoid of t: cosines then sines, [..., freqDim] float32.
  at::Tensor sinusoid(const at::Tensor& t) const;

 private:
  struct Attention {
    Linear q, k, v, o;
    RMSNorm normQ, normK;
  };
  struct Block {
    Attention self, cross;
    at::Tensor norm3Weight, norm3Bias;
    Linear fc1, fc2;
    at::Tensor modulation;  // [1, 6, dim]
  };
  at::Tensor block(const Block& b, at::Tensor x, const at::Tensor& e0, const RopeTables& rope,
                   const CrossKV& kv) const;
  at::Tensor heads(const at::Tensor& x) const;  // [B, L, dim] → [B, n, L, hd]

  ModelConfig config_;
  Linear patchEmbedding_, text0_, text1_, time0_, time1_, timeProjection_, head_;
  at::Tensor headModulation_;  // [1, 2, dim]
  std::vector<Block> blocks_;
  at::Tensor freqs_;    // [1024, headDim / 2, 2]
  at::Tensor invFreq_;  // [freqDim / 2]
};

// ---- Causal video VAE

// The frames every cached temporal layer carries over to the next chunk.
class VAECache {
 public:
  struct Slot {
    enum class State { empty, rep, frames } state = State::empty;
    at::Tensor frames;
  };
  std::size_t nextSlot();
  Slot& slot(std::size_t index) { return slots_[index]; }
  std::size_t index = 0;
  std::size_t size() const { return slots_.size(); }
  // Frames held by every slot (for tests): -1 for empty, 0 for rep.
  std::vector<std::int64_t> heldFrames() const;

 private:
  std::vector<Slot> slots_;
};

class WanVAE {
 public:
  WanVAE(VAEConfig config, bool withEncoder);
  ~WanVAE();
  Module module;
  // After loading: kernels laid out for LibTorch's convolutions.
  void finishLoading();
  // Pixels [B, T, H, W, 3] in [−1, 1] → normalised latents [B, 1 + (T−1)/4, H/16, W/16, zDim].
  at::Tensor encode(const at::Tensor& pixels) const;
  // Normalised latents [B, Tl, h, w, zDim]; `onFrames` receives [B, n, 16h, 16w, 3]
  // clipped to [−1, 1], n = 1 then 4, as each latent frame is decoded.
  void decode(const at::Tensor& latents, const std::function<void(const at::Tensor&)>& onFrames) const;
  // The decoder over all latent frames in one pass, without the cache: the
  // same frames as decode(), all at once (a reference for the cache).
  at::Tensor decodeWhole(const at::Tensor& latents) const;

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

// Channels-last 2 × 2 pixel patching and its inverse.
at::Tensor wanPatchify(const at::Tensor& x);
at::Tensor wanUnpatchify(const at::Tensor& x);
// The 48 latent channels' statistics.
at::Tensor normalizeLatents(const at::Tensor& z);
at::Tensor denormalizeLatents(const at::Tensor& z);

// ---- Loading

std::unique_ptr<T5Encoder> loadTextEncoder(const VideoComponents& components);
std::unique_ptr<WanModel> loadTransformer(const VideoComponents& components);
std::unique_ptr<WanVAE> loadVAE(const VideoComponents& components, bool withEncoder);

// Decoded frames [1, n, H, W, 3] in [−1, 1] → 8-bit RGB.
FrameChunk toFrameChunk(const at::Tensor& frames);

}  // namespace tolvane::wan
