#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/checkpoint.h"
#include "engine/core/json.h"
#include "engine/core/linear.h"
#include "engine/vision/vision_encoder.h"

// The Gemma 3 image path: a SigLIP tower followed by the Gemma 3 projector
// (average pooling to mm_tokens_per_image, soft-embedding RMS norm, input
// projection to the text width). It takes only squares of image_size.
namespace nerrin {

struct SiglipConfig {
  std::int32_t hidden_size = 0;
  std::int32_t intermediate_size = 0;
  std::int32_t num_hidden_layers = 0;
  std::int32_t num_attention_heads = 0;
  std::int32_t image_size = 0;
  std::int32_t patch_size = 0;
  float layer_norm_eps = 1e-6f;
  std::int32_t mm_tokens_per_image = 0;
  std::int32_t image_token_id = -1;
  std::int32_t text_hidden_size = 0;
  float rescale_factor = static_cast<float>(1.0 / 255.0);
  float image_mean[3] = {0.5f, 0.5f, 0.5f};
  float image_std[3] = {0.5f, 0.5f, 0.5f};

  // `preprocessor`: the parsed preprocessor_config.json, or null.
  static SiglipConfig from_json(const Json& config, const Json* preprocessor);
  // Side of the pooled token grid: round(sqrt(mm_tokens_per_image)).
  std::int32_t tokens_per_side() const;
  std::int32_t grid_side() const { return patch_size > 0 ? image_size / patch_size : 0; }
};

struct SiglipWeights {
  struct Layer {
    std::vector<float> norm1_weight, norm1_bias, norm2_weight, norm2_bias;
    Linear q, k, v, out, fc1, fc2;
    std::vector<float> q_bias, k_bias, v_bias, out_bias, fc1_bias, fc2_bias;
  };

  SiglipConfig config;
  std::shared_ptr<Checkpoint> checkpoint;
  // hidden_size rows of P x P x 3 (patch row, patch column, channel fastest).
  std::vector<float> patch_weight;
  std::vector<float> patch_bias;
  std::vector<float> position_embedding;  // G x G rows of hidden_size
  std::vector<Layer> layers;
  std::vector<float> post_norm_weight, post_norm_bias;
  std::vector<float> soft_emb_norm_weight;
  // hidden_size x text_hidden_size as stored; read again by the towers.
  const TensorView* input_projection = nullptr;

  static std::shared_ptr<const SiglipWeights> load(const std::string& dir, const Json& config);
};

bool is_siglip(const Json& config);

// Geometry of the SigLIP family; concrete towers add encode_pixels.
class SiglipEncoder : public VisionEncoder {
 public:
  explicit SiglipEncoder(std::shared_ptr<const SiglipWeights> weights) : weights_(std::move(weights)) {}

  std::int32_t image_token_id() const override { return weights_->config.image_token_id; }
  std::int32_t text_hidden_size() const override { return weights_->config.text_hidden_size; }
  std::int32_t fixed_size() const override { return weights_->config.image_size; }
  std::pair<std::int32_t, std::int32_t> target_size(std::int32_t, std::int32_t) const override {
    return {weights_->config.image_size, weights_->config.image_size};
  }
  std::int32_t tokens_for(std::int32_t width, std::int32_t height) const override;
  // Checks the size, preprocesses, then runs encode_pixels.
  std::vector<float> encode(const Image& image) override;

  // 3 x S x S planar floats from S x S RGB8 pixels.
  std::vector<float> preprocess(const unsigned char* rgb) const;
  // G x G rows of P x P x 3 floats in the order of patch_weight.
  std::vector<float> patches(const float* planar) const;
  // The tower proper on preprocessed pixels: mm_tokens_per_image rows of text_hidden_size.
  virtual std::vector<float> encode_pixels(const float* planar) = 0;

  const SiglipWeights& weights() const { return *weights_; }

 private:
  std::shared_ptr<const SiglipWeights> weights_;
};

std::unique_ptr<VisionEncoder> make_siglip_cpu(std::shared_ptr<const SiglipWeights> weights, unsigned threads);

}  // namespace nerrin
