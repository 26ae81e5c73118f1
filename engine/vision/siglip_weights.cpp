/*
 * Builds the complete weight set of a SigLIP tower from a model directory. The config is resolved
 * first, because the sizes in it are what the tensors are checked against; then each tensor is
 * read by name, and any mismatch ends the load. Norms, biases and embeddings are copied into float
 * vectors, while the final projection stays a pointer into the checkpoint, which the returned
 * object therefore holds on to.
 */
#include "engine/core/error.h"
#include "engine/vision/siglip.h"
#include "engine/vision/tensor_reading.h"

namespace nerrin {

std::shared_ptr<const SiglipWeights> SiglipWeights::load(const std::string& dir, const Json& config) {
  using vision::bind_checked;
  using vision::read_floats;
  const std::optional<Json> preprocessor = vision::read_optional_json(dir + "/preprocessor_config.json");

  auto w = std::make_shared<SiglipWeights>();
  // A null pointer tells from_json that the directory has no preprocessor file.
  w->config = SiglipConfig::from_json(config, preprocessor ? &*preprocessor : nullptr);
  const SiglipConfig& c = w->config;
  w->checkpoint = std::make_shared<Checkpoint>(Checkpoint::open_directory(dir));
  const Checkpoint& ck = *w->checkpoint;
  const std::int64_t D = c.hidden_size;
  const std::int64_t P = c.patch_size;
  const std::int64_t G = c.grid_side();
  const std::string T = "vision_tower.vision_model";

  const std::string patch_name = T + ".embeddings.patch_embedding.weight";
  // read_floats checks only the element count, which both layouts and even a flattened tensor
  // satisfy, so the shape is compared separately below.
  std::vector<float> patch = read_floats(ck, patch_name, D * P * P * 3);
  const std::vector<std::int64_t>& shape = ck.get(patch_name).shape;
  // Channels-last is the order kept in memory, so it is taken over as is. With P = 3 both layouts
  // have the shape {D, 3, 3, 3}, and this branch, tested first, wins.
  if (shape == std::vector<std::int64_t>{D, P, P, 3}) {
    w->patch_weight = std::move(patch);
  } else if (shape == std::vector<std::int64_t>{D, 3, P, P}) {
    w->patch_weight.resize(patch.size());
    // Reorders channels-first to channels-last. With P = 2, the weight at o = 0, ch = 1, y = 0, x
    // = 1 goes from element 5 to element 4.
    for (std::int64_t o = 0; o < D; ++o)
      for (std::int64_t ch = 0; ch < 3; ++ch)
        for (std::int64_t y = 0; y < P; ++y)
          for (std::int64_t x = 0; x < P; ++x)
            w->patch_weight[static_cast<std::size_t>(((o * P + y) * P + x) * 3 + ch)] =
                patch[static_cast<std::size_t>(((o * 3 + ch) * P + y) * P + x)];
  } else {
    fail("nerrin: " + patch_name + ": unexpected shape");
  }
  w->patch_bias = read_floats(ck, T + ".embeddings.patch_embedding.bias", D);
  // One row of D floats per patch, so the table fits a single grid and with it a single image
  // size.
  w->position_embedding = read_floats(ck, T + ".embeddings.position_embedding.weight", G * G * D);

  for (std::int32_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string L = T + ".encoder.layers." + std::to_string(i);
    Layer layer;
    layer.norm1_weight = read_floats(ck, L + ".layer_norm1.weight", D);
    layer.norm1_bias = read_floats(ck, L + ".layer_norm1.bias", D);
    layer.norm2_weight = read_floats(ck, L + ".layer_norm2.weight", D);
    layer.norm2_bias = read_floats(ck, L + ".layer_norm2.bias", D);
    // The pointers aim into the local layer, so they have to be used up before it is moved into
    // w->layers.
    struct Projection {
      const char* name;
      Linear* linear;
      std::vector<float>* bias;
    };
    for (const Projection& p : {Projection{"q_proj", &layer.q, &layer.q_bias}, Projection{"k_proj", &layer.k, &layer.k_bias},
                                Projection{"v_proj", &layer.v, &layer.v_bias},
                                Projection{"out_proj", &layer.out, &layer.out_bias}}) {
      const std::string name = L + ".self_attn." + p.name;
      *p.linear = bind_checked(ck, config, name, D, D);
      *p.bias = read_floats(ck, name + ".bias", D);
    }
    // Outputs come before inputs: fc1 widens D to intermediate_size and fc2 brings it back, so
    // their counts are swapped.
    layer.fc1 = bind_checked(ck, config, L + ".mlp.fc1", c.intermediate_size, D);
    layer.fc1_bias = read_floats(ck, L + ".mlp.fc1.bias", c.intermediate_size);
    layer.fc2 = bind_checked(ck, config, L + ".mlp.fc2", D, c.intermediate_size);
    layer.fc2_bias = read_floats(ck, L + ".mlp.fc2.bias", D);
    w->layers.push_back(std::move(layer));
  }
  w->post_norm_weight = read_floats(ck, T + ".post_layernorm.weight", D);
  w->post_norm_bias = read_floats(ck, T + ".post_layernorm.bias", D);
  // Kept exactly as stored, with nothing added to the values here.
  w->soft_emb_norm_weight = read_floats(ck, "multi_modal_projector.mm_soft_emb_norm.weight", D);
  const std::string proj = "multi_modal_projector.mm_input_projection_weight";
  const TensorView& view = ck.get(proj);
  // Inputs are the rows here, the reverse of what bind_checked expects, so the shape is compared
  // by hand. A transposed tensor has the same element count and would go unnoticed by a count
  // check.
  if (view.shape != std::vector<std::int64_t>{D, c.text_hidden_size}) fail("nerrin: " + proj + ": unexpected shape");
  // The values are not converted to float at this point, so the dtype is limited to these three.
  if (view.dtype != DType::F32 && view.dtype != DType::F16 && view.dtype != DType::BF16) {
    fail("nerrin: " + proj + ": unsupported dtype");
  }
  // Points into the checkpoint held by w->checkpoint, so it stays usable only as long as that
  // does.
  w->input_projection = &view;
  return w;
}

}  // namespace nerrin
