#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/model_api/prompt_injection.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {

// Matches each image's features to its run of image tokens in `prompt` (the
// caller expanded each placeholder into exactly that image's token count)
// and builds the injection for the next prefill; `offset` is the decoder's
// current position. `grids` is empty or one (rows, columns) per image and is
// passed through. Every count and size is checked; the arguments are never
// modified and every feature float is copied once.
PromptInjection place_images(const std::vector<int>& prompt, std::int32_t offset, std::int32_t image_token,
                             std::int32_t row_width, const std::vector<ImageFeatures>& features,
                             const std::vector<std::pair<std::int32_t, std::int32_t>>& grids);

}  // namespace nerrin
