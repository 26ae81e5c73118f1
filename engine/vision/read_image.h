#pragma once

#include <cstdint>
#include <string>

#include "engine/vision/vision_encoder.h"

namespace nerrin {

// Reads a PPM image with byte samples ("P6", maxval 255) of any size, or raw
// headerless RGB8 of fixed_side x fixed_side pixels (fixed_side: the tower's
// fixed_size(), below 1 when its sizes vary). No resampling, no colour
// conversion, no compressed formats. Files above kMaxImageFileBytes are
// refused before anything is read.
Image read_image(const std::string& path, std::int32_t fixed_side);

// 65536 x 65536 RGB8 would be 12 GiB; nothing a tower takes comes near this.
inline constexpr std::uint64_t kMaxImageFileBytes = 256ull << 20;

}  // namespace nerrin
