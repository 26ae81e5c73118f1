#pragma once

#include "engine/core/json.h"

namespace nerrin {

// config.json has a "vision_config" object.
bool has_vision(const Json& config);
// Some tower family accepts the config.
bool vision_supported(const Json& config);

bool is_glm_ocr_vision(const Json& config);
bool is_gemma4_vision(const Json& config);
bool is_qwen3_5_vision(const Json& config);

}  // namespace nerrin
