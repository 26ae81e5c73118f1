// The orientation tag of an EXIF block, as image files carry it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolvane::vlm {

// `tiff` is the EXIF data from its TIFF header on ("II*\0" or "MM\0*"); a
// leading "Exif\0\0" is skipped. Returns the orientation (1..8) of the first
// image directory, or 1 when the block is malformed or carries none. Every
// offset is checked against the block's size.
int exifOrientation(std::span<const std::uint8_t> tiff);

// Pixels stored width×height with EXIF orientation `orientation` (1..8, any
// other value is 1) made upright, `channels` bytes a pixel, rows top to
// bottom. Orientations 5 to 8 swap width and height.
std::vector<std::uint8_t> uprightPixels(std::span<const std::uint8_t> stored, std::int64_t width, std::int64_t height,
                                        int channels, int orientation);

}  // namespace tolvane::vlm
