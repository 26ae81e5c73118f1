#pragma once

// Tiny model directories for the binding tests: a config.json and one
// safetensors file holding every tensor the configuration asks for, in the
// real names and shapes, filled with small deterministic F32 values. Tests
// change single tensors before writing to provoke each binding message.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/dtype.h"
#include "engine/model/decoder_config.h"
#include "engine/model/decoder_weights.h"

namespace nerrin::testing {

// How routed experts are stored.
enum class ExpertLayout { stacked, fused, per_expert };

struct TinyTensor {
  DType dtype = DType::F32;
  std::vector<int64_t> shape;
  std::string bytes;
};

class TinyModel {
 public:
  // Derives every tensor from the configuration text (which must read).
  explicit TinyModel(std::string config_text, ExpertLayout layout = ExpertLayout::stacked,
                     bool fused_linear_attention = false, bool conv_kernel_middle = false);

  const DecoderConfig& config() const { return config_; }
  std::map<std::string, TinyTensor>& tensors() { return tensors_; }
  bool has(const std::string& name) const { return tensors_.count(name) != 0; }

  // A matrix stem + ".weight" or any tensor of the given shape with fresh values.
  void put(const std::string& name, std::vector<int64_t> shape);
  void put_values(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values);
  void put_raw(const std::string& name, TinyTensor tensor) { tensors_[name] = std::move(tensor); }
  void remove(const std::string& name);
  // Same values, new shape (the element count may change; values are regenerated).
  void reshape(const std::string& name, std::vector<int64_t> shape);
  // Renames every tensor: prefix put in front of each name matching `from`.
  void move_prefix(const std::string& from, const std::string& to);
  std::vector<float> values(const std::string& name) const;

  // Adds the one-layer multi-token-prediction head under `prefix` ("mtp." or
  // "" for a drafter directory).
  void add_mtp_head(const std::string& prefix);

  // Writes config.json and model.safetensors into dir.
  void write(const std::string& dir) const;
  void set_config_text(std::string text) { config_text_ = std::move(text); }
  const std::string& config_text() const { return config_text_; }

 private:
  void add_layer(const DecoderConfig& c, const std::string& x, int32_t i);
  void add_experts(const DecoderConfig& c, const std::string& x);
  void add_linear_attention(const DecoderConfig& c, const std::string& x);
  void add_latent_attention(const DecoderConfig& c, const std::string& x);
  void add_softmax_attention(const DecoderConfig& c, const std::string& x, int32_t i);

  std::string config_text_;
  DecoderConfig config_;
  ExpertLayout layout_;
  bool fused_linear_;
  bool conv_kernel_middle_;
  uint32_t seed_ = 1;
  std::map<std::string, TinyTensor> tensors_;
};

// Writes the model into dir and loads it from there.
std::shared_ptr<DecoderWeights> write_and_load(const TinyModel& model, const std::string& dir);

}  // namespace nerrin::testing
