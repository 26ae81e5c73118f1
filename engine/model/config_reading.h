#pragma once

// Helpers shared by the per-family configuration readers and the tensor
// binding. Not part of the library's surface: only engine/model includes this.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/json.h"
#include "engine/model/decoder_config.h"

namespace nerrin {

// Throws Error "nerrin: " + architecture (or a tensor prefix) + text.
[[noreturn]] void fail_config(const std::string& architecture, const std::string& text);

bool is_object(const Json* value);
bool is_number(const Json* value);
bool is_string(const Json* value);
bool is_bool(const Json* value);
bool is_array(const Json* value);
bool is_null_or_absent(const Json* value);

// The `text_config` object when there is one, else the configuration itself.
const Json& text_config_of(const Json& config);

// The integer of value, read from key; fails when it does not fit 32 bits
// (it would otherwise wrap silently into a plausible size).
int32_t int32_of(const Json& value, const char* key);

// Required keys: a missing key or a wrong kind fails with the accessor's message.
int32_t required_int(const Json& object, const char* key);

// The most layers a configuration may claim: past any published decoder (a
// few hundred at most), and a claim of millions would have every per-layer
// table sized and checked from a few bytes of JSON.
inline constexpr int32_t kMaxLayers = 4096;

// Required num_hidden_layers, at most kMaxLayers.
int32_t required_layer_count(const Json& object);
double required_number(const Json& object, const char* key);
bool required_bool(const Json& object, const char* key);
std::string required_string(const Json& object, const char* key);
int32_t int_or(const Json& object, const char* key, int64_t fallback);

// A rotary block's type: its "rope_type" string, else its "type" string, else "default".
std::string rope_type_of(const Json& rope);

// The rotary block of the layers of `layer_type`, in either schema a config.json
// comes in: the older `rope_scaling` object, else transformers 5's
// `rope_parameters` (flat, or keyed by layer type). Null when there is none.
const Json* rope_block(const Json& text, const char* layer_type = "full_attention");

// rope_theta from the rotary block when it carries one, else the top level's, else fallback.
double rope_theta_of(const Json& text, const Json* block, double fallback);

// partial_rotary_factor from the top level, else from the rotary block, else 1.
double partial_rotary_of(const Json& text, const Json* block);

// The integer under `key`, else under the newer schema's `alias`; fails naming
// `key` when neither is there.
int32_t required_int_either(const Json& object, const char* key, const char* alias);

// Rounds a float to bfloat16 precision (nearest, ties to even), kept as a float.
float round_to_bf16(float value);

// The configuration's model type: text_config's when it names one, else the top level's.
std::string model_type(const Json& config);

// End-of-sequence ids from `first`, or from `second` when `first` lacks the key.
std::vector<int32_t> eos_ids(const Json& first, const Json& second);

// Fills `scaling` from a YaRN rope_scaling object; returns the attention factor.
double parse_yarn(const Json& config, const Json& rope_scaling, RopeScaling& scaling);

// The rotary block's three M-RoPE section sizes, or `fallback` when it names none.
std::vector<int32_t> mrope_section(const Json& rope, const std::string& name,
                                   std::vector<int32_t> fallback);

// Position axis per rotary frequency: interleaved (t, h, w, t, h, w, ...) or
// chunked (all t, then all h, then all w).
std::vector<int32_t> interleaved_mrope_axes(const Json& rope, const std::string& name,
                                            int32_t rotary_width,
                                            const std::vector<int32_t>& fallback);
std::vector<int32_t> chunked_mrope_axes(const Json& rope, const std::string& name,
                                        int32_t head_width, const std::vector<int32_t>& fallback);

// The rotary block of a vision-language text configuration; sets rope_theta.
const Json& vl_rope_parameters(const Json& text, const std::string& name, double default_theta,
                               DecoderConfig& config);

// Required vocab_size, hidden_size, intermediate_size (unless told not to)
// and num_hidden_layers, read in that order.
void read_required_sizes(const Json& text, DecoderConfig& config, bool intermediate = true);

// The head_dim key when it is a number, else hidden_size / num_attention_heads.
int32_t head_dim_or_quotient(const Json& text, const DecoderConfig& config);

// One sliding flag per entry of `layer_types` when it is an array (sliding
// exactly for "sliding_attention"), else layer j is sliding unless (j + 1)
// is a multiple of `pattern`.
std::vector<bool> sliding_layers_of(const Json& text, int32_t layers, int64_t pattern);

// Layer j (0-based) is a "pattern layer" when (j + 1) is a multiple of `period`;
// a period of 0 matches no layer. Used for sliding/full and dense/expert rhythms.
bool every_nth(int64_t j, int64_t period);

// Family readers.
DecoderConfig gemma3_config(const Json& config);
DecoderConfig llama_family_config(const Json& config, const std::string& name, bool allow_mrope);
DecoderConfig gemma4_config(const Json& config);
DecoderConfig deepseek_config(const Json& config);
DecoderConfig qwen3_5_config(const Json& config);
DecoderConfig corvid_plume_config(const Json& config);
DecoderConfig qwen3_vl_config(const Json& config);
DecoderConfig qwen2_5_vl_config(const Json& config);
DecoderConfig glm_ocr_text_config(const Json& config);

}  // namespace nerrin
