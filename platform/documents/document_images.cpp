/*
 * Turns encoded image bytes into an upright RGB picture with a bounded pixel count. The header is
 * probed first, a plan then fixes the decoded and target sizes, the codec decodes to that plan,
 * and the result is box-filtered down and finally turned by its EXIF orientation. Plan sizes refer
 * to the picture as stored, so turning has to come last. No state is kept between calls, and input
 * that is refused ends in DocumentInputError.
 */
#include "platform/documents/document_images.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/documents/exif_orientation.h"
#include "platform/documents/image_codecs.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane::vlm {
namespace {

// One source index's share of the output indices it overlaps when n source
// samples are averaged down to m (m <= n): at most two.
struct Share {
  std::int64_t first = 0;
  double firstWeight = 0;
  double secondWeight = 0;  // of first + 1
};

// Source sample i covers i * m/n to (i + 1) * m/n on the output axis, an interval at most 1 wide,
// so it crosses at most one output boundary. With n = 5 and m = 2, sample 2 covers 0.8 to 1.2 and
// gives 0.2 to output 0 and 0.2 to output 1. Both n and m must be positive.
std::vector<Share> areaShares(std::int64_t n, std::int64_t m) {
  std::vector<Share> shares(static_cast<std::size_t>(n));
  const double scale = static_cast<double>(m) / static_cast<double>(n);
  for (std::int64_t i = 0; i < n; ++i) {
    const double begin = static_cast<double>(i) * scale;
    const double end = static_cast<double>(i + 1) * scale;
    Share& s = shares[static_cast<std::size_t>(i)];
    s.first = std::min<std::int64_t>(static_cast<std::int64_t>(begin), m - 1);
    const double boundary = static_cast<double>(s.first + 1);
    // Rounding can push the last sample's end slightly past m. The second test then leaves its
    // whole weight on output m - 1 instead of naming an output that does not exist.
    if (end > boundary && s.first + 1 < m) {
      s.firstWeight = boundary - begin;
      s.secondWeight = end - boundary;
    } else {
      s.firstWeight = end - begin;
    }
  }
  return shares;
}

}  // namespace

RgbImage reduceImage(const RgbImage& source, std::int64_t width, std::int64_t height) {
  if (source.width == width && source.height == height) return source;
  const std::vector<Share> xs = areaShares(source.width, width);
  const std::vector<Share> ys = areaShares(source.height, height);
  // The weights are separable, so an output's total weight is the product of
  // its column's and its row's: no per-pixel weight sums are kept.
  const auto totals = [](const std::vector<Share>& shares, std::int64_t m) {
    std::vector<float> total(static_cast<std::size_t>(m), 0.0f);
    for (const Share& s : shares) {
      total[static_cast<std::size_t>(s.first)] += static_cast<float>(s.firstWeight);
      if (s.secondWeight > 0) total[static_cast<std::size_t>(s.first + 1)] += static_cast<float>(s.secondWeight);
    }
    return total;
  };
  const std::vector<float> columnTotals = totals(xs, width);
  const std::vector<float> rowTotals = totals(ys, height);
  std::vector<float> sums(static_cast<std::size_t>(width * height * 3), 0.0f);
  std::vector<float> row(static_cast<std::size_t>(width * 3));
  for (std::int64_t y = 0; y < source.height; ++y) {
    // The buffer holds one source row squeezed to the output width and is reused, so without
    // clearing it the previous row would bleed into this one.
    std::fill(row.begin(), row.end(), 0.0f);
    const std::uint8_t* pixel = source.rgb.data() + static_cast<std::size_t>(y * source.width * 3);
    for (std::int64_t x = 0; x < source.width; ++x, pixel += 3) {
      const Share& s = xs[static_cast<std::size_t>(x)];
      float* out = row.data() + s.first * 3;
      const auto w1 = static_cast<float>(s.firstWeight);
      const float r = pixel[0];
      const float g = pixel[1];
      const float b = pixel[2];
      out[0] += w1 * r;
      out[1] += w1 * g;
      out[2] += w1 * b;
      // A sample that belongs to the last column has no second share, and out[3] would lie past
      // the row buffer there, so this test also keeps the writes in bounds.
      if (s.secondWeight > 0) {
        const auto w2 = static_cast<float>(s.secondWeight);
        out[3] += w2 * r;
        out[4] += w2 * g;
        out[5] += w2 * b;
      }
    }
    const Share& s = ys[static_cast<std::size_t>(y)];
    for (int part = 0; part < 2; ++part) {
      const auto wy = static_cast<float>(part == 0 ? s.firstWeight : s.secondWeight);
      // Skipping a zero weight matters for bounds too: for the last output row, part 1 would
      // address a row past the end of sums.
      if (wy <= 0) continue;
      float* target = sums.data() + static_cast<std::size_t>(s.first + part) * static_cast<std::size_t>(width) * 3;
      for (std::size_t i = 0; i < row.size(); ++i) target[i] += wy * row[i];
    }
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.rgb.resize(sums.size());
  for (std::int64_t oy = 0; oy < height; ++oy) {
    for (std::int64_t ox = 0; ox < width; ++ox) {
      // Both totals come out near 1 when reducing; dividing by their product removes the small
      // drift that rounding leaves in the weights.
      const float w = rowTotals[static_cast<std::size_t>(oy)] * columnTotals[static_cast<std::size_t>(ox)];
      const std::size_t at = static_cast<std::size_t>((oy * width + ox) * 3);
      for (int c = 0; c < 3; ++c) {
        const float v = w > 0 ? sums[at + c] / w : 0.0f;
        // Non-negative, so adding a half and truncating rounds half away from zero.
        out.rgb[at + c] = static_cast<std::uint8_t>(std::min(255.0f, v + 0.5f));
      }
    }
  }
  return out;
}

namespace {

// Makes a picture stored with EXIF orientation `orientation` upright.
RgbImage orient(const RgbImage& stored, int orientation) {
  if (orientation <= 1 || orientation > 8) return stored;
  // Orientations 5 to 8 exchange rows and columns, so a stored 4 x 3 picture comes out 3 x 4.
  const bool swaps = orientation >= 5;
  return {swaps ? stored.height : stored.width, swaps ? stored.width : stored.height,
          uprightPixels(stored.rgb, stored.width, stored.height, 3, orientation)};
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

std::int64_t boundedMaximumDimension(std::int64_t width, std::int64_t height, std::int64_t pixels) {
  const std::int64_t longer = std::max(width, height);
  // The area is taken in double because dimensions claimed by a header could overflow an integer
  // product. For 4000 x 3000 and 3,211,264 pixels the factor is about 0.5173, and 2069.2 is
  // rounded down to 2069.
  const double area = static_cast<double>(width) * static_cast<double>(height);
  if (area <= static_cast<double>(pixels)) return longer;
  const double side = std::floor(std::sqrt(static_cast<double>(pixels) / area) * static_cast<double>(longer));
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(side));
}

ImageProbe probeImage(std::span<const std::uint8_t> bytes) {
  const std::optional<ImageFormat> format = codec::sniff(bytes);
  if (!format) throw DocumentInputError("the document is not an image this service reads");
  ImageProbe probe = codec::probe(*format, bytes);
  if (probe.width <= 0 || probe.height <= 0) throw DocumentInputError("the image has no pixels");
  return probe;
}

DecodePlan planDecode(const ImageProbe& probe, std::int64_t maximumPixels) {
  DecodePlan plan;
  const std::int64_t side = boundedMaximumDimension(probe.width, probe.height, maximumPixels);
  const std::int64_t longer = std::max(probe.width, probe.height);
  if (side >= longer) {
    plan.targetWidth = probe.width;
    plan.targetHeight = probe.height;
  } else if (probe.width >= probe.height) {
    plan.targetWidth = side;
    plan.targetHeight = std::max<std::int64_t>(1, std::llround(static_cast<double>(probe.height) * side / longer));
  } else {
    plan.targetHeight = side;
    plan.targetWidth = std::max<std::int64_t>(1, std::llround(static_cast<double>(probe.width) * side / longer));
  }
  // The shorter edge is rounded, and never below one pixel: for a thin
  // picture (12 x 65,520, or 1 x a million) that carries the target past the
  // budget. The longer edge then gives way, so the plan never admits more
  // pixels than the budget.
  const std::int64_t budget = std::max<std::int64_t>(1, maximumPixels);
  // Take 12 x 65,520 with a budget of 262,144: the longer edge becomes 37,832 and the shorter
  // rounds from 6.93 to 7, which makes 264,824 pixels. The height is then cut to 262,144 / 7 =
  // 37,449.
  if (plan.targetWidth * plan.targetHeight > budget) {
    if (plan.targetWidth >= plan.targetHeight) {
      plan.targetWidth = std::max<std::int64_t>(1, budget / plan.targetHeight);
    } else {
      plan.targetHeight = std::max<std::int64_t>(1, budget / plan.targetWidth);
    }
  }
  plan.decodedWidth = probe.width;
  plan.decodedHeight = probe.height;
  if (probe.format == ImageFormat::jpeg) {
    // The coarsest DCT scale that still yields at least the target size.
    for (int d : {8, 4, 2}) {
      // An 8000 x 6000 JPEG at the default budget has the target 2069 x 1552. Denominators 8 and 4
      // give widths of 1000 and 2000, both too small, so 2 is chosen and 4000 x 3000 is decoded.
      // Going below the target would break reduceImage, which can't enlarge.
      if (ceilDiv(probe.width, d) >= plan.targetWidth && ceilDiv(probe.height, d) >= plan.targetHeight) {
        plan.jpegScaleDenominator = d;
        plan.decodedWidth = ceilDiv(probe.width, d);
        plan.decodedHeight = ceilDiv(probe.height, d);
        break;
      }
    }
  } else if (probe.format == ImageFormat::webp) {
    plan.decodedWidth = plan.targetWidth;
    plan.decodedHeight = plan.targetHeight;
  }
  // The limit applies to what the decoder will produce, not to the header's size, so a large JPEG
  // or WebP can pass where a PNG of the same dimensions is refused.
  if (static_cast<double>(plan.decodedWidth) * static_cast<double>(plan.decodedHeight) >
      static_cast<double>(kMaxDecodedPixels)) {
    throw DocumentInputError("the image is too large to decode");
  }
  return plan;
}

RgbImage decodeImage(std::span<const std::uint8_t> bytes, std::int64_t maximumPixels, std::uint8_t background) {
  const ImageProbe probe = probeImage(bytes);
  DecodePlan plan = planDecode(probe, maximumPixels);
  plan.background = background;
  RgbImage decoded = codec::decode(probe, plan, bytes);
  // Whatever a decoder hands back must be the picture the plan admitted:
  // anything else fails this one file rather than passing on unbudgeted.
  if (decoded.width != plan.decodedWidth || decoded.height != plan.decodedHeight ||
      decoded.rgb.size() != static_cast<std::size_t>(plan.decodedWidth * plan.decodedHeight * 3)) {
    throw DocumentInputError("the image decodes to an unexpected size");
  }
  // Reducing first matches the plan's stored-orientation sizes and leaves fewer pixels to turn.
  return orient(reduceImage(decoded, plan.targetWidth, plan.targetHeight), probe.orientation);
}

bool isPdf(std::span<const std::uint8_t> bytes, const std::optional<std::string>& filename) {
  static constexpr char kMagic[] = "%PDF-";
  if (bytes.size() >= 5 && std::equal(kMagic, kMagic + 5, bytes.begin())) return true;
  // The length test also protects the subtraction below, which would wrap around for a name
  // shorter than four characters.
  if (!filename || filename->size() < 4) return false;
  std::string suffix = filename->substr(filename->size() - 4);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return suffix == ".pdf";
}

}  // namespace tolvane::vlm
