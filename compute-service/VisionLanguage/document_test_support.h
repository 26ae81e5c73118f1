// Image files and PDFs written by tests: JPEG (optionally with an EXIF
// orientation), PNG (optionally with alpha and an eXIf orientation), WebP,
// and PDFs whose pages share one media box and content stream.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvane::vlm::testing {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::function<std::array<std::uint8_t, 3>(int x, int y)>;

Bytes jpeg(int width, int height, const Pixel& pixel, int orientation = 1, int quality = 90);
// RGBA pixels (alpha from `alpha`, 255 when absent); eXIf orientation when not 1.
Bytes png(int width, int height, const Pixel& pixel, int orientation = 1,
          const std::function<std::uint8_t(int, int)>& alpha = {});
Bytes webp(int width, int height, const Pixel& pixel);
// A GIF of one frame whose palette holds the image's colours (at most 256),
// optionally interlaced.
Bytes gif(int width, int height, const Pixel& pixel, bool interlaced = false);
// A 24-bit uncompressed BMP, rows bottom-up.
Bytes bmp(int width, int height, const Pixel& pixel);
// An RGB TIFF, one strip per row.
Bytes tiff(int width, int height, const Pixel& pixel);
// A white PNG with about `speckles` thousand black pixels at fixed
// pseudo-random places: a scan of a page with no text on it.
Bytes speckledPng(int width, int height, int speckles);
// A PDF of `pages` pages, each with the same media box and content stream.
Bytes pdf(int pages, int width, int height, const std::string& content = "");

}  // namespace tolvane::vlm::testing
