#pragma once

#include <memory>
#include <string>

#include "engine/core/json.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {

// The GLM-OCR image tower (CPU only): images resized to multiples of
// patch * merge within the processor's pixel range; one output row per
// merge x merge group of patches, with a (rows, columns) token grid.
std::unique_ptr<VisionEncoder> make_glm_ocr_vision_cpu(const std::string& dir, const Json& config, unsigned threads);

}  // namespace nerrin
