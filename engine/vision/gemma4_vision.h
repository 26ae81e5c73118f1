#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/checkpoint.h"
#include "engine/core/json.h"
#include "engine/core/linear.h"
#include "engine/vision/vision_encoder.h"

// The Gemma 4 image tower: images of varying size, resized by the caller to
// multiples of patch * pooling and at most max_soft_tokens tokens; a learned
// 2-D position table, axial rotary attention, k x k pooling, projection.
namespace nerrin {

struct Gemma4VisionConfig {
  std::int32_t hidden_size = 0;
  std::int32_t intermediate_size = 0;
  std::int32_t num_hidden_layers = 0;
  std::int32_t num_attention_heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t patch_size = 0;
  std::int32_t pooling_kernel_size = 0;
  std::int32_t max_soft_tokens = 0;
  std::int32_t position_embedding_size = 0;
  double rope_theta = 100;
  float rms_norm_eps = 1e-6f;
  bool standardize = false;
  std::int32_t image_token_id = 0;
  std::int32_t text_hidden_size = 0;

  // `processor`: the parsed processor_config.json, or null.
  static Gemma4VisionConfig from_json(const Json& config, const Json* processor);
};

struct Gemma4VisionWeights {
  struct Layer {
    std::vector<float> input_layernorm, post_attention_layernorm, pre_feedforward_layernorm,
        post_feedforward_layernorm;
    std::vector<float> q_norm, k_norm;
    Linear q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj;
  };

  Gemma4VisionConfig config;
  std::shared_ptr<const Checkpoint> checkpoint;
  Linear input_proj;
  const TensorView* position_table = nullptr;  // [2, position_embedding_size, hidden_size]
  std::vector<Layer> layers;
  std::vector<float> std_bias, std_scale;
  Linear embedding_projection;

  static std::shared_ptr<const Gemma4VisionWeights> load(const std::string& dir, const Json& config);
  // Entry [axis][index] of the position table as floats (hidden_size of them).
  void position_row(std::int32_t axis, std::int32_t index, float* out) const;
};

class Gemma4VisionEncoder : public VisionEncoder {
 public:
  explicit Gemma4VisionEncoder(std::shared_ptr<const Gemma4VisionWeights> weights) : weights_(std::move(weights)) {}

  std::int32_t image_token_id() const override { return weights_->config.image_token_id; }
  std::int32_t text_hidden_size() const override { return weights_->config.text_hidden_size; }
  std::pair<std::int32_t, std::int32_t> target_size(std::int32_t width, std::int32_t height) const override;
  std::int32_t tokens_for(std::int32_t width, std::int32_t height) const override;
  // Patch rows (row-major patches, pixels row by row, R G B), scaled to [-1, 1].
  std::vector<float> patches(const Image& image) const;

  const Gemma4VisionWeights& weights() const { return *weights_; }

 private:
  std::shared_ptr<const Gemma4VisionWeights> weights_;
};

std::unique_ptr<VisionEncoder> make_gemma4_vision_cpu(std::shared_ptr<const Gemma4VisionWeights> weights,
                                                      unsigned threads);

}  // namespace nerrin
