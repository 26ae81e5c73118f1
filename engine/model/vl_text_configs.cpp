// Text decoders of the vision-language families: llama-family layers whose
// rotary positions carry three axes (time, height, width).

#include <cmath>

#include "engine/core/error.h"
#include "engine/model/config_reading.h"

namespace nerrin {

// Only the model type qwen3_vl_moe_text selects the mixture-of-experts layout; other values are
// read as the dense qwen3 one.
DecoderConfig qwen3_vl_config(const Json& config) {
  const Json& t = text_config_of(config);
  const bool moe = model_type(config) == "qwen3_vl_moe_text";
  DecoderConfig c = llama_family_config(t, moe ? "qwen3_moe" : "qwen3", false);
  const std::string name = moe ? "qwen3_vl_moe" : "qwen3_vl";
  const Json& rope = vl_rope_parameters(t, name, 500000, c);
  if (const std::string type = rope_type_of(rope); type != "default") {
    fail_config(name, ": rope type '" + type + "' is not supported");
  }
  c.mrope_axes = interleaved_mrope_axes(rope, name, c.head_dim, {24, 20, 20});
  c.deepstack = true;
  c.architecture = name;
  return c;
}

DecoderConfig qwen2_5_vl_config(const Json& config) {
  const Json& t = text_config_of(config);
  std::string name = model_type(config);
  // Drops the five characters of the suffix, so qwen2_5_vl_text is reported in errors and stored
  // as the architecture under the name qwen2_5_vl.
  if (name.ends_with("_text")) name.resize(name.size() - 5);
  DecoderConfig c = llama_family_config(t, "qwen2", true);
  // The head count is tested first so that the modulo and the division cannot divide by zero. A
  // hidden_size of 1536 with 12 heads, for example, requires a head_dim of 128.
  if (c.num_attention_heads < 1 || c.hidden_size % c.num_attention_heads != 0 ||
      c.head_dim != c.hidden_size / c.num_attention_heads) {
    fail_config(name, ": head_dim must be hidden_size / num_attention_heads");
  }
  // The check applies only when layer_types is an array. One entry that is not the string
  // full_attention rejects the whole config.
  if (const Json* types = t.find("layer_types"); is_array(types)) {
    for (const Json& type : types->as_array()) {
      if (!is_string(&type) || type.as_string() != "full_attention") {
        fail_config(name, ": sliding-window layers are not supported");
      }
    }
  }
  const Json& rope = vl_rope_parameters(t, name, 1000000, c);
  // Accepts mrope besides default, unlike qwen3_vl_config, which takes default only.
  if (const std::string type = rope_type_of(rope); type != "default" && type != "mrope") {
    fail_config(name, ": rope type '" + type + "' is not supported");
  }
  c.mrope_axes = chunked_mrope_axes(rope, name, c.head_dim, {16, 24, 24});
  c.architecture = name;
  return c;
}

DecoderConfig glm_ocr_text_config(const Json& config) {
  const Json& t = text_config_of(config);
  DecoderConfig c = llama_family_config(t, "glm_ocr", false);
  const double eps = t.number_or("rms_norm_eps", 1e-5);
  // The negated comparison also rejects NaN, which compares false with everything, and isfinite
  // then catches infinity.
  if (!(eps > 0) || !std::isfinite(eps)) fail("nerrin: glm_ocr: invalid RMSNorm epsilon");
  c.rms_norm_eps = static_cast<float>(eps);
  const Json& rope = vl_rope_parameters(t, "glm_ocr", 10000, c);
  // Keys that are absent fall back to the unscaled defaults and pass.
  if (rope.string_or("rope_type", "default") != "default" ||
      c.rope_scaling.type != RopeType::none || rope.number_or("partial_rotary_factor", 1.0) != 1.0) {
    fail("nerrin: glm_ocr: expected full, unscaled rotary positions");
  }
  // Rotary embedding turns components in pairs, so an odd head_dim has no valid layout.
  if (c.head_dim <= 0 || c.head_dim % 2 != 0 || !(c.rope_theta > 0) || !std::isfinite(c.rope_theta)) {
    fail("nerrin: glm_ocr: invalid rotary head dimensions or frequency base");
  }
  c.sandwich_norms = true;
  c.rope_even_odd = true;
  c.mrope_axes = chunked_mrope_axes(rope, "glm_ocr", c.head_dim, {16, 24, 24});
  c.eos_token_ids = eos_ids(config, t);
  return c;
}

}  // namespace nerrin
