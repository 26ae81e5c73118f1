// The networks of the diffusion pipeline on LibTorch: the CLIP text encoder,
// the UNet and the autoencoder, built from their configuration records with
// every parameter registered under its checkpoint path. Internal to the
// package: only its few LibTorch units include this header.
//
// Image-like tensors are channels-last [B, H, W, C] and convolution kernels
// are held as [out, k, k, in]; a convolution hands both to LibTorch as
// channels-last views (a permutation, no copy).
#pragma once

#include <ATen/core/Tensor.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/sabledraw/configuration.h"
#include "platform/array/array_module.h"

namespace tolvane::sabledraw::nets {

using array::Module;

// Placeholder of a parameter slot: shape and floating type only, no storage.
// Loading replaces every slot (strictly), so a placeholder is never read.
at::Tensor placeholder(at::IntArrayRef shape);

struct Linear {
  at::Tensor weight, bias;
  bool hasBias = true;
  void init(Module& module, const std::string& path, std::int64_t in, std::int64_t out, bool withBias = true);
  at::Tensor operator()(const at::Tensor& x) const;
};

struct LayerNorm {
  at::Tensor weight, bias;
  void init(Module& module, const std::string& path, std::int64_t width);
  at::Tensor operator()(const at::Tensor& x) const;
};

struct GroupNorm {
  at::Tensor weight, bias;
  std::int64_t groups = 32;
  void init(Module& module, const std::string& path, std::int64_t groups, std::int64_t channels);
  at::Tensor operator()(const at::Tensor& x) const;
  // With `silu`, SiLU of the normalised values in the same pass.
  at::Tensor apply(const at::Tensor& x, bool silu) const;
};

struct Conv2d {
  at::Tensor weight, bias;  // weight [out, k, k, in]
  std::int64_t stride = 1, padding = 0;
  void init(Module& module, const std::string& path, std::int64_t in, std::int64_t out, std::int64_t kernel,
            std::int64_t stride, std::int64_t padding);
  at::Tensor operator()(const at::Tensor& x) const;

  // The kernel in oneDNN's blocked layout, made at the first small bfloat16
  // call and kept while `weight` is the same tensor (held here, so its
  // identity cannot pass to another): on a few hundred output pixels
  // LibTorch's reordering of a large kernel on every call costs more than
  // the convolution.
  struct Packed {
    std::mutex mutex;
    at::Tensor source, kernel;
  };
  std::shared_ptr<Packed> packed = std::make_shared<Packed>();
};

struct Embedding {
  at::Tensor weight;
  void init(Module& module, const std::string& path, std::int64_t count, std::int64_t width);
};

struct MultiHeadAttention {
  Linear query, key, value, out;
  std::int64_t heads = 1;
  void init(Module& module, const std::string& path, std::int64_t width, std::int64_t heads, std::int64_t memoryWidth,
            bool projectionBias);
  // queries [B, L, D], keys and values [B, S, M]; mask broadcast to [L, S].
  at::Tensor operator()(const at::Tensor& queries, const at::Tensor& keys, const at::Tensor& values,
                        const std::optional<at::Tensor>& mask) const;
};

at::Tensor geluErf(const at::Tensor& x);
at::Tensor quickGelu(const at::Tensor& x);

// Scaled dot-product attention over [B, H, L, d] x [B, H, S, d], in row
// chunks so the score matrices of one call stay within a fixed budget.
// Softmax runs in 32-bit float whatever the element type. Unmasked
// bfloat16 heads on a processor with AVX512-BF16 take fused loops that
// never store the scores (attention_kernels.h).
at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const std::optional<at::Tensor>& mask);

// [B, H, W, C] -> [B, H*scale, W*scale, C], each pixel repeated.
at::Tensor upsampleNearest(const at::Tensor& x, std::int64_t scale);

struct ResnetBlock2D {
  GroupNorm norm1, norm2;
  Conv2d conv1, conv2;
  std::optional<Linear> timeEmbedding;
  std::optional<Linear> shortcut;
  void init(Module& module, const std::string& path, std::int64_t in, std::int64_t out, std::int64_t groups,
            std::optional<std::int64_t> timeWidth);
  at::Tensor operator()(const at::Tensor& x, const std::optional<at::Tensor>& temb) const;
};

// ---- CLIP text encoder

// [N, N], 0 on and below the diagonal and a large negative number above it
// (-60000 for 16-bit float, -1e9 otherwise).
at::Tensor causalMask(std::int64_t length, at::ScalarType type);

struct CLIPOutput {
  at::Tensor pooled;                    // [B, D] or [B, P]
  at::Tensor lastHiddenState;           // [B, N, D]
  std::vector<at::Tensor> hiddenStates;  // one [B, N, D] per layer
};

struct CLIPTextModel {
  struct Layer {
    LayerNorm norm1, norm2;
    MultiHeadAttention attention;
    Linear linear1, linear2;
  };
  CLIPTextModelConfiguration config;
  Embedding tokenEmbedding, positionEmbedding;
  std::vector<Layer> layers;
  LayerNorm finalNorm;
  std::optional<Linear> projection;
  Module module;

  explicit CLIPTextModel(const CLIPTextModelConfiguration& configuration);
  CLIPTextModel(const CLIPTextModel&) = delete;
  // tokens: integer ids [B, N].
  CLIPOutput operator()(const at::Tensor& tokens) const;
};

// ---- UNet

// cos(t x f) followed by sin(t x f), f_q = 10000^(-q / half), on a new last axis.
at::Tensor sinusoidalEncoding(const at::Tensor& t, std::int64_t width);

struct Transformer2D {
  struct Block {
    LayerNorm norm1, norm2, norm3;
    MultiHeadAttention attn1, attn2;
    Linear linear1, linear2, linear3;
  };
  GroupNorm norm;
  Linear projIn, projOut;
  std::vector<Block> blocks;
  void init(Module& module, const std::string& path, std::int64_t channels, std::int64_t heads,
            std::int64_t memoryWidth, std::int64_t depth);
  at::Tensor operator()(const at::Tensor& x, const at::Tensor& memory) const;
};

struct UNetModel {
  struct TimestepEmbedding {
    Linear linear1, linear2;
    void init(Module& module, const std::string& path, std::int64_t in, std::int64_t width);
    at::Tensor operator()(const at::Tensor& x) const;
  };
  struct Block {
    std::vector<ResnetBlock2D> resnets;
    std::vector<Transformer2D> attentions;  // empty, or one per resnet
    std::optional<Conv2d> downsample, upsample;
  };
  UNetConfiguration config;
  Conv2d convIn, convOut;
  TimestepEmbedding timeEmbedding;
  std::optional<TimestepEmbedding> addEmbedding;
  std::vector<Block> downBlocks, upBlocks;
  ResnetBlock2D mid0, mid2;
  Transformer2D mid1;
  GroupNorm normOut;
  Module module;

  // Throws std::invalid_argument for a configuration it cannot be built from
  // (no blocks, lists shorter than the blocks, even or non-positive kernels,
  // widths not divisible by their group or head counts).
  explicit UNetModel(const UNetConfiguration& configuration);
  UNetModel(const UNetModel&) = delete;
  std::int64_t downscale() const { return std::int64_t{1} << (config.blockOutChannels.size() - 1); }
  // x [B, H, W, C], timestep [B], encoderX [B, L, M]; textTime = (pooled
  // [B, P], time ids [B, k]) is used when the network has the addition.
  at::Tensor operator()(const at::Tensor& x, const at::Tensor& timestep, const at::Tensor& encoderX,
                        const std::optional<std::pair<at::Tensor, at::Tensor>>& textTime) const;
};

// ---- Autoencoder

struct Autoencoder {
  struct Attention {
    GroupNorm norm;
    Linear query, key, value, out;
    void init(Module& module, const std::string& path, std::int64_t channels, std::int64_t groups);
    at::Tensor operator()(const at::Tensor& x) const;
  };
  struct Block {
    std::vector<ResnetBlock2D> resnets;
    std::optional<Conv2d> downsample, upsample;
  };
  struct Coder {
    Conv2d convIn, convOut;
    std::vector<Block> blocks;
    ResnetBlock2D mid0, mid2;
    Attention mid1;
    GroupNorm normOut;
  };
  AutoencoderConfiguration config;
  Coder encoder, decoder;
  Linear quantProj, postQuantProj;
  Module module;

  explicit Autoencoder(const AutoencoderConfiguration& configuration);
  Autoencoder(const Autoencoder&) = delete;
  std::int64_t latentChannels() const { return config.latentChannelsIn; }
  std::int64_t downscale() const { return std::int64_t{1} << (config.blockOutChannels.size() - 1); }
  // image [B, H, W, C] -> (mean, logvar) scaled into the latent space.
  std::pair<at::Tensor, at::Tensor> encode(const at::Tensor& image) const;
  // latent [B, h, w, L] -> image [B, H, W, O] in the decoder's range (about [-1, 1]).
  at::Tensor decode(const at::Tensor& latent) const;
};

}  // namespace tolvane::sabledraw::nets
