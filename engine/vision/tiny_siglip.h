/*
 * Makes a small random tower that can be looked at from two sides: at hands the float values to a
 * reference computation, while add_to and vision_config_members supply the checkpoint tensors and
 * config text for the loader under test. Both views come from the same spec and tensor map, so a
 * test that edits the map before writing changes them together.
 */
#pragma once

// Test support: a tiny Gemma 3 SigLIP tower with random F32 weights, kept in
// memory (for double-precision references) and written as a checkpoint.

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/testing/safetensors_writer.h"

namespace nerrin::vision_test {

// The fields depend on each other: patch must divide image_size, heads must divide hidden, and
// tokens must be a square whose side divides image_size / patch. The defaults give a 4x4 grid, 8
// floats per head and a 2x2 pooling window.
struct TinySiglipSpec {
  int hidden = 16;
  int intermediate = 24;
  int layers = 2;
  int heads = 2;
  int image_size = 8;
  int patch = 2;
  int tokens = 4;  // mm_tokens_per_image
  int text_hidden = 12;
  int image_token = 7;
  std::uint32_t seed = 3;
};

struct TinyTensorValues {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

class TinySiglip {
 public:
  // One generator feeds all tensors in turn, so adding, removing or reordering a put call changes
  // the values of those after it.
  explicit TinySiglip(const TinySiglipSpec& s) : spec(s) {
    std::mt19937 rng(s.seed);
    const std::int64_t D = s.hidden, I = s.intermediate, P = s.patch, G = s.image_size / s.patch;
    const std::string T = "vision_tower.vision_model";
    // Channels-first, the layout that the loader has to reorder.
    put(rng, T + ".embeddings.patch_embedding.weight", {D, 3, P, P}, 0.3f);
    put(rng, T + ".embeddings.patch_embedding.bias", {D}, 0.1f);
    put(rng, T + ".embeddings.position_embedding.weight", {G * G, D}, 0.1f);
    for (int i = 0; i < s.layers; ++i) {
      const std::string L = T + ".encoder.layers." + std::to_string(i);
      put_norm(rng, L + ".layer_norm1", D);
      put_norm(rng, L + ".layer_norm2", D);
      for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        put(rng, L + ".self_attn." + p + ".weight", {D, D}, 0.3f);
        put(rng, L + ".self_attn." + p + ".bias", {D}, 0.1f);
      }
      // Weights are stored outputs by inputs, so fc1 is {24, 16} and fc2 {16, 24} with the
      // defaults.
      put(rng, L + ".mlp.fc1.weight", {I, D}, 0.3f);
      put(rng, L + ".mlp.fc1.bias", {I}, 0.1f);
      put(rng, L + ".mlp.fc2.weight", {D, I}, 0.3f);
      put(rng, L + ".mlp.fc2.bias", {D}, 0.1f);
    }
    put_norm(rng, T + ".post_layernorm", D);
    // Centred on zero, unlike the layer norm weights, because one is added to this weight when it
    // is applied.
    put(rng, "multi_modal_projector.mm_soft_emb_norm.weight", {D}, 0.2f);
    // Inputs by outputs, the opposite of the other matrices.
    put(rng, "multi_modal_projector.mm_input_projection_weight", {D, s.text_hidden}, 0.3f);
  }

  // The members of a gemma3 config.json that describe the tower.
  std::string vision_config_members() const {
    // The text has no outer braces and no comma at either end, so the caller must supply both. The
    // epsilon is fixed and has to match the one in the double-precision reference.
    return "\"image_token_index\":" + std::to_string(spec.image_token) +
           ",\"mm_tokens_per_image\":" + std::to_string(spec.tokens) +
           ",\"vision_config\":{\"model_type\":\"siglip_vision_model\",\"hidden_size\":" + std::to_string(spec.hidden) +
           ",\"intermediate_size\":" + std::to_string(spec.intermediate) +
           ",\"num_hidden_layers\":" + std::to_string(spec.layers) +
           ",\"num_attention_heads\":" + std::to_string(spec.heads) +
           ",\"image_size\":" + std::to_string(spec.image_size) + ",\"patch_size\":" + std::to_string(spec.patch) +
           ",\"layer_norm_eps\":1e-6}";
  }

  void add_to(testing::SafetensorsWriter& writer) const {
    for (const auto& [name, t] : tensors) writer.add_f32(name, t.shape, t.values);
  }

  // Throws std::out_of_range for an unknown name, so a misspelt tensor fails the test instead of
  // reading as empty.
  const std::vector<float>& at(const std::string& name) const { return tensors.at(name).values; }

  TinySiglipSpec spec;
  // Public so that tests can swap shapes or values in a copy; nothing checks that the two still
  // fit together.
  std::map<std::string, TinyTensorValues> tensors;

 private:
  void put(std::mt19937& rng, const std::string& name, std::vector<std::int64_t> shape, float scale) {
    std::int64_t n = 1;
    // The element count is the product of the dimensions: {16, 3, 2, 2} gives 192. It is taken
    // before shape is moved from.
    for (std::int64_t d : shape) n *= d;
    std::uniform_real_distribution<float> dist(-scale, scale);
    TinyTensorValues t{std::move(shape), std::vector<float>(static_cast<std::size_t>(n))};
    for (float& v : t.values) v = dist(rng);
    tensors[name] = std::move(t);
  }
  void put_norm(std::mt19937& rng, const std::string& prefix, std::int64_t d) {
    put(rng, prefix + ".weight", {d}, 0.2f);
    // Shifts the weights to about 0.8 to 1.2, so a norm scales its input mildly and cannot blank
    // out a column.
    for (float& v : tensors[prefix + ".weight"].values) v += 1.0f;
    put(rng, prefix + ".bias", {d}, 0.1f);
  }
};

}  // namespace nerrin::vision_test
