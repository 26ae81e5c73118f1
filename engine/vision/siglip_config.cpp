/*
 * Turns config.json and the optional preprocessor settings into a checked SiglipConfig. from_json
 * first refuses models it cannot run, then reads the sizes, checks that they divide evenly, and
 * last applies the pixel scaling settings. The tower code relies on these checks for its exact
 * divisions.
 */
#include <cmath>

#include "engine/core/error.h"
#include "engine/vision/siglip.h"

namespace nerrin {
namespace {

// For required fields: at raises an error on a missing key, where int_or would put in a default.
std::int32_t int_field(const Json& object, const char* key) { return static_cast<std::int32_t>(object.at(key).as_int()); }

std::string vision_model_type(const Json& config, const std::string& fallback) {
  const Json* v = config.find("vision_config");
  return v != nullptr && v->kind == Json::Kind::Object ? v->string_or("model_type", fallback) : fallback;
}

// Leaves out untouched when the key is missing or not an array, so the defaults in SiglipConfig
// stand. An array of another length is an error.
void read_three(const Json& pre, const char* key, float (&out)[3]) {
  const Json* v = pre.find(key);
  if (v == nullptr || v->kind != Json::Kind::Array) return;
  if (v->array.size() != 3) fail(std::string("nerrin: vision: ") + key + " must have 3 values");
  for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(v->array[static_cast<std::size_t>(i)].as_number());
}

}  // namespace

// A vision object without a model_type counts as SigLIP, so even an empty one is accepted here.
bool is_siglip(const Json& config) {
  const Json* v = config.find("vision_config");
  if (v == nullptr || v->kind != Json::Kind::Object) return false;
  return vision_model_type(config, "siglip_vision_model") == "siglip_vision_model";
}

// 256 gives 16. A count that is not a square also gives a number, such as 16 for 250, so from_json
// squares the result and compares.
std::int32_t SiglipConfig::tokens_per_side() const {
  return static_cast<std::int32_t>(std::round(std::sqrt(static_cast<double>(mm_tokens_per_image))));
}

SiglipConfig SiglipConfig::from_json(const Json& config, const Json* preprocessor) {
  if (!is_siglip(config)) fail("nerrin: config.json has no SigLIP vision_config");
  std::string model_type = config.string_or("model_type", "");
  // is_siglip looks only at the vision part; this narrows the accepted models to Gemma 3.
  if (model_type != "gemma3") fail("nerrin: vision: only Gemma 3's image path is supported yet, not '" + model_type + "'");
  const Json& v = config.at("vision_config");
  const Json* act = v.find("hidden_act");
  if (act != nullptr && (act->kind != Json::Kind::String || act->string != "gelu_pytorch_tanh")) {
    fail("nerrin: vision: unsupported activation " + (act->kind == Json::Kind::String ? act->string : std::string()));
  }
  if (v.int_or("num_channels", 3) != 3) fail("nerrin: vision: images must have 3 channels");
  SiglipConfig c;
  c.hidden_size = int_field(v, "hidden_size");
  c.intermediate_size = int_field(v, "intermediate_size");
  c.num_hidden_layers = int_field(v, "num_hidden_layers");
  c.num_attention_heads = int_field(v, "num_attention_heads");
  c.image_size = static_cast<std::int32_t>(v.int_or("image_size", 224));
  c.patch_size = int_field(v, "patch_size");
  c.layer_norm_eps = static_cast<float>(v.number_or("layer_norm_eps", 1e-6));
  c.mm_tokens_per_image = static_cast<std::int32_t>(config.int_or("mm_tokens_per_image", 256));
  c.image_token_id = int_field(config, "image_token_index");
  const Json* text = config.find("text_config");
  // The text width comes from text_config when there is one, otherwise from the top level.
  c.text_hidden_size = int_field(text != nullptr ? *text : config, "hidden_size");
  // The head count is tested before the remainder is taken, which keeps a zero from becoming a
  // divisor. The patch_size and k tests below are ordered the same way.
  if (c.hidden_size < 1 || c.num_attention_heads < 1 || c.hidden_size % c.num_attention_heads != 0) {
    fail("nerrin: vision: hidden_size must be a multiple of the head count");
  }
  if (c.patch_size < 1 || c.image_size % c.patch_size != 0) {
    fail("nerrin: vision: image_size must be a multiple of patch_size");
  }
  const std::int32_t k = c.tokens_per_side();
  // With image_size 896 and patch_size 14 the grid side is 64. 256 tokens give k = 16, and 64 % 16
  // is 0, so each token pools a 4 x 4 window.
  if (k < 1 || k * k != c.mm_tokens_per_image || c.grid_side() % k != 0) {
    fail("nerrin: vision: mm_tokens_per_image must be a square whose side divides the patch grid");
  }
  // Layer and width counts are checked too, so a hostile config cannot ask
  // for absurd buffers before a tensor is read.
  if (c.num_hidden_layers < 0 || c.intermediate_size < 1 || c.text_hidden_size < 1 || c.image_size < 1) {
    fail("nerrin: vision: tower sizes must be positive");
  }
  if (preprocessor == nullptr) return c;
  const Json& pre = *preprocessor;
  if (const Json* size = pre.find("size"); size != nullptr && size->kind == Json::Kind::Object) {
    // A missing height or width takes image_size as its default and so counts as a match.
    if (size->int_or("height", c.image_size) != c.image_size || size->int_or("width", c.image_size) != c.image_size) {
      fail("nerrin: vision: preprocessor size does not match vision_config.image_size");
    }
  }
  const Json* do_rescale = pre.find("do_rescale");
  // Only an explicit false turns rescaling off; a missing or non-boolean value leaves it on.
  // do_normalize is treated the same way.
  if (do_rescale != nullptr && do_rescale->kind == Json::Kind::Bool && !do_rescale->boolean) {
    c.rescale_factor = 1.0f;
  } else {
    c.rescale_factor = static_cast<float>(pre.number_or("rescale_factor", 0.00392156862745098));
  }
  const Json* do_normalize = pre.find("do_normalize");
  if (do_normalize != nullptr && do_normalize->kind == Json::Kind::Bool && !do_normalize->boolean) {
    for (int i = 0; i < 3; ++i) {
      // A mean of 0 and a deviation of 1 make (x - mean) / std leave each value as it is.
      c.image_mean[i] = 0.0f;
      c.image_std[i] = 1.0f;
    }
  } else {
    read_three(pre, "image_mean", c.image_mean);
    read_three(pre, "image_std", c.image_std);
  }
  return c;
}

}  // namespace nerrin
