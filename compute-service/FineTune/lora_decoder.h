// A trainable twin of the engine's dense decoder on LibTorch: the engine
// binds the model directory (configuration, safetensors, quantized codes)
// and every matrix is dequantized once into a frozen float32 tensor, so the
// forward pass is the engine's own arithmetic in autograd form. Low-rank
// adapters on chosen projections are the only trainable tensors.
//
// Includes ATen: only the fine-tuning units that compute with tensors use it.
#pragma once

#include <ATen/core/Tensor.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compute-service/FineTune/lora_training.h"

namespace nerrin {
struct DecoderConfig;
}

namespace tolvane::finetune {

// y = x·Wᵀ + scale·(x·A)·B, with A [in, rank] and B [rank, out]; B starts at
// zero so a fresh adapter leaves the model as it was.
struct LoRAProjection {
  std::string name;  // the matrix's checkpoint path, e.g. "model.layers.3.self_attn.q_proj"
  at::Tensor a;      // "<name>.lora_a"
  at::Tensor b;      // "<name>.lora_b"
  double scale = 0;
};

class LoRADecoder {
 public:
  // Reads the model directory as the engine does; throws the engine's
  // loading error. A model the decoder cannot train loads too:
  // unsupportedReason() says why it takes no adapters.
  static std::unique_ptr<LoRADecoder> load(const std::filesystem::path& directory);
  ~LoRADecoder();

  // Empty when adapters can be trained on this architecture; else the reason.
  const std::string& unsupportedReason() const;
  const nerrin::DecoderConfig& config() const;
  int layerCount() const;

  // Replaces the named projections ("self_attn.q_proj", ...) of the last
  // `layers` transformer layers by adapted ones. A drawn from `seed`.
  void applyLoRA(int layers, int rank, double scale, const std::vector<std::string>& projections,
                 std::uint64_t seed);
  std::vector<LoRAProjection>& adapters();
  // Every trainable tensor, in a fixed order (A then B of each projection).
  std::vector<at::Tensor> trainableParameters();

  // Logits [batch, length, vocab] (float32) of token ids [batch, length].
  at::Tensor forward(const at::Tensor& tokens) const;

  // The adapter's tensors under "<name>.lora_a" / "<name>.lora_b", written
  // atomically as one safetensors file.
  void saveAdapter(const std::filesystem::path& file) const;

 private:
  struct Impl;
  explicit LoRADecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Token sequences padded to the longest: tokens [batch, longest] (int64) and
// each sequence's own length [batch].
struct TokenBatch {
  at::Tensor tokens;
  at::Tensor lengths;
};
TokenBatch padBatch(const std::vector<std::vector<int>>& sequences, int padToken);

// Next-token cross-entropy of the logits against each sequence's following
// token, counted only within the sequence's length and averaged over the
// counted tokens; `counted` receives their number.
at::Tensor nextTokenLoss(const LoRADecoder& model, const TokenBatch& batch, std::int64_t* counted = nullptr);

// The optimiser of AdamSettings over the given tensors, one state per tensor.
class AdamWithoutBiasCorrection {
 public:
  AdamWithoutBiasCorrection(std::vector<at::Tensor> parameters, AdamSettings settings);
  // Applies the gradients the last backward pass left, then clears them.
  void step();

 private:
  std::vector<at::Tensor> parameters_, first_, second_;
  AdamSettings settings_;
};

}  // namespace tolvane::finetune
