#include "engine/vision/select_tower.h"

#include <array>
#include <functional>
#include <string_view>

#include "engine/core/error.h"
#include "engine/core/text_file.h"
#include "engine/vision/gemma4_vision.h"
#include "engine/vision/glm_ocr_vision.h"
#include "engine/vision/qwen_vision.h"
#include "engine/vision/siglip.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {
namespace {

const Json* vision_object(const Json& config) {
  const Json* v = config.find("vision_config");
  return v != nullptr && v->kind == Json::Kind::Object ? v : nullptr;
}

std::string vision_type(const Json& config) {
  const Json* v = vision_object(config);
  return v != nullptr ? v->string_or("model_type", "") : std::string();
}

}  // namespace

bool has_vision(const Json& config) { return vision_object(config) != nullptr; }

bool is_glm_ocr_vision(const Json& config) {
  return config.string_or("model_type", "") == "glm_ocr" && vision_object(config) != nullptr &&
         vision_type(config) == "glm_ocr_vision";
}

bool is_gemma4_vision(const Json& config) {
  return vision_object(config) != nullptr && vision_type(config) == "gemma4_vision";
}

bool is_qwen3_5_vision(const Json& config) {
  static constexpr std::array<std::string_view, 6> kTypes = {"qwen3_5", "qwen3_5_moe", "qwen3_vl",
                                                             "qwen3_vl_moe", "qwen2_5_vl", "qwen2_vl"};
  const std::string type = config.string_or("model_type", "");
  for (std::string_view t : kTypes) {
    if (type == t) return vision_object(config) != nullptr;
  }
  return false;
}

bool vision_supported(const Json& config) {
  return is_gemma4_vision(config) || is_glm_ocr_vision(config) || is_qwen3_5_vision(config) || is_siglip(config);
}

std::unique_ptr<VisionEncoder> VisionEncoder::load(const std::string& dir, const std::string& backend,
                                                   unsigned threads) {
  const Json config = Json::parse(read_text_file(dir + "/config.json"));
  if (!has_vision(config)) return nullptr;
  std::string b = backend;
  if (is_glm_ocr_vision(config)) {
    if (b != "cpu" && b != "auto") fail("nerrin: glm_ocr vision: the image encoder requires the CPU backend");
    return make_glm_ocr_vision_cpu(dir, config, threads);
  }
  // Weights load before the backend name is looked at. No GPU backend on
  // this platform: "auto" always means the CPU and "metal" is unavailable.
  std::function<std::unique_ptr<VisionEncoder>()> make_cpu;
  if (is_gemma4_vision(config)) {
    make_cpu = [w = Gemma4VisionWeights::load(dir, config), threads] { return make_gemma4_vision_cpu(w, threads); };
  } else if (is_qwen3_5_vision(config)) {
    make_cpu = [w = Qwen35VisionWeights::load(dir, config), threads] { return make_qwen3_5_vision_cpu(w, threads); };
  } else if (is_siglip(config)) {
    make_cpu = [w = SiglipWeights::load(dir, config), threads] { return make_siglip_cpu(w, threads); };
  } else {
    fail("nerrin: vision: unsupported vision tower '" + vision_type(config) + "'");
  }
  if (b == "auto") b = "cpu";
  if (b == "cpu") return make_cpu();
  fail("nerrin: unknown or unavailable backend '" + b + "'");
}

}  // namespace nerrin
