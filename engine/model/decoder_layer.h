#pragma once

#include <vector>

#include "engine/core/linear.h"

namespace nerrin {

// Every weight of one decoder layer. Which members are bound follows from the
// configuration (attention kind, norms, MLP kind); an absent tensor is an
// empty vector or an unbound Linear (rows 0). Matrices are views into the
// mapped checkpoint; vectors are owned copies.
struct DecoderLayer {
  std::vector<float> input_norm;
  std::vector<float> post_attention_norm;
  std::vector<float> pre_mlp_norm;
  std::vector<float> post_mlp_norm;
  std::vector<float> q_norm;
  std::vector<float> k_norm;
  std::vector<float> q_bias;
  std::vector<float> k_bias;
  std::vector<float> v_bias;
  std::vector<float> o_bias;
  std::vector<float> sinks;
  Linear q_proj;
  Linear k_proj;
  Linear v_proj;
  Linear o_proj;
  Linear gate_proj;
  Linear up_proj;
  Linear down_proj;
  Linear attn_gate_proj;
  Linear router;
  std::vector<Linear> expert_gate;
  std::vector<Linear> expert_up;
  std::vector<Linear> expert_down;
  std::vector<float> router_bias;
  std::vector<float> expert_gate_bias;
  std::vector<float> expert_up_bias;
  std::vector<float> expert_down_bias;
  std::vector<float> score_correction_bias;
  std::vector<float> router_scale;
  std::vector<float> per_expert_scale;
  std::vector<float> post_mlp_norm_1;
  std::vector<float> pre_mlp_norm_2;
  std::vector<float> post_mlp_norm_2;
  Linear shared_gate_proj;
  Linear shared_up_proj;
  Linear shared_down_proj;
  Linear q_a_proj;
  Linear kv_a_proj;
  Linear kv_b_proj;
  std::vector<float> q_a_norm;
  std::vector<float> kv_a_norm;
  std::vector<Linear> embed_q;
  std::vector<Linear> unembed_out;
  Linear in_proj_qkv;
  Linear in_proj_z;
  Linear in_proj_b;
  Linear in_proj_a;
  Linear in_proj_qkvz;
  Linear in_proj_ba;
  Linear out_proj;
  std::vector<float> conv1d;
  std::vector<float> a_exp;
  std::vector<float> dt_bias;
  std::vector<float> linear_norm;
  Linear shared_expert_gate;
  Linear per_layer_input_gate;
  Linear per_layer_projection;
  std::vector<float> post_per_layer_input_norm;
  float layer_scalar = 1.0f;

  DecoderLayer() = default;
  DecoderLayer(DecoderLayer&&) = default;
  DecoderLayer& operator=(DecoderLayer&&) = default;
  // Layers are moved into place, never duplicated.
  DecoderLayer(const DecoderLayer&) = delete;
  DecoderLayer& operator=(const DecoderLayer&) = delete;
};

}  // namespace nerrin
