#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerrin {

class Json;
struct InjectionRules;

enum class RopeType : int32_t { none = 0, linear = 1, llama3 = 2, yarn = 3, longrope = 4 };

// Gated MLP activation.
enum class Activation : int32_t { gelu_tanh = 0, silu = 1, swiglu_clamped = 2 };

// How image tokens attend to one another.
enum class ImageAttention : int32_t { causal = 0, image_blocks = 1, vision = 2 };

// How a mixture-of-experts layer turns router logits into expert weights.
enum class Routing : int32_t { softmax_all = 0, softmax_topk = 1, grouped_sigmoid = 2 };

// Rotary frequency scaling of full-attention layers.
struct RopeScaling {
  RopeType type = RopeType::none;
  double factor = 1.0;
  double low_freq_factor = 1.0;
  double high_freq_factor = 4.0;
  double original_max_position_embeddings = 8192;
  double beta_fast = 32;
  double beta_slow = 1;
  bool truncate = true;
  // longrope: one divisor per rotary pair.
  std::vector<double> pair_factors;
};

// The hyper-parameters of a decoder-only language model, for every family the
// engine runs. Per-layer vectors are either empty (the scalar applies to every
// layer) or hold one entry per layer.
struct DecoderConfig {
  std::string architecture;
  int32_t vocab_size = 0;
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t num_hidden_layers = 0;
  int32_t num_attention_heads = 0;
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  float rms_norm_eps = 1e-6f;
  float norm_offset = 0.0f;
  bool sandwich_norms = false;
  float post_norm_eps = 0.0f;
  bool qk_norm = false;
  bool qk_norm_weights = true;
  bool attention_bias = false;
  Activation activation = Activation::silu;
  float embed_scale = 1.0f;
  bool embed_norm = false;
  bool final_norm_plain = false;
  float output_multiplier = 1.0f;
  float attention_scale = 0.0f;
  float rope_theta = 10000.0f;
  RopeScaling rope_scaling;
  bool local_rope = false;
  float rope_local_base_freq = 10000.0f;
  int32_t sliding_window = 0;
  std::vector<bool> sliding_layers;
  float final_logit_softcapping = 0.0f;
  float attn_logit_softcapping = 0.0f;
  bool o_proj_bias = false;
  bool attention_sinks = false;
  ImageAttention image_attention = ImageAttention::causal;
  std::vector<int32_t> mrope_axes;
  bool rope_even_odd = false;
  bool deepstack = false;
  std::vector<int32_t> eos_token_ids;
  std::string weight_prefix;
  std::vector<int32_t> layer_head_dim;
  std::vector<int32_t> layer_kv_heads;
  std::vector<int32_t> layer_intermediate_size;
  std::vector<int32_t> kv_source_layer;
  std::vector<bool> k_eq_v_layers;
  bool v_norm = false;
  float partial_rotary_factor = 1.0f;
  int32_t rotary_dim = 0;
  int32_t per_layer_input_size = 0;
  float per_layer_embed_scale = 1.0f;
  float per_layer_projection_scale = 1.0f;
  float per_layer_input_scale = 1.0f;
  bool layer_scalar = false;
  int32_t pad_token_id = 0;
  int32_t num_experts = 0;
  int32_t num_experts_per_tok = 0;
  int32_t moe_intermediate_size = 0;
  bool norm_topk_prob = false;
  std::vector<bool> expert_layers;
  Routing routing = Routing::softmax_all;
  int32_t n_group = 1;
  int32_t topk_group = 1;
  float routed_scaling_factor = 1.0f;
  int32_t shared_expert_intermediate_size = 0;
  bool shared_expert_gate = false;
  std::string router_name = "mlp.gate";
  bool router_bias = false;
  bool expert_biases = false;
  float swiglu_limit = 7.0f;
  bool dense_mlp_with_experts = false;
  bool group_mask_neg_inf = false;
  int32_t kv_lora_rank = 0;
  int32_t q_lora_rank = 0;
  int32_t qk_nope_head_dim = 0;
  int32_t qk_rope_head_dim = 0;
  int32_t v_head_dim = 0;
  bool rope_interleave = false;
  float yarn_attention_factor = 1.0f;
  float latent_norm_eps = 1e-6f;
  std::vector<bool> linear_layers;
  int32_t linear_num_key_heads = 0;
  int32_t linear_num_value_heads = 0;
  int32_t linear_key_head_dim = 0;
  int32_t linear_value_head_dim = 0;
  int32_t linear_conv_kernel_dim = 0;
  bool attn_output_gate = false;
  bool attn_gate_proj = false;
  int32_t mtp_layers = 0;
  // q, k and v in one qkv_proj; gate and up in one gate_up_proj (phi3).
  bool fused_qkv = false;
  bool fused_gate_up = false;
  // Layers that take no rotary positions (SmolLM3's NoPE layers).
  std::vector<bool> nope_layers;
  // Scale of the rotated values (longrope's attention factor on cos and sin).
  float rope_magnitude = 1.0f;
  // The longest context the rotary frequencies hold for (0: no limit of their own).
  int32_t rope_context_limit = 0;

  // Reads a parsed config.json; throws Error naming the first problem.
  static DecoderConfig from_json(const Json& config);

  // Inverse rotary frequencies (one per rotary pair) of the sliding-window
  // layers or of the full-attention layers.
  std::vector<double> rope_inv_freq(bool sliding) const;

  // Per-layer geometry: the per-layer entry when there is one, else the global value.
  int32_t head_dim_of(int32_t layer) const;
  int32_t kv_heads_of(int32_t layer) const;
  int32_t intermediate_size_of(int32_t layer) const;
  int32_t kv_source_of(int32_t layer) const;
  bool is_sliding(int32_t layer) const;
  bool is_linear(int32_t layer) const;
  bool is_expert(int32_t layer) const;
  bool is_k_eq_v(int32_t layer) const;
  bool is_nope(int32_t layer) const;

  // What this model allows of injected image rows, for a prefill whose
  // rotary positions are shifted by `position_offset`; every backend plans
  // injections with these.
  InjectionRules injection_rules(int position_offset) const;
};

// True when config.json names a model type this engine can read.
bool is_supported_decoder(const Json& config);

}  // namespace nerrin
