// Image files and PDF pages turned into upright RGB pictures whose pixel
// count stays within a budget, a PDF's pages rendered onto white.
//
// A file's dimensions are read from its header and checked before any pixel
// buffer exists: a few kilobytes can claim gigapixels. JPEG is decoded at a
// reduced DCT scale and WebP scaled inside its decoder whenever the budget
// allows, so a large photograph is never held at full resolution; PNG and
// HEIF, which decode whole, are refused past kMaxDecodedPixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/exec/cancel_token.h"

namespace tolvane::vlm {

// Rows top to bottom, three bytes (R, G, B) per pixel, no padding.
struct RgbImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// The one input error of document decoding: the handler maps it onto its
// contract's invalid-input case (internal: platform/error/error_domains.h).
class DocumentInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kDefaultPixelBudget = 3'211'264;
inline constexpr int kMaxImagesPerJob = 16;
// The most pixels a decoder may produce before the picture is reduced to its
// budget (120 MB as RGB). Past it a file is refused without being decoded.
inline constexpr std::int64_t kMaxDecodedPixels = 40'000'000;

enum class ImageFormat { jpeg, png, webp, heif, gif, bmp, tiff };

// What a file's header says, read without decoding pixels.
struct ImageProbe {
  ImageFormat format = ImageFormat::jpeg;
  std::int64_t width = 0;   // as stored, before the orientation is applied
  std::int64_t height = 0;
  int orientation = 1;      // EXIF orientation 1..8; 1 when absent
};

// How one image is decoded and brought to its budget.
struct DecodePlan {
  int jpegScaleDenominator = 1;  // 1, 2, 4 or 8
  std::int64_t decodedWidth = 0;  // what the decoder produces
  std::int64_t decodedHeight = 0;
  std::int64_t targetWidth = 0;  // as stored (before orientation)
  std::int64_t targetHeight = 0;
  std::uint8_t background = 255;  // the grey level transparent areas are composed onto
};

// The longest edge a picture of width x height may keep within `pixels`:
// the longer side when it fits, else the longer side scaled by
// sqrt(pixels / area), rounded down, at least 1.
std::int64_t boundedMaximumDimension(std::int64_t width, std::int64_t height, std::int64_t pixels);

// Box-filtered reduction to width x height (each at most the source's): every
// source pixel counts by the area it covers in the output, so thin lines and
// text survive better than with sampling.
RgbImage reduceImage(const RgbImage& source, std::int64_t width, std::int64_t height);

// Throws DocumentInputError for an unknown format, an unreadable header or
// non-positive dimensions.
ImageProbe probeImage(std::span<const std::uint8_t> bytes);

// Throws DocumentInputError when even the smallest decode would pass
// kMaxDecodedPixels.
DecodePlan planDecode(const ImageProbe& probe, std::int64_t maximumPixels);

// One image file: upright, aspect kept, longer edge at most the bounded
// maximum dimension; a picture within the budget keeps its size. Transparent
// pixels are composed onto the grey level `background` (white unless the
// caller says otherwise). Throws DocumentInputError.
RgbImage decodeImage(std::span<const std::uint8_t> bytes, std::int64_t maximumPixels, std::uint8_t background = 255);

// A document is a PDF when its bytes start with "%PDF-" or its file name ends
// in ".pdf" (any case).
bool isPdf(std::span<const std::uint8_t> bytes, const std::optional<std::string>& filename);

// How long one PDF page may take to draw.
inline constexpr std::chrono::milliseconds kPdfPageTimeLimit{5000};

// Every page of a PDF, rendered at the bounded size of its media box onto
// white, appended to `images`. `pixelsPerPoint` sets the resolution before
// the bound (1: one pixel per point, 200/72: 200 dots per inch). Throws DocumentInputError for an unreadable or
// locked document, a document without pages, a document with more pages than
// the list has room for (counted before any page is drawn), or a page that
// takes longer than `pageLimit` to draw. A cancelled token (checked before
// each page) throws exec::CancellationError.
void rasterizePdf(std::span<const std::uint8_t> bytes, int maximumImages, std::int64_t maximumPixels,
                  std::vector<RgbImage>& images, const exec::CancelToken& token,
                  std::chrono::milliseconds pageLimit = kPdfPageTimeLimit, double pixelsPerPoint = 1.0);

}  // namespace tolvane::vlm
