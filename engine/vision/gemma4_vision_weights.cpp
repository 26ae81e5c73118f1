/*
 * Turns the model's JSON settings into a checked configuration and binds the checkpoint's tensors
 * to it. Parsing comes first, so unsupported or inconsistent settings are refused before the
 * checkpoint is opened, and the checked sizes then give the shape expected of each tensor. The
 * finished weights hold the checkpoint together with a bare pointer to its position table, so the
 * two must stay together. Position entries are converted to floats one at a time when an encoder
 * asks for them.
 */
#include "engine/core/error.h"
#include "engine/vision/gemma4_vision.h"
#include "engine/vision/select_tower.h"
#include "engine/vision/tensor_reading.h"

namespace nerrin {
namespace {

std::int32_t int_or(const Json& object, const char* key, std::int32_t fallback) {
  return static_cast<std::int32_t>(object.int_or(key, fallback));
}

// For keys without a sensible default: a missing one is an error that names the key.
std::int32_t required_int(const Json& object, const char* key) {
  return static_cast<std::int32_t>(object.at(key).as_int());
}

}  // namespace

// Settings that the encoder does not implement are refused here, because encode has no branches
// for them and would compute something else without notice.
Gemma4VisionConfig Gemma4VisionConfig::from_json(const Json& config, const Json* processor) {
  if (!is_gemma4_vision(config)) fail("nerrin: config.json has no Gemma 4 vision_config");
  const Json& vc = config.at("vision_config");
  if (const Json* clipped = vc.find("use_clipped_linears");
      clipped != nullptr && clipped->kind == Json::Kind::Bool && clipped->boolean) {
    fail("nerrin: gemma4 vision: clipped linears are not supported yet");
  }
  // A missing key counts as the supported activation, which encode applies unconditionally.
  if (vc.string_or("hidden_activation", "gelu_pytorch_tanh") != "gelu_pytorch_tanh") {
    fail("nerrin: gemma4 vision: unsupported activation " + vc.string_or("hidden_activation", ""));
  }
  Gemma4VisionConfig c;
  c.hidden_size = required_int(vc, "hidden_size");
  c.intermediate_size = required_int(vc, "intermediate_size");
  c.num_hidden_layers = required_int(vc, "num_hidden_layers");
  c.num_attention_heads = int_or(vc, "num_attention_heads", 12);
  // A missing key falls back to the head count and passes; 4 heads with 2 key/value heads fails.
  // Load expects k_proj and v_proj to be as wide as q_proj.
  if (int_or(vc, "num_key_value_heads", c.num_attention_heads) != c.num_attention_heads) {
    fail("nerrin: gemma4 vision: grouped-query attention in the tower is not supported yet");
  }
  c.head_dim = int_or(vc, "head_dim", 64);
  // The rotary step splits each head into four equal quarters, so 66 is refused and 64 gives
  // quarters of 16.
  if (c.head_dim <= 0 || c.head_dim % 4 != 0) fail("nerrin: gemma4 vision: axial RoPE needs head_dim divisible by 4");
  c.patch_size = int_or(vc, "patch_size", 16);
  c.pooling_kernel_size = int_or(vc, "pooling_kernel_size", 3);
  c.position_embedding_size = int_or(vc, "position_embedding_size", 10240);
  if (const Json* rope = vc.find("rope_parameters"); rope != nullptr && rope->kind == Json::Kind::Object) {
    c.rope_theta = rope->number_or("rope_theta", 100);
  }
  c.rms_norm_eps = static_cast<float>(vc.number_or("rms_norm_eps", 1e-6));
  // A value that is not a boolean leaves the default of false, and load then does not look for the
  // std tensors.
  if (const Json* s = vc.find("standardize"); s != nullptr && s->kind == Json::Kind::Bool) c.standardize = s->boolean;
  // The token limit is taken from image_processor's max_soft_tokens if given, then
  // vision_soft_tokens_per_image, then default_output_length, then 280.
  c.max_soft_tokens = int_or(config, "vision_soft_tokens_per_image", int_or(vc, "default_output_length", 280));
  if (processor != nullptr) {
    if (const Json* ip = processor->find("image_processor"); ip != nullptr && ip->kind == Json::Kind::Object) {
      c.max_soft_tokens = int_or(*ip, "max_soft_tokens", c.max_soft_tokens);
      // The processor may repeat the patch geometry but not change it. An absent key falls back to
      // the configured value and so matches.
      if (int_or(*ip, "patch_size", c.patch_size) != c.patch_size ||
          int_or(*ip, "pooling_kernel_size", c.pooling_kernel_size) != c.pooling_kernel_size) {
        fail("nerrin: gemma4 vision: the processor's patch geometry does not match vision_config");
      }
    }
  }
  c.image_token_id = required_int(config, "image_token_id");
  const Json* text = config.find("text_config");
  c.text_hidden_size = required_int(text != nullptr ? *text : config, "hidden_size");
  // Stands after the processor step so that an overriding token limit is checked too. The patch
  // and pooling sizes are divisors in the sizing methods, so zero must not get through.
  if (c.patch_size <= 0 || c.pooling_kernel_size <= 0 || c.max_soft_tokens <= 0) {
    fail("nerrin: gemma4 vision: bad patch geometry");
  }
  // Widths sized before any buffer: a hostile config cannot ask for absurd memory.
  if (c.hidden_size < 1 || c.intermediate_size < 1 || c.num_attention_heads < 1 || c.num_hidden_layers < 0 ||
      c.text_hidden_size < 1 || c.position_embedding_size < 1) {
    fail("nerrin: gemma4 vision: tower sizes must be positive");
  }
  return c;
}

// Builds the object in a mutable form and returns it as const, so encoders share weights that no
// longer change. Any failure on the way leaves the caller with nothing.
std::shared_ptr<const Gemma4VisionWeights> Gemma4VisionWeights::load(const std::string& dir, const Json& config) {
  using vision::bind_checked;
  using vision::read_floats;
  const std::optional<Json> processor = vision::read_optional_json(dir + "/processor_config.json");
  auto w = std::make_shared<Gemma4VisionWeights>();
  w->config = Gemma4VisionConfig::from_json(config, processor ? &*processor : nullptr);
  const Gemma4VisionConfig& c = w->config;
  // Stored in the result because position_table, set at the end, points at a view obtained from
  // this checkpoint.
  w->checkpoint = std::make_shared<const Checkpoint>(Checkpoint::open_directory(dir));
  const Checkpoint& ck = *w->checkpoint;
  const std::int64_t D = c.hidden_size, P = c.patch_size, HD = static_cast<std::int64_t>(c.num_attention_heads) * c.head_dim;
  const std::string T = "vision_tower";
  // Expected shapes are given as outputs, then inputs. A patch has 3 * P * P inputs, which is 768
  // for patch 16.
  w->input_proj = bind_checked(ck, config, T + ".patch_embedder.input_proj", D, 3 * P * P);
  const TensorView& table = ck.get(T + ".patch_embedder.position_embedding_table");
  // The exact order matters, because position_row treats the data as all column entries followed
  // by all row entries.
  if (table.shape != std::vector<std::int64_t>{2, c.position_embedding_size, D}) {
    fail("nerrin: gemma4 vision: position_embedding_table has an unexpected shape");
  }
  if (table.dtype != DType::F32 && table.dtype != DType::F16 && table.dtype != DType::BF16) {
    fail("nerrin: gemma4 vision: unsupported position table dtype");
  }
  for (std::int32_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string L = T + ".encoder.layers." + std::to_string(i);
    Layer layer;
    layer.input_layernorm = read_floats(ck, L + ".input_layernorm.weight", D);
    layer.post_attention_layernorm = read_floats(ck, L + ".post_attention_layernorm.weight", D);
    layer.pre_feedforward_layernorm = read_floats(ck, L + ".pre_feedforward_layernorm.weight", D);
    layer.post_feedforward_layernorm = read_floats(ck, L + ".post_feedforward_layernorm.weight", D);
    // These norms are head_dim long, not hidden_size, because encode applies them to each head
    // separately.
    layer.q_norm = read_floats(ck, L + ".self_attn.q_norm.weight", c.head_dim);
    layer.k_norm = read_floats(ck, L + ".self_attn.k_norm.weight", c.head_dim);
    layer.q_proj = bind_checked(ck, config, L + ".self_attn.q_proj.linear", HD, D);
    layer.k_proj = bind_checked(ck, config, L + ".self_attn.k_proj.linear", HD, D);
    layer.v_proj = bind_checked(ck, config, L + ".self_attn.v_proj.linear", HD, D);
    layer.o_proj = bind_checked(ck, config, L + ".self_attn.o_proj.linear", D, HD);
    layer.gate_proj = bind_checked(ck, config, L + ".mlp.gate_proj.linear", c.intermediate_size, D);
    layer.up_proj = bind_checked(ck, config, L + ".mlp.up_proj.linear", c.intermediate_size, D);
    layer.down_proj = bind_checked(ck, config, L + ".mlp.down_proj.linear", D, c.intermediate_size);
    w->layers.push_back(std::move(layer));
  }
  // Read only when needed: encode indexes these vectors under the same flag, and they stay empty
  // otherwise.
  if (c.standardize) {
    w->std_bias = read_floats(ck, T + ".std_bias", D);
    w->std_scale = read_floats(ck, T + ".std_scale", D);
  }
  w->embedding_projection = bind_checked(ck, config, "embed_vision.embedding_projection", c.text_hidden_size, D);
  w->position_table = &table;
  return w;
}

// Treats the table as one matrix of 2 * position_embedding_size rows and converts a single row.
// With 10240 entries per axis, axis 1 and index 3 select row 10243. Nothing is range-checked here,
// and an index that is too large on axis 0 would fall into the entries of axis 1; tokens_for keeps
// encode's indices within bounds.
void Gemma4VisionWeights::position_row(std::int32_t axis, std::int32_t index, float* out) const {
  const std::int64_t rows = 2 * static_cast<std::int64_t>(config.position_embedding_size);
  const Linear table = [&] {
    Linear l;
    l.name = "position_embedding_table";
    l.rows = rows;
    l.cols = config.hidden_size;
    l.dense = position_table->data;
    l.dense_dtype = position_table->dtype;
    return l;
  }();
  dequantize_row(table, static_cast<std::int64_t>(axis) * config.position_embedding_size + index, out);
}

}  // namespace nerrin
