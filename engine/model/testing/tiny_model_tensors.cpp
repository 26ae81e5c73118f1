/*
 * Builds small synthetic models, lets tests edit them and stores them as a model directory. The
 * constructor parses the configuration and fills a name-to-tensor map: the tensors outside the
 * layers first, then add_layer for each layer, which picks one attention builder and adds experts,
 * a dense MLP or both. Generated values come from a running seed, so they depend on the order of
 * the put calls. Edits to the map or to the configuration text do not rebuild the other tensors,
 * which is how a test makes the two disagree.
 */
#include "engine/model/testing/tiny_model_tensors.h"

#include <cstring>
#include <fstream>

#include "engine/core/json.h"
#include "engine/testing/safetensors_writer.h"

namespace nerrin::testing {
namespace {

// An empty shape counts as one element, the empty product; a zero dimension gives 0.
int64_t count_of(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Copies the floats in the host's byte order.
std::string float_bytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

}  // namespace

// config_text_ is declared before config_ and so is initialized first. config_ parses the member,
// because the parameter has been moved from by then; swapping the declarations would break this.
TinyModel::TinyModel(std::string config_text, ExpertLayout layout, bool fused_linear_attention,
                     bool conv_kernel_middle)
    : config_text_(std::move(config_text)),
      config_(DecoderConfig::from_json(Json::parse(config_text_))),
      layout_(layout),
      fused_linear_(fused_linear_attention),
      conv_kernel_middle_(conv_kernel_middle) {
  const DecoderConfig& c = config_;
  const int64_t d = c.hidden_size;
  put("model.embed_tokens.weight", {c.vocab_size, d});
  put("lm_head.weight", {c.vocab_size, d});
  put("model.norm.weight", {d});
  // One table holds the inputs of all layers side by side: with p = 8 and 4 layers each row is 32
  // wide.
  if (const int64_t p = c.per_layer_input_size; p > 0) {
    put("model.embed_tokens_per_layer.weight", {c.vocab_size, p * c.num_hidden_layers});
    put("model.per_layer_model_projection.weight", {p * c.num_hidden_layers, d});
    put("model.per_layer_projection_norm.weight", {p});
  }
  for (int32_t i = 0; i < c.num_hidden_layers; ++i) {
    add_layer(c, "model.layers." + std::to_string(i), i);
  }
}

// Each call takes the next seed, so putting a name again replaces its tensor with different
// values.
void TinyModel::put(const std::string& name, std::vector<int64_t> shape) {
  std::vector<float> values(static_cast<size_t>(count_of(shape)));
  const uint32_t seed = seed_++;
  for (size_t k = 0; k < values.size(); ++k) {
    // The remainder is 0 to 12, so values run from -6/64 to 6/64 and are exact in F32. With seed 1
    // the first element is 31 % 13 = 5, giving -1/64. The cast to int comes before the subtraction
    // because the unsigned remainder would wrap below 6.
    values[k] = static_cast<float>(static_cast<int>((seed * 31 + k * 7) % 13) - 6) / 64.0f;
  }
  put_values(name, std::move(shape), values);
}

void TinyModel::put_values(const std::string& name, std::vector<int64_t> shape,
                           const std::vector<float>& values) {
  // The shape is stored as given and not compared with the number of values, so callers keep the
  // two in step.
  tensors_[name] = TinyTensor{DType::F32, std::move(shape), float_bytes(values)};
}

// Removing a name that is not there does nothing.
void TinyModel::remove(const std::string& name) { tensors_.erase(name); }

void TinyModel::reshape(const std::string& name, std::vector<int64_t> shape) { put(name, std::move(shape)); }

// The matched prefix is kept: from "model." to "language_model." turns model.norm.weight into
// language_model.model.norm.weight. The map is rebuilt because its keys cannot be changed in
// place.
void TinyModel::move_prefix(const std::string& from, const std::string& to) {
  std::map<std::string, TinyTensor> moved;
  for (auto& [name, tensor] : tensors_) {
    moved[name.starts_with(from) ? to + name : name] = std::move(tensor);
  }
  tensors_ = std::move(moved);
}

std::vector<float> TinyModel::values(const std::string& name) const {
  // Throws std::out_of_range for an unknown name. The bytes are read as F32 without looking at the
  // dtype, so quantized tensors must not be read this way.
  const TinyTensor& t = tensors_.at(name);
  std::vector<float> out(t.bytes.size() / sizeof(float));
  std::memcpy(out.data(), t.bytes.data(), t.bytes.size());
  return out;
}

// Takes the configuration as a parameter instead of using config_, since add_mtp_head passes a
// copy with one more layer.
void TinyModel::add_layer(const DecoderConfig& c, const std::string& x, int32_t i) {
  const int64_t d = c.hidden_size;
  put(x + ".input_layernorm.weight", {d});
  // glm_ocr and sandwich_norms both have four norms per layer, but under different names; other
  // models have two.
  if (c.architecture == "glm_ocr") {
    put(x + ".post_self_attn_layernorm.weight", {d});
    put(x + ".post_attention_layernorm.weight", {d});
    put(x + ".post_mlp_layernorm.weight", {d});
  } else if (c.sandwich_norms) {
    put(x + ".post_attention_layernorm.weight", {d});
    put(x + ".pre_feedforward_layernorm.weight", {d});
    put(x + ".post_feedforward_layernorm.weight", {d});
  } else {
    put(x + ".post_attention_layernorm.weight", {d});
  }

  // The linear check comes first, so a model can mix linear layers with either of the other
  // attention kinds.
  if (c.is_linear(i)) {
    add_linear_attention(c, x);
  } else if (c.kv_lora_rank > 0) {
    add_latent_attention(c, x);
  } else {
    add_softmax_attention(c, x, i);
  }

  const bool experts = c.is_expert(i);
  if (experts) {
    add_experts(c, x);
    // Here the layer runs experts next to a dense MLP, so it needs further norms and router
    // scales, and the dense branch below is taken too.
    if (c.dense_mlp_with_experts) {
      put(x + ".post_feedforward_layernorm_1.weight", {d});
      put(x + ".pre_feedforward_layernorm_2.weight", {d});
      put(x + ".post_feedforward_layernorm_2.weight", {d});
      put(x + ".router.scale", {d});
      put(x + ".router.per_expert_scale", {c.num_experts});
    }
  }
  if (!experts || c.dense_mlp_with_experts) {
    const int64_t width = c.intermediate_size_of(i);
    if (c.architecture == "glm_ocr") {
      // Gate and up projections share one matrix, stacked by rows: width 64 and hidden size 32
      // give {128, 32}.
      put(x + ".mlp.gate_up_proj.weight", {2 * width, d});
    } else {
      put(x + ".mlp.gate_proj.weight", {width, d});
      put(x + ".mlp.up_proj.weight", {width, d});
    }
    put(x + ".mlp.down_proj.weight", {d, width});
  }
  if (const int64_t p = c.per_layer_input_size; p > 0) {
    put(x + ".per_layer_input_gate.weight", {p, d});
    put(x + ".per_layer_projection.weight", {d, p});
    put(x + ".post_per_layer_input_norm.weight", {d});
  }
  if (c.layer_scalar) put(x + ".layer_scalar", {1});
}

void TinyModel::add_softmax_attention(const DecoderConfig& c, const std::string& x, int32_t i) {
  const int64_t d = c.hidden_size, heads = c.num_attention_heads;
  const int64_t h = c.head_dim_of(i), kv = c.kv_heads_of(i);
  // A layer that takes keys and values from another layer has no k_proj, v_proj or k_norm weights
  // of its own.
  const bool owns = c.kv_source_of(i) == i;
  const std::string a = x + ".self_attn.";
  if (c.qk_norm && c.qk_norm_weights) {
    put(a + "q_norm.weight", {h});
    if (owns) put(a + "k_norm.weight", {h});
  }
  // An output gate without its own gate_proj is packed into q_proj and doubles its rows: 4 heads
  // of 16 give 128 rows instead of 64.
  const int64_t packed = c.attn_output_gate && !c.attn_gate_proj ? 2 : 1;
  put(a + "q_proj.weight", {packed * heads * h, d});
  if (owns) {
    put(a + "k_proj.weight", {kv * h, d});
    // Where keys equal values, k_proj serves for both.
    if (!c.is_k_eq_v(i)) put(a + "v_proj.weight", {kv * h, d});
  }
  put(a + "o_proj.weight", {d, heads * h});
  if (c.attn_gate_proj) put(a + "gate_proj.weight", {heads * h, d});
  if (c.attention_bias) {
    put(a + "q_proj.bias", {heads * h});
    put(a + "k_proj.bias", {kv * h});
    put(a + "v_proj.bias", {kv * h});
  }
  if (c.o_proj_bias) put(a + "o_proj.bias", {d});
  if (c.attention_sinks) put(a + "sinks", {heads});
}

void TinyModel::add_latent_attention(const DecoderConfig& c, const std::string& x) {
  const int64_t d = c.hidden_size, heads = c.num_attention_heads;
  const int64_t r = c.kv_lora_rank, q = c.q_lora_rank;
  const int64_t n = c.qk_nope_head_dim, p = c.qk_rope_head_dim, v = c.v_head_dim;
  const std::string a = x + ".self_attn.";
  // Without a query rank the queries are projected directly; otherwise they pass through q
  // dimensions and a norm.
  if (q < 1) {
    put(a + "q_proj.weight", {heads * (n + p), d});
  } else {
    put(a + "q_a_proj.weight", {q, d});
    put(a + "q_a_layernorm.weight", {q});
    put(a + "q_b_proj.weight", {heads * (n + p), q});
  }
  // The output is the shared latent of r values followed by p rotary key values, which are not
  // multiplied by the head count. Only the r part goes through the norm and kv_b_proj, which
  // expands it to n key and v value dimensions per head.
  put(a + "kv_a_proj_with_mqa.weight", {r + p, d});
  put(a + "kv_a_layernorm.weight", {r});
  put(a + "kv_b_proj.weight", {heads * (n + v), r});
  put(a + "o_proj.weight", {d, heads * v});
}

void TinyModel::add_linear_attention(const DecoderConfig& c, const std::string& x) {
  const int64_t d = c.hidden_size;
  const int64_t hk = c.linear_num_key_heads, hv = c.linear_num_value_heads;
  const int64_t dk = c.linear_key_head_dim, dv = c.linear_value_head_dim;
  const int64_t k = c.linear_conv_kernel_dim;
  // Queries and keys have hk heads of dk, values hv heads of dv. With 2 heads of 8 and 4 heads of
  // 8 that is 32 + 32 = 64 channels, and the fused matrix adds another 32 for z.
  const int64_t channels = 2 * hk * dk + hv * dv;
  const std::string y = x + ".linear_attn.";
  if (fused_linear_) {
    put(y + "in_proj_qkvz.weight", {channels + hv * dv, d});
    put(y + "in_proj_ba.weight", {2 * hv, d});
  } else {
    put(y + "in_proj_qkv.weight", {channels, d});
    put(y + "in_proj_z.weight", {hv * dv, d});
    put(y + "in_proj_b.weight", {hv, d});
    put(y + "in_proj_a.weight", {hv, d});
  }
  // The same kernel is stored with its length on the middle or the last axis; the flag has to
  // match the one used when binding.
  if (conv_kernel_middle_) {
    put(y + "conv1d.weight", {channels, k, 1});
  } else {
    put(y + "conv1d.weight", {channels, 1, k});
  }
  put(y + "A_log", {hv});
  put(y + "dt_bias", {hv});
  // The norm is as wide as one value head, not as all of them.
  put(y + "norm.weight", {dv});
  put(y + "out_proj.weight", {d, hv * dv});
}

void TinyModel::add_experts(const DecoderConfig& c, const std::string& x) {
  const int64_t d = c.hidden_size, e = c.num_experts, width = c.moe_intermediate_size;
  const std::string router = x + "." + c.router_name;
  put(router + ".weight", {e, d});
  if (c.router_bias) put(router + ".bias", {e});
  if (c.routing == Routing::grouped_sigmoid) put(router + ".e_score_correction_bias", {e});
  if (const int64_t shared = c.shared_expert_intermediate_size; shared >= 1) {
    // The shared expert's name is singular when it has a gate and plural when it has none.
    const std::string s = x + (c.shared_expert_gate ? ".mlp.shared_expert." : ".mlp.shared_experts.");
    put(s + "gate_proj.weight", {shared, d});
    put(s + "up_proj.weight", {shared, d});
    put(s + "down_proj.weight", {d, shared});
    if (c.shared_expert_gate) put(x + ".mlp.shared_expert_gate.weight", {1, d});
  }
  // The three layouts describe the same experts; they differ in names and in how the projections
  // are grouped.
  switch (layout_) {
    case ExpertLayout::stacked:
      put(x + ".mlp.switch_mlp.gate_proj.weight", {e, width, d});
      put(x + ".mlp.switch_mlp.up_proj.weight", {e, width, d});
      put(x + ".mlp.switch_mlp.down_proj.weight", {e, d, width});
      if (c.expert_biases) {
        put(x + ".mlp.switch_mlp.gate_proj.bias", {e * width});
        put(x + ".mlp.switch_mlp.up_proj.bias", {e * width});
        put(x + ".mlp.switch_mlp.down_proj.bias", {e * d});
      }
      break;
    case ExpertLayout::fused:
      // Gate and up share the doubled middle dimension. These names lack the ".weight" ending, so
      // quantize_matrices leaves them as F32.
      put(x + ".mlp.experts.gate_up_proj", {e, 2 * width, d});
      put(x + ".mlp.experts.down_proj", {e, d, width});
      break;
    case ExpertLayout::per_expert:
      for (int64_t k = 0; k < e; ++k) {
        const std::string base = x + ".mlp.experts." + std::to_string(k) + ".";
        put(base + "gate_proj.weight", {width, d});
        put(base + "up_proj.weight", {width, d});
        put(base + "down_proj.weight", {d, width});
        if (c.expert_biases) {
          put(base + "gate_proj.bias", {width});
          put(base + "up_proj.bias", {width});
          put(base + "down_proj.bias", {d});
        }
      }
      break;
  }
}

// Extends a copy of the layer tables just as bind_mtp does, so that add_layer builds the layer at
// index num_hidden_layers as softmax attention, with experts exactly when the decoder has them.
// config_ itself stays unchanged.
void TinyModel::add_mtp_head(const std::string& prefix) {
  DecoderConfig c = config_;
  const bool routed = !c.expert_layers.empty();
  c.linear_layers.push_back(false);
  c.sliding_layers.push_back(false);
  if (routed) c.expert_layers.push_back(true);
  const int64_t d = c.hidden_size;
  put(prefix + "fc.weight", {d, 2 * d});
  put(prefix + "pre_fc_norm_embedding.weight", {d});
  put(prefix + "pre_fc_norm_hidden.weight", {d});
  put(prefix + "norm.weight", {d});
  add_layer(c, prefix + "layers.0", c.num_hidden_layers);
}

// The directory must already exist, as opening the config.json stream does not create it.
void TinyModel::write(const std::string& dir) const {
  SafetensorsWriter writer;
  for (const auto& [name, tensor] : tensors_) writer.add(name, tensor.dtype, tensor.shape, tensor.bytes);
  writer.write(dir + "/model.safetensors");
  // The text is written rather than config_, so an edit through set_config_text reaches the
  // loader.
  std::ofstream(dir + "/config.json", std::ios::binary) << config_text_;
}

std::shared_ptr<DecoderWeights> write_and_load(const TinyModel& model, const std::string& dir) {
  model.write(dir);
  return DecoderWeights::load(dir, "");
}

}  // namespace nerrin::testing
