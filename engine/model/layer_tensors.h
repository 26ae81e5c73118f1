#pragma once

// Name-based tensor access used while binding a decoder: every name is given
// without the weight prefix, which is put in front here.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/decoder_weights.h"

namespace nerrin {

class LayerTensors {
 public:
  explicit LayerTensors(const DecoderWeights& weights)
      : weights_(weights), root_(weights.config.weight_prefix) {}

  const DecoderWeights& weights() const { return weights_; }
  const DecoderConfig& config() const { return weights_.config; }

  // The matrix stem + ".weight" (with its scales and biases when quantized).
  Linear matrix(const std::string& stem) const;
  // One matrix per leading index of the 3-D tensor stem + suffix.
  std::vector<Linear> stacked(const std::string& stem, const std::string& suffix) const;
  // n floats from stem + ".weight", stem + ".bias" or name itself.
  std::vector<float> vec(const std::string& stem, int64_t n) const;
  std::vector<float> bias(const std::string& stem, int64_t n) const;
  std::vector<float> raw(const std::string& name, int64_t n) const;
  // The tensor view, or null when the checkpoint lacks it.
  const TensorView* find(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != nullptr; }

 private:
  const DecoderWeights& weights_;
  std::string root_;
};

// rows x cols check.
bool has_shape(const Linear& m, int64_t rows, int64_t cols);

DecoderLayer bind_layer(const DecoderWeights& weights, const std::string& prefix, int32_t index,
                        bool conv_kernel_middle);
void bind_linear_attention(const DecoderWeights& weights, DecoderLayer& layer,
                           const std::string& prefix, bool conv_kernel_middle);
void bind_latent_attention(const DecoderWeights& weights, DecoderLayer& layer,
                           const std::string& prefix);
void bind_experts(const DecoderWeights& weights, DecoderLayer& layer, const std::string& prefix);
void bind_mtp(DecoderWeights& weights, const std::string& drafter_dir, bool conv_kernel_middle);

}  // namespace nerrin
