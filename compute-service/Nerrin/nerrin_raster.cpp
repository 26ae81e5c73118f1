/*
 * Turns a decoded RGBA image into RGB bytes of the exact size the engine asks for.
 * rasterizeForNerrin gets that size and a token count from the library's geometry function, checks
 * them against the limits, and only then calls renderRgbOverWhite, so no buffer is allocated for a
 * size over budget. The renderer resamples premultiplied floats in two passes with weights from
 * boxSpans and blends over white at the end.
 */
#include "compute-service/Nerrin/nerrin_raster.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::compute {
namespace {

[[noreturn]] void refuse() { throw PilotError(PilotErrorKind::refused); }

// Accepts whole numbers within the int32 range and leaves out untouched otherwise: 640.5 fails
// because its floor is 640. The range test must precede the cast, since converting an out-of-range
// double to an integer is undefined.
bool exactInt32(double v, std::int32_t& out) {
  if (!std::isfinite(v) || v != std::floor(v)) return false;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// Weights of a box filter mapping `source` samples onto `target` samples: each
// target sample averages the source span it covers (area resampling, which
// also serves upscaling as a sharp nearest-area filter).
struct Span {
  std::int32_t first = 0;
  std::vector<float> weights;
};

// With source 3 and target 2 the scale is 1.5. Target 0 covers 0 to 1.5, giving first 0 and
// weights 1 and 0.5, normalised to 2/3 and 1/3; target 1 covers 1.5 to 3, giving first 1 and
// weights 1/3 and 2/3.
std::vector<Span> boxSpans(std::int32_t source, std::int32_t target) {
  std::vector<Span> spans(static_cast<std::size_t>(target));
  const double scale = static_cast<double>(source) / target;
  for (std::int32_t t = 0; t < target; ++t) {
    double lo = t * scale;
    double hi = (t + 1) * scale;
    auto first = static_cast<std::int32_t>(std::floor(lo));
    // Rounding can push hi slightly past source, and ceil would then name a sample beyond the end;
    // the min keeps the index inside.
    auto last = std::min(source - 1, static_cast<std::int32_t>(std::ceil(hi)) - 1);
    Span& span = spans[static_cast<std::size_t>(t)];
    span.first = first;
    double total = 0;
    for (std::int32_t s = first; s <= last; ++s) {
      double w = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
      span.weights.push_back(static_cast<float>(w));
      total += w;
    }
    // Weights that sum to one keep a flat colour unchanged at any scale.
    for (float& w : span.weights) w = static_cast<float>(w / total);
  }
  return spans;
}

}  // namespace

std::vector<std::uint8_t> renderRgbOverWhite(const NerrinImage& image, std::int32_t width, std::int32_t height) {
  const std::int32_t sw = image.pixelWidth;
  const std::int32_t sh = image.pixelHeight;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> rgb(pixels * 3, 255);
  // A direct caller with an empty or mismatched source gets a plain white image;
  // rasterizeForNerrin refuses such a source beforehand.
  if (sw < 1 || sh < 1 || image.rgba.size() != static_cast<std::size_t>(sw) * sh * 4) return rgb;

  // Premultiplied floats so transparent pixels carry no colour into their
  // neighbours, resampled rows first, then columns.
  std::vector<float> premul(static_cast<std::size_t>(sw) * sh * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(sw) * sh; ++i) {
    float a = image.rgba[i * 4 + 3] / 255.0f;
    // Colour stays on the 0 to 255 scale while alpha is 0 to 1, which the white blend below relies
    // on.
    for (int c = 0; c < 3; ++c) premul[i * 4 + c] = image.rgba[i * 4 + c] * a;
    premul[i * 4 + 3] = a;
  }
  auto xs = boxSpans(sw, width);
  auto ys = boxSpans(sh, height);
  // Already at the target width but still at the source height; the second pass shrinks or
  // stretches the columns.
  std::vector<float> rows(static_cast<std::size_t>(width) * sh * 4, 0.0f);
  for (std::int32_t y = 0; y < sh; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const Span& span = xs[static_cast<std::size_t>(x)];
      float* out = &rows[(static_cast<std::size_t>(y) * width + x) * 4];
      for (std::size_t k = 0; k < span.weights.size(); ++k) {
        const float* in = &premul[(static_cast<std::size_t>(y) * sw + span.first + k) * 4];
        for (int c = 0; c < 4; ++c) out[c] += in[c] * span.weights[k];
      }
    }
  }
  for (std::int32_t y = 0; y < height; ++y) {
    const Span& span = ys[static_cast<std::size_t>(y)];
    for (std::int32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < span.weights.size(); ++k) {
        const float* in = &rows[((span.first + k) * static_cast<std::size_t>(width) + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += in[c] * span.weights[k];
      }
      std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Premultiplied colour over white is colour plus the uncovered share of 255. Black with
      // alpha 128 gives 0 + 255 * (1 - 128/255) = 127.
      float white = 255.0f * (1.0f - std::clamp(acc[3], 0.0f, 1.0f));
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::lround(std::clamp(acc[c] + white, 0.0f, 255.0f)));
    }
  }
  return rgb;
}

NerrinRaster rasterizeForNerrin(const NerrinImageInput& input, const std::string& modelId,
                                const NerrinModelPolicy& policy, const std::string& digest,
                                const NerrinLibrary& library, NerrinService* service) {
  auto geometry = library.imageGeometry();
  if (geometry == nullptr) refuse();
  std::int32_t sourceWidth = 0;
  std::int32_t sourceHeight = 0;
  if (!exactInt32(input.image.width, sourceWidth) || !exactInt32(input.image.height, sourceHeight)) refuse();
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t tokens = 0;
  // The three outputs are used only after a zero result.
  if (geometry(service, modelId.c_str(), policy.revision.c_str(), digest.c_str(), policy.adapterId.c_str(),
               sourceWidth, sourceHeight, &width, &height, &tokens) != 0) {
    refuse();
  }
  if (width < 1 || height < 1 || tokens < 1 || tokens > kNerrinMaxImageTokens) refuse();
  // Widened before multiplying, because the product of two int32 sizes can overflow 32 bits.
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  // A caller may raise the budget above the default, but not past the hard maximum. Zero or a
  // negative value refuses every image, since pixels is at least 1 here.
  const std::int64_t limit =
      input.maxPixels ? std::min(*input.maxPixels, kNerrinHardMaxPixels) : kNerrinDefaultMaxPixels;
  if (pixels > limit) refuse();
  const NerrinImage& image = input.image;
  // Without this check the renderer would answer a mismatched buffer with a white image instead of
  // an error.
  if (image.pixelWidth < 1 || image.pixelHeight < 1 ||
      image.rgba.size() != static_cast<std::size_t>(image.pixelWidth) * image.pixelHeight * 4) {
    refuse();
  }
  return NerrinRaster{width, height, renderRgbOverWhite(image, width, height)};
}

}  // namespace tolvane::compute
