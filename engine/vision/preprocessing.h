#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/checkpoint.h"
#include "engine/core/json.h"
#include "engine/vision/vision_encoder.h"

// Shared steps of the towers whose checkpoints follow the video layout (a
// temporal patch axis and a spatial merge window): GLM-OCR and Qwen.
namespace nerrin::vision {

// The patch kernel `name` (channels-first (out, 3, temporal, patch, patch) or
// channels-last (out, temporal, patch, patch, 3)) summed over its frames, so
// a still image takes one frame: out x 3 x patch x patch floats laid out
// (output, colour, row, column).
std::vector<float> still_patch_weights(const Checkpoint& checkpoint, const std::string& name, std::int64_t out,
                                       std::int64_t patch, std::int64_t temporal);

// Rescale and per-channel mean/std of an image processor; `override` (may be
// null) wins over `primary` key by key. Defaults: 1/255 and the CLIP constants.
void read_clip_normalization(const Json& primary, const std::string& source, float& rescale, float (&mean)[3],
                             float (&std)[3], const Json* override_settings);

// The override's value for `key` when it holds one, else primary's, else null.
const Json* processor_setting(const Json& primary, const Json* override_settings, const char* key);

// One row of 3 x patch^2 floats (all red, then green, then blue) per whole
// patch, in merge-window order; each value (pixel * rescale - mean) / std.
std::vector<float> rgb_patch_rows(const Image& image, std::int32_t patch, std::int32_t merge, float rescale,
                                  const float (&mean)[3], const float (&std)[3]);

// Two-axis rotary tables for a rows x columns grid visited in merge-window
// order: dim / 2 entries per position (first half by row, second by column).
void axial_rope_tables(std::int32_t rows, std::int32_t columns, std::int32_t merge, std::int32_t dim, float* cosine,
                       float* sine);

}  // namespace nerrin::vision
