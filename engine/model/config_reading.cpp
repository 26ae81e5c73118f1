/*
 * Reads typed values out of a parsed model config and refuses those that can't be used. Small kind
 * tests and required or optional getters form the base; on top of them sit the readers for rotary
 * scaling, M-RoPE axes, layer kinds and sizes, which return their result or fill the DecoderConfig
 * or RopeScaling they are given. Errors about the JSON itself start with "nerrin: json:", errors
 * about a model's rules with its name, through fail_config.
 */
#include "engine/model/config_reading.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/core/error.h"

namespace nerrin {

// The text brings its own separator, as in ": mrope_section must have 3 entries". Callers go on as
// if this doesn't return.
void fail_config(const std::string& architecture, const std::string& text) {
  fail("nerrin: " + architecture + text);
}

// These tests accept a null pointer, so the result of find can be passed in unchecked.
bool is_object(const Json* value) { return value && value->kind == Json::Kind::Object; }
bool is_number(const Json* value) { return value && value->kind == Json::Kind::Number; }
bool is_string(const Json* value) { return value && value->kind == Json::Kind::String; }
bool is_bool(const Json* value) { return value && value->kind == Json::Kind::Bool; }
bool is_array(const Json* value) { return value && value->kind == Json::Kind::Array; }
bool is_null_or_absent(const Json* value) { return !value || value->kind == Json::Kind::Null; }

// The result refers into config, which must outlive it.
const Json& text_config_of(const Json& config) {
  const Json* text = config.find("text_config");
  return is_object(text) ? *text : config;
}

// The range is tested on the 64-bit value, before the cast could wrap it: 4294967360 would
// otherwise come out as 64.
int32_t int32_of(const Json& value, const char* key) {
  const int64_t v = value.as_int();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    fail(std::string("nerrin: json: key '") + key + "' is out of range");
  }
  return static_cast<int32_t>(v);
}

int32_t required_int(const Json& object, const char* key) { return int32_of(object.at(key), key); }

int32_t required_layer_count(const Json& object) {
  const int32_t layers = required_int(object, "num_hidden_layers");
  // Stops a tiny config from sizing huge per-layer tables. Negative counts pass and are left to
  // the caller.
  if (layers > kMaxLayers) {
    fail("nerrin: json: key 'num_hidden_layers' is out of range (at most " + std::to_string(kMaxLayers) + ")");
  }
  return layers;
}

double required_number(const Json& object, const char* key) { return object.at(key).as_number(); }

bool required_bool(const Json& object, const char* key) { return object.at(key).as_bool(); }

std::string required_string(const Json& object, const char* key) {
  return object.at(key).as_string();
}

// A value that isn't a number counts as absent, but a number out of range is still an error. The
// fallback is cast without a check, so it must fit in 32 bits.
int32_t int_or(const Json& object, const char* key, int64_t fallback) {
  const Json* value = object.find(key);
  return is_number(value) ? int32_of(*value, key) : static_cast<int32_t>(fallback);
}

std::string rope_type_of(const Json& rope) {
  if (const Json* type = rope.find("rope_type"); is_string(type)) return type->as_string();
  if (const Json* type = rope.find("type"); is_string(type)) return type->as_string();
  return "default";
}

// Picks the rotary settings for one kind of layer: rope_scaling first, then the entry for
// layer_type, then rope_parameters itself if it is flat. Null means that no block applies.
const Json* rope_block(const Json& text, const char* layer_type) {
  if (const Json* scaling = text.find("rope_scaling"); is_object(scaling)) return scaling;
  const Json* parameters = text.find("rope_parameters");
  if (!is_object(parameters)) return nullptr;
  if (const Json* per_type = parameters->find(layer_type); is_object(per_type)) return per_type;
  // Keyed by layer type but without this one: nothing applies to these layers.
  for (const char* type : {"full_attention", "sliding_attention", "linear_attention"}) {
    if (is_object(parameters->find(type))) return nullptr;
  }
  return parameters;
}

// The block's theta wins over the top-level one, which wins over the fallback.
double rope_theta_of(const Json& text, const Json* block, double fallback) {
  const double top = text.number_or("rope_theta", fallback);
  return block ? block->number_or("rope_theta", top) : top;
}

// The order is the reverse of rope_theta_of: here the top-level key wins over the block.
double partial_rotary_of(const Json& text, const Json* block) {
  if (const Json* top = text.find("partial_rotary_factor"); is_number(top)) return top->as_number();
  return block ? block->number_or("partial_rotary_factor", 1.0) : 1.0;
}

// The alias counts just when it is a number and key is not. If both are unusable, the error names
// key.
int32_t required_int_either(const Json& object, const char* key, const char* alias) {
  if (const Json* value = object.find(alias); is_number(value) && !is_number(object.find(key))) {
    return int32_of(*value, alias);
  }
  return required_int(object, key);
}

float round_to_bf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // The rounding below could carry a NaN into the sign bit: 0x7FFFFFFF would end up as -0.0.
  if (std::isnan(value)) {
    bits = 0x7FC00000u;
  } else {
    // Rounds to nearest, ties to even, by adding just under half a step plus the lowest kept bit.
    // 0x3F808000 is a tie with an even upper half and drops to 0x3F800000; 0x3F818000 rises to
    // 0x3F820000.
    bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

std::string model_type(const Json& config) {
  std::string type = config.string_or("model_type", "");
  if (const Json* text = config.find("text_config"); is_object(text)) {
    return text->string_or("model_type", type);
  }
  return type;
}

// second is consulted only if first lacks the key altogether; a null in first gives an empty list.
std::vector<int32_t> eos_ids(const Json& first, const Json& second) {
  const Json* value = first.find("eos_token_id");
  if (!value) value = second.find("eos_token_id");
  std::vector<int32_t> ids;
  if (is_number(value)) {
    ids.push_back(int32_of(*value, "eos_token_id"));
  } else if (is_array(value)) {
    for (const Json& id : value->as_array()) ids.push_back(int32_of(id, "eos_token_id"));
  }
  return ids;
}

// Fills scaling and returns the attention factor, which the caller has to store.
double parse_yarn(const Json& config, const Json& rope_scaling, RopeScaling& scaling) {
  scaling.type = RopeType::yarn;
  scaling.original_max_position_embeddings =
      required_number(rope_scaling, "original_max_position_embeddings");
  if (const Json* factor = rope_scaling.find("factor"); is_number(factor)) {
    scaling.factor = factor->as_number();
  } else {
    // No factor given, so it is the ratio of the lengths: 131072 over 32768 gives 4.
    scaling.factor = required_number(config, "max_position_embeddings") /
                     scaling.original_max_position_embeddings;
  }
  scaling.beta_fast = rope_scaling.number_or("beta_fast", 0);
  scaling.beta_slow = rope_scaling.number_or("beta_slow", 0);
  // Zero counts as unset for both betas.
  if (scaling.beta_fast == 0) scaling.beta_fast = 32;
  if (scaling.beta_slow == 0) scaling.beta_slow = 1;
  const Json* truncate = rope_scaling.find("truncate");
  scaling.truncate = is_bool(truncate) ? truncate->as_bool() : true;

  if (const Json* af = rope_scaling.find("attention_factor"); is_number(af) && af->as_number() != 0) {
    return af->as_number();
  }
  const double m = rope_scaling.number_or("mscale", 0);
  const double a = rope_scaling.number_or("mscale_all_dim", 0);
  const double f = scaling.factor;
  if (f <= 1) return 1.0;
  // With equal mscale values the quotient is 1. Without them, a factor of 4 gives 0.1 * ln 4 + 1,
  // about 1.139.
  if (m != 0 && a != 0) return (0.1 * m * std::log(f) + 1) / (0.1 * a * std::log(f) + 1);
  return 0.1 * std::log(f) + 1;
}

// The fallback comes back unchanged if the key is absent or null, so it needs three entries itself
// for the axis builders below.
std::vector<int32_t> mrope_section(const Json& rope, const std::string& name,
                                   std::vector<int32_t> fallback) {
  const Json* section = rope.find("mrope_section");
  if (is_null_or_absent(section)) return fallback;
  const auto& entries = section->as_array();
  if (entries.size() != 3) fail_config(name, ": mrope_section must have 3 entries");
  fallback.resize(std::max<size_t>(fallback.size(), 3));
  for (size_t i = 0; i < 3; ++i) {
    const int64_t v = entries[i].as_int();
    if (v < 0) fail_config(name, ": mrope_section entries must not be negative");
    fallback[i] = static_cast<int32_t>(v);
  }
  return fallback;
}

std::vector<int32_t> interleaved_mrope_axes(const Json& rope, const std::string& name,
                                            int32_t rotary_width,
                                            const std::vector<int32_t>& fallback) {
  if (const Json* interleaved = rope.find("mrope_interleaved"); !is_null_or_absent(interleaved)) {
    if (!is_bool(interleaved) || !interleaved->as_bool()) {
      fail_config(name, ": only interleaved M-RoPE is supported");
    }
  }
  const std::vector<int32_t> section = mrope_section(rope, name, fallback);
  const int64_t count = std::max(0, rotary_width / 2);
  std::vector<int32_t> axes(static_cast<size_t>(count), 0);
  // Axes cycle 0, 1, 2 until a section runs out, and the rest stays 0. With width 16 and section
  // [3,3,2] there are 8 slots, h_end is 8 and w_end is 6, giving 0 1 2 0 1 2 0 1. The first entry
  // isn't used.
  const int64_t h_end = std::min<int64_t>(count, 3 * int64_t{section[1]});
  const int64_t w_end = std::min<int64_t>(count, 3 * int64_t{section[2]});
  for (int64_t i = 1; i < h_end; i += 3) axes[i] = 1;
  for (int64_t i = 2; i < w_end; i += 3) axes[i] = 2;
  return axes;
}

std::vector<int32_t> chunked_mrope_axes(const Json& rope, const std::string& name,
                                        int32_t head_width, const std::vector<int32_t>& fallback) {
  if (flag(rope, "mrope_interleaved")) fail_config(name, ": only chunked M-RoPE is supported");
  const std::vector<int32_t> section = mrope_section(rope, name, fallback);
  const int64_t half = head_width / 2;
  // Added in 64 bits so that large entries can't overflow. The match guarantees that the axes fill
  // exactly half the head: [2,3,3] gives 0 0 1 1 1 2 2 2.
  if (int64_t{section[0]} + section[1] + section[2] != half) {
    fail_config(name, ": mrope_section must cover the head's " + std::to_string(half) +
                          " frequencies");
  }
  std::vector<int32_t> axes;
  axes.reserve(static_cast<size_t>(half));
  for (int32_t axis = 0; axis < 3; ++axis) axes.insert(axes.end(), section[axis], axis);
  return axes;
}

// Sets config.rope_theta and returns a reference into text, for the caller to read the M-RoPE keys
// from.
const Json& vl_rope_parameters(const Json& text, const std::string& name, double default_theta,
                               DecoderConfig& config) {
  const Json* rope = text.find("rope_scaling");
  if (!is_object(rope)) rope = text.find("rope_parameters");
  if (!is_object(rope)) fail_config(name, ": the text config has no rope_scaling or rope_parameters");
  config.rope_theta =
      static_cast<float>(rope->number_or("rope_theta", text.number_or("rope_theta", default_theta)));
  return *rope;
}

void read_required_sizes(const Json& text, DecoderConfig& config, bool intermediate) {
  config.vocab_size = required_int(text, "vocab_size");
  config.hidden_size = required_int(text, "hidden_size");
  if (intermediate) config.intermediate_size = required_int(text, "intermediate_size");
  config.num_hidden_layers = required_layer_count(text);
}

// hidden_size and num_attention_heads must be set before this call. Zero heads gives 0 instead of
// a division by zero.
int32_t head_dim_or_quotient(const Json& text, const DecoderConfig& config) {
  const int32_t heads = config.num_attention_heads;
  return int_or(text, "head_dim", heads > 0 ? config.hidden_size / heads : 0);
}

// An explicit list keeps its own length, whatever layers says, so the caller must compare the two.
std::vector<bool> sliding_layers_of(const Json& text, int32_t layers, int64_t pattern) {
  std::vector<bool> sliding;
  if (const Json* types = text.find("layer_types"); is_array(types)) {
    for (const Json& type : types->as_array()) sliding.push_back(type.as_string() == "sliding_attention");
  } else {
    for (int64_t j = 0; j < layers; ++j) sliding.push_back(!every_nth(j, pattern));
  }
  return sliding;
}

// Counts from one: period 6 hits j = 5 and 11. Period 0 hits nothing, which makes every layer
// sliding in sliding_layers_of.
bool every_nth(int64_t j, int64_t period) { return period != 0 && (j + 1) % period == 0; }

}  // namespace nerrin
