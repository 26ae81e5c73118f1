#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/checkpoint.h"
#include "engine/core/json.h"
#include "engine/core/linear.h"
#include "engine/vision/vision_encoder.h"

// The Qwen image towers: family 0 (Qwen3.5, Qwen3-VL: layer norm, tanh GELU,
// learned position table, deepstack mergers for Qwen3-VL), family 1
// (Qwen2.5-VL: RMS norm, gated SiLU, windowed attention) and family 2
// (Qwen2-VL: layer norm, quick GELU). Patches are numbered in merge-block
// order so every m x m block of consecutive patches is one output token.
namespace nerrin {

struct Qwen35VisionConfig {
  std::int32_t depth = 0;
  std::int32_t hidden_size = 0;
  std::int32_t intermediate_size = 0;
  std::int32_t num_heads = 0;
  std::int32_t patch_size = 0;
  std::int32_t temporal_patch_size = 0;
  std::int32_t spatial_merge_size = 0;
  std::int32_t position_side = 0;
  std::int32_t out_hidden_size = 0;
  std::int32_t image_token_id = -1;
  std::vector<std::int32_t> deepstack_indexes;
  std::int32_t family = 0;
  std::int32_t window_tokens = 0;
  std::vector<std::int32_t> full_attention_blocks;
  std::int64_t min_pixels = 65536;
  std::int64_t max_pixels = 16777216;
  float rescale_factor = static_cast<float>(1.0 / 255.0);
  float image_mean[3] = {0.5f, 0.5f, 0.5f};
  float image_std[3] = {0.5f, 0.5f, 0.5f};

  static Qwen35VisionConfig from_json(const Json& config, const Json* preprocessor);
};

struct Qwen35VisionWeights {
  struct Layer {
    std::vector<float> norm1_weight, norm1_bias, norm2_weight, norm2_bias;
    Linear qkv, proj, fc1, fc2, gate, up, down;
    std::vector<float> qkv_bias, proj_bias, fc1_bias, fc2_bias, gate_bias, up_bias, down_bias;
  };
  struct Merger {
    std::vector<float> norm_weight, norm_bias;
    Linear fc1, fc2;
    std::vector<float> fc1_bias, fc2_bias;
  };

  Qwen35VisionConfig config;
  std::shared_ptr<Checkpoint> checkpoint;
  std::vector<float> patch_weight;
  std::vector<float> patch_bias;
  std::vector<float> position_embedding;
  std::vector<Layer> layers;
  Merger merger;
  std::vector<Merger> deepstack_mergers;

  static std::shared_ptr<const Qwen35VisionWeights> load(const std::string& dir, const Json& config);
};

class Qwen35VisionEncoder : public VisionEncoder {
 public:
  explicit Qwen35VisionEncoder(std::shared_ptr<const Qwen35VisionWeights> weights) : weights_(std::move(weights)) {}

  std::int32_t image_token_id() const override { return weights_->config.image_token_id; }
  std::int32_t text_hidden_size() const override { return weights_->config.out_hidden_size; }
  std::pair<std::int32_t, std::int32_t> target_size(std::int32_t width, std::int32_t height) const override;
  std::int32_t tokens_for(std::int32_t width, std::int32_t height) const override {
    const auto [rows, cols] = token_grid(width, height);
    return rows * cols;
  }
  std::pair<std::int32_t, std::int32_t> token_grid(std::int32_t width, std::int32_t height) const override;
  // The rows of encode_features.
  std::vector<float> encode(const Image& image) override { return encode_features(image).rows; }

  // (row, column) of patch i in a patch grid c columns wide.
  std::pair<std::int32_t, std::int32_t> patch_position(std::int32_t i, std::int32_t c) const;
  std::vector<float> patches(const Image& image) const;
  // Adds the learned position of patch i, bilinearly interpolated over an r x c grid.
  void add_position(float* values, std::int32_t i, std::int32_t r, std::int32_t c) const;
  void rope_tables(std::int32_t r, std::int32_t c, float* cosine, float* sine) const;
  // Qwen2.5-VL attention windows: ascending patch lists.
  std::vector<std::vector<std::int32_t>> windows(std::int32_t r, std::int32_t c) const;
  // Processing order of the patches; `ranges` (optional) gets each position's attention range.
  std::vector<std::int32_t> run_order(std::int32_t r, std::int32_t c, std::vector<std::int32_t>* ranges) const;

  const Qwen35VisionWeights& weights() const { return *weights_; }

 private:
  std::shared_ptr<const Qwen35VisionWeights> weights_;
};

std::unique_ptr<VisionEncoder> make_qwen3_5_vision_cpu(std::shared_ptr<const Qwen35VisionWeights> weights,
                                                       unsigned threads);

}  // namespace nerrin
