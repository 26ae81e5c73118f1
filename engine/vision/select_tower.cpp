/*
 * Chooses a vision tower from config.json and builds its encoder. The predicates recognise the
 * families by model_type fields, and VisionEncoder::load tries them in a fixed order, loads the
 * weights and then settles on the CPU or GPU maker. GPU makers come from a registry shared by the
 * process and guarded by a mutex; load takes a copy of it, so a registration counts only for loads
 * that reach that point later.
 */
#include "engine/vision/select_tower.h"

#include <array>
#include <functional>
#include <mutex>
#include <string_view>

#include "engine/core/error.h"
#include "engine/core/text_file.h"
#include "engine/vision/gemma4_vision.h"
#include "engine/vision/glm_ocr_vision.h"
#include "engine/vision/gpu_towers.h"
#include "engine/vision/qwen_vision.h"
#include "engine/vision/siglip.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {
namespace {

// A vision_config that is null, an array or another non-object counts as absent, so text-only
// configs may carry the key.
const Json* vision_object(const Json& config) {
  const Json* v = config.find("vision_config");
  return v != nullptr && v->kind == Json::Kind::Object ? v : nullptr;
}

// Gives an empty string both without a vision object and without a model_type in it; callers that
// must tell these apart test vision_object as well.
std::string vision_type(const Json& config) {
  const Json* v = vision_object(config);
  return v != nullptr ? v->string_or("model_type", "") : std::string();
}

// Constructed on first use, so registration from another library's static
// initialisation finds it ready.
struct TowerRegistry {
  std::mutex lock;
  GpuTowers towers;
};

TowerRegistry& tower_registry() {
  static TowerRegistry registry;
  return registry;
}

}  // namespace

// Replaces the whole set: entries left null here drop those of an earlier registration.
void register_gpu_towers(const GpuTowers& towers) {
  TowerRegistry& r = tower_registry();
  const std::lock_guard<std::mutex> hold(r.lock);
  r.towers = towers;
}

// Returns a copy made under the lock, so the caller can go on to slow work such as loading weights
// without holding it.
GpuTowers registered_gpu_towers() {
  TowerRegistry& r = tower_registry();
  const std::lock_guard<std::mutex> hold(r.lock);
  return r.towers;
}

bool has_vision(const Json& config) { return vision_object(config) != nullptr; }

bool is_glm_ocr_vision(const Json& config) {
  return config.string_or("model_type", "") == "glm_ocr" && vision_object(config) != nullptr &&
         vision_type(config) == "glm_ocr_vision";
}

bool is_gemma4_vision(const Json& config) {
  return vision_object(config) != nullptr && vision_type(config) == "gemma4_vision";
}

// The top-level model_type decides and the one inside vision_config is ignored. A qwen2_vl config
// whose vision type is siglip_vision_model therefore belongs here, and load must ask this before
// is_siglip.
bool is_qwen3_5_vision(const Json& config) {
  static constexpr std::array<std::string_view, 6> kTypes = {"qwen3_5", "qwen3_5_moe", "qwen3_vl",
                                                             "qwen3_vl_moe", "qwen2_5_vl", "qwen2_vl"};
  const std::string type = config.string_or("model_type", "");
  for (std::string_view t : kTypes) {
    if (type == t) return vision_object(config) != nullptr;
  }
  return false;
}

// Judges only the type fields. A config accepted here can still fail in load, as an empty
// vision_config does when its sizes are read.
bool vision_supported(const Json& config) {
  return is_gemma4_vision(config) || is_glm_ocr_vision(config) || is_qwen3_5_vision(config) || is_siglip(config);
}

std::unique_ptr<VisionEncoder> VisionEncoder::load(const std::string& dir, const std::string& backend,
                                                   unsigned threads) {
  const Json config = Json::parse(read_text_file(dir + "/config.json"));
  if (!has_vision(config)) return nullptr;
  std::string b = backend;
  if (is_glm_ocr_vision(config)) {
    // This family has no GPU path, so "auto" means the CPU and other names are refused before any
    // weights are read.
    if (b != "cpu" && b != "auto") fail("nerrin: glm_ocr vision: the image encoder requires the CPU backend");
    return make_glm_ocr_vision_cpu(dir, config, threads);
  }
  // Weights load before the backend name is looked at. "metal" takes a GPU
  // tower when the GPU library registered one for the family (a software
  // device included); "auto" takes it only on a hardware GPU, as the decoder does.
  const GpuTowers gpu = registered_gpu_towers();
  // Both makers capture the loaded weights, so whichever runs needs no second load. make_gpu stays
  // empty when no tower is registered for the family, and the backend choice below relies on that.
  std::function<std::unique_ptr<VisionEncoder>()> make_cpu, make_gpu;
  if (is_gemma4_vision(config)) {
    auto w = Gemma4VisionWeights::load(dir, config);
    make_cpu = [w, threads] { return make_gemma4_vision_cpu(w, threads); };
    if (gpu.gemma4 != nullptr) make_gpu = [w, f = gpu.gemma4] { return f(w); };
  } else if (is_qwen3_5_vision(config)) {
    auto w = Qwen35VisionWeights::load(dir, config);
    make_cpu = [w, threads] { return make_qwen3_5_vision_cpu(w, threads); };
    if (gpu.qwen != nullptr) make_gpu = [w, f = gpu.qwen] { return f(w); };
  } else if (is_siglip(config)) {
    auto w = SiglipWeights::load(dir, config);
    make_cpu = [w, threads] { return make_siglip_cpu(w, threads); };
    if (gpu.siglip != nullptr) make_gpu = [w, f = gpu.siglip] { return f(w); };
  } else {
    // Every branch that goes on has set make_cpu, so the CPU call below never meets an empty
    // function.
    fail("nerrin: vision: unsupported vision tower '" + vision_type(config) + "'");
  }
  // The device is queried only when a GPU maker exists and a query function was registered;
  // otherwise "auto" settles on the CPU.
  if (b == "auto") b = make_gpu && gpu.hardware_gpu != nullptr && gpu.hardware_gpu() ? "metal" : "cpu";
  if (b == "cpu") return make_cpu();
  if (b == "metal" && make_gpu) return make_gpu();
  fail("nerrin: unknown or unavailable backend '" + b + "'");
}

}  // namespace nerrin
