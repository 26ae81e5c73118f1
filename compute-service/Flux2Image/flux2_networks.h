// The three FLUX.2 networks on LibTorch, each built from its configuration
// with every parameter registered under its checkpoint name and then filled
// strictly (platform/array). Include only in the few units that compute.
//
// Element types: the text encoder and the transformer compute in the element
// type of their loaded weights. On this project's CPUs bfloat16 is the
// faster one for the large products (oneDNN's AVX-512 BF16 kernels run the
// 3072-wide projections about six times faster than float32 OpenBLAS, see
// the transformer benchmark), so production loads them as bfloat16; the
// reference tests load float32. Norms, softmax, rotary embeddings and the
// timestep features run in float32 whatever the weights are. The VAE decoder
// always runs in float32.
#pragma once

#include <ATen/core/Tensor.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute-service/Flux2Image/flux2_image.h"
#include "platform/array/array_module.h"

namespace tolvane::flux2 {

using array::Module;

// A parameter slot: shape and floating type, no storage (loading replaces it).
at::Tensor placeholder(at::IntArrayRef shape);

struct Linear {
  at::Tensor weight, bias;  // weight [out, in]; bias absent unless withBias
  void init(Module& module, const std::string& path, std::int64_t in, std::int64_t out, bool withBias = false);
  at::Tensor operator()(const at::Tensor& x) const;
};

// RMS normalisation over the last axis with a learned scale, in float32.
struct RMSNorm {
  at::Tensor weight;
  double eps = 1e-6;
  void init(Module& module, const std::string& path, std::int64_t width, double epsilon);
  at::Tensor operator()(const at::Tensor& x) const;
};

// Scaled dot-product attention of q [B, H, L, D] over k, v [B, Hk, S, D]
// (query head h reads key/value head h / (H / Hk)), scale 1/√D, an optional
// additive mask [L, S]. Query rows go in chunks so the scores held at once
// stay within a fixed budget whatever the sequence length; softmax runs in
// float32. Returns [B, H, L, D] in q's element type.
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                     const std::optional<at::Tensor>& mask = std::nullopt);

// ---- Text encoder (a Qwen-style decoder read as an encoder)

// [T, T] float32: 0 where key j ≤ query i and j < realTokens, else -1e30.
at::Tensor textAttentionMask(std::int64_t length, std::int64_t realTokens);

class TextEncoder {
 public:
  explicit TextEncoder(TextEncoderConfig config);
  Module module;
  // The checkpoint's tensors the encoder needs, renamed: "model." dropped,
  // layers below the deepest output layer and the token embedding kept.
  static array::Weights sanitize(array::Weights checkpoint, const TextEncoderConfig& config);
  // ids [B, T] int32 → [B, T, hidden · outputLayers] in the weights' type.
  at::Tensor operator()(const at::Tensor& ids, std::int64_t realTokens) const;
  const TextEncoderConfig& config() const { return config_; }

 private:
  struct Layer {
    RMSNorm inputNorm, postNorm, qNorm, kNorm;
    Linear q, k, v, o, gate, up, down;
  };
  at::Tensor layer(const Layer& l, const at::Tensor& h, const at::Tensor& mask, const at::Tensor& cos,
                   const at::Tensor& sin) const;
  TextEncoderConfig config_;
  at::Tensor embedding_;
  std::vector<Layer> layers_;
};

// ---- Transformer

// Timestep features [B, channels] float32: cosines then sines.
at::Tensor timestepProjection(const at::Tensor& t, std::int64_t channels);

// Rotary tables (cos, sin) [n, Σ axesDims] float32 for position ids [n, axes].
std::pair<at::Tensor, at::Tensor> ropeFrequencies(const at::Tensor& ids, const std::vector<std::int64_t>& axesDims,
                                                  float theta);
// The interleaved-pair rotation of x [B, n, H, D]; same shape and type.
at::Tensor applyRope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);

class Transformer {
 public:
  explicit Transformer(TransformerConfig config);
  Module module;
  // Tables for `textTokens` text positions followed by a row-major grid.
  std::pair<at::Tensor, at::Tensor> rope(std::int64_t textTokens, std::int64_t gridHeight,
                                         std::int64_t gridWidth) const;
  // latents [B, Li, inChannels], context [B, Lt, jointAttentionDim], sigma
  // [B] → velocity [B, Li, inChannels] in the computation element type.
  at::Tensor operator()(const at::Tensor& latents, const at::Tensor& context, const at::Tensor& sigma,
                        const std::pair<at::Tensor, at::Tensor>& rope) const;
  const TransformerConfig& config() const { return config_; }
  // After the parameters are filled: each single block's output projection
  // is split into its two column blocks, held contiguously, so the two
  // products run on LibTorch's fast kernels (a strided 16-bit view does not).
  void finishLoading();

 private:
  struct JointAttention {
    Linear toQ, toK, toV, toOut, addQ, addK, addV, toAddOut;
    RMSNorm normQ, normK, normAddedQ, normAddedK;
  };
  struct FeedForward {
    Linear in, out;
  };
  struct DoubleBlock {
    JointAttention attn;
    FeedForward ff, ffContext;
  };
  struct SingleBlock {
    Linear qkvMlp, out;
    RMSNorm normQ, normK;
    at::Tensor outAttention, outMlp;  // out.weight's columns [0, C) and [C, C + M)
  };
  using Set = std::vector<at::Tensor>;  // shift, scale, gate

  std::vector<Set> modulation(const Linear& linear, const at::Tensor& temb, std::int64_t sets) const;
  at::Tensor feedForward(const FeedForward& ff, const at::Tensor& x) const;
  std::pair<at::Tensor, at::Tensor> doubleBlock(const DoubleBlock& b, const at::Tensor& img, const at::Tensor& txt,
                                                const std::vector<Set>& modImg, const std::vector<Set>& modTxt,
                                                const std::pair<at::Tensor, at::Tensor>& rope) const;
  at::Tensor singleBlock(const SingleBlock& b, const at::Tensor& h, const Set& mod,
                         const std::pair<at::Tensor, at::Tensor>& rope) const;
  at::Tensor layerNorm(const at::Tensor& x) const;

  TransformerConfig config_;
  Linear timeLinear1_, timeLinear2_, modImg_, modTxt_, modSingle_, xEmbedder_, contextEmbedder_, normOut_, projOut_;
  std::vector<DoubleBlock> doubleBlocks_;
  std::vector<SingleBlock> singleBlocks_;
};

// ---- VAE decoder (channels-last, float32)

struct VAEWeights {
  array::Weights decoder;            // "decoder.*" and "post_quant_conv.*", kernels [out, kh, kw, in]
  std::optional<at::Tensor> mean;    // "bn.running_mean"
  std::optional<at::Tensor> variance;  // "bn.running_var"
};

class VAEDecoder {
 public:
  explicit VAEDecoder(VAEConfig config);
  Module module;
  static VAEWeights sanitize(array::Weights checkpoint);
  // latent [B, h, w, latentChannels] → [B, 8h, 8w, 3] (post_quant_conv, then
  // the decoder).
  at::Tensor operator()(const at::Tensor& latent) const;

 private:
  struct Conv {
    at::Tensor weight, bias;  // [out, k, k, in]
    void init(Module& module, const std::string& path, std::int64_t in, std::int64_t out, std::int64_t kernel);
    at::Tensor operator()(const at::Tensor& x) const;
  };
  struct GroupNorm {
    at::Tensor weight, bias;
    std::int64_t groups = 32;
    double eps = 1e-6;
    void init(Module& module, const std::string& path, std::int64_t channels, std::int64_t groups, double eps);
    at::Tensor operator()(const at::Tensor& x) const;
  };
  struct Resnet {
    GroupNorm norm1, norm2;
    Conv conv1, conv2;
    std::optional<Conv> shortcut;
  };
  struct Attention {
    GroupNorm norm;
    Linear q, k, v, out;
  };
  struct UpBlock {
    std::vector<Resnet> resnets;
    std::optional<Conv> upsampler;
  };
  void initResnet(Resnet& r, const std::string& path, std::int64_t in, std::int64_t out);
  at::Tensor resnet(const Resnet& r, const at::Tensor& x) const;
  at::Tensor spatialAttention(const Attention& a, const at::Tensor& x) const;

  VAEConfig config_;
  Conv postQuant_, convIn_, convOut_;
  Resnet mid0_, mid1_;
  Attention midAttention_;
  std::vector<UpBlock> up_;
  GroupNorm normOut_;
};

// ---- Loading and the steps of a generation

// Each checks its config.json against the components' shapes, reads the
// component's weights and fills the network strictly.
std::unique_ptr<TextEncoder> loadTextEncoder(const ImageComponents& components);
std::unique_ptr<Transformer> loadTransformer(const ImageComponents& components);
struct LoadedVAE {
  std::unique_ptr<VAEDecoder> decoder;
  at::Tensor mean, std;  // [4 · latentChannels] float32, the packed latents' statistics
};
// missingComponent("vae/bn") when either batch-norm statistic is absent.
LoadedVAE loadVAE(const ImageComponents& components);

// The template's token ids padded to the encoder's length → context
// [1, maxTokens, jointAttentionDim].
at::Tensor encodeTokens(const std::vector<int>& templateIds, std::int32_t padID, const TextEncoder& encoder);

// Packed latents [1, h·w, 4·c] denormalised and unpacked to [1, 2h, 2w, c].
at::Tensor unpackLatents(const at::Tensor& latents, std::int64_t h, std::int64_t w, const at::Tensor& mean,
                         const at::Tensor& std);

// Decoded RGB [1, H, W, 3] in [−1, 1] → 8-bit values, row-major [H, W, 3].
std::vector<std::uint8_t> toPixels(const at::Tensor& rgb);

}  // namespace tolvane::flux2
