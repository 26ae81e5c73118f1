/*
 * Gives the image tests an expected result and hostile-sized inputs. A picture's codes become
 * doubles, one filter step is computed on them with plain loops instead of OpenCV, and the result
 * is compared with the service's bytes as a worst error in codes. The forged files start as real
 * encoded pictures, and then only their size fields, and for PNG the checksum, are overwritten.
 */
#include "compute-service/Images/image_test_support.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "compute-service/Images/heic_codec.h"
#include "compute-service/VisionLanguage/document_test_support.h"

namespace tolvane::images::testing {
namespace {

// The weights add up to 1, so a grey pixel keeps its value.
double luma(const Picture& p, int x, int y) {
  return 0.2126 * p.at(x, y, 0) + 0.7152 * p.at(x, y, 1) + 0.0722 * p.at(x, y, 2);
}

// A separable Gaussian of deviation `s`, kernel 2 ceil(3 s) + 1, edges replicated.
std::vector<double> gaussianPlane(const std::vector<double>& plane, int w, int h, double s) {
  const int half = static_cast<int>(std::ceil(3 * s));
  std::vector<double> k;
  double sum = 0;
  for (int i = -half; i <= half; ++i) {
    k.push_back(std::exp(-(i * i) / (2 * s * s)));
    sum += k.back();
  }
  // Normalised to a sum of 1, so a flat plane comes through unchanged.
  for (double& x : k) x /= sum;
  std::vector<double> across(plane.size()), out(plane.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0;
      // Clamping the column repeats the edge pixel: at x = 0 every negative offset reads column 0.
      for (int i = -half; i <= half; ++i) acc += k[i + half] * plane[y * w + std::clamp(x + i, 0, w - 1)];
      across[y * w + x] = acc;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0;
      // The second pass runs down the columns of the first pass's result, which together equal the
      // two-dimensional kernel.
      for (int i = -half; i <= half; ++i) acc += k[i + half] * across[std::clamp(y + i, 0, h - 1) * w + x];
      out[y * w + x] = acc;
    }
  return out;
}

// Row by row, so that pixel (x, y) sits at y * w + x, the layout gaussianPlane expects.
std::vector<double> channel(const Picture& p, int c) {
  std::vector<double> plane;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) plane.push_back(p.at(x, y, c));
  return plane;
}

std::vector<double> lumaPlane(const Picture& p) {
  std::vector<double> plane;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) plane.push_back(luma(p, x, y));
  return plane;
}

}  // namespace

Picture fromCodes(const vlm::RgbImage& image) {
  Picture p{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  for (std::uint8_t code : image.rgb) p.v.push_back(code / 255.0);
  return p;
}

// The definitions of image_filters.h, one pixel at a time.
Picture reference(const Picture& in, const std::string& name, double a) {
  // Starting from a copy means that an unknown name, or a blur with amount 0, returns the input as
  // it was.
  Picture out = in;
  const int w = in.width, h = in.height;
  if (name == "blur" && a > 0) {
    for (int c = 0; c < 3; ++c) {
      const std::vector<double> blurred = gaussianPlane(channel(in, c), w, h, a);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.at(x, y, c) = blurred[y * w + x];
    }
    return out;
  }
  if (name == "sharpen") {
    const std::vector<double> y0 = lumaPlane(in);
    const std::vector<double> g = gaussianPlane(y0, w, h, 1.69);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) out.at(x, y, c) = in.at(x, y, c) + a * (y0[y * w + x] - g[y * w + x]);
    return out;
  }
  if (name == "auto_enhance") {
    std::vector<std::int64_t> histogram(256);
    // For values in 0..1, as fromCodes gives, the rounded luma falls in bins 0 to 255.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ++histogram[static_cast<int>(std::lround(luma(in, x, y) * 255))];
    const auto percentile = [&](double f) {
      std::int64_t seen = 0;
      for (int code = 0; code < 256; ++code)
        if (static_cast<double>(seen += histogram[code]) > f * w * h) return code;
      return 255;
    };
    const int lo = percentile(0.005), hi = percentile(0.995);
    if (hi - lo < 2) return out;
    // The result may leave 0..1 here; largestError does the clamping.
    for (double& v : out.v) v = (v - lo / 255.0) / ((hi - lo) / 255.0);
    return out;
  }
  static const double sepia[3][3] = {{0.393, 0.769, 0.189}, {0.349, 0.686, 0.168}, {0.272, 0.534, 0.131}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double Y = luma(in, x, y);
      // Read from `in` before `out` is written, so sepia mixes the original channels and not ones
      // already changed.
      const double rgb[3] = {in.at(x, y, 0), in.at(x, y, 1), in.at(x, y, 2)};
      for (int c = 0; c < 3; ++c) {
        double& o = out.at(x, y, c);
        if (name == "grayscale") o = Y;
        if (name == "invert") o = 1 - rgb[c];
        if (name == "brightness") o = rgb[c] + a;
        if (name == "contrast") o = (rgb[c] - 0.5) * a + 0.5;
        if (name == "saturation") o = Y + a * (rgb[c] - Y);
        if (name == "sepia")
          o = (1 - a) * rgb[c] + a * (sepia[c][0] * rgb[0] + sepia[c][1] * rgb[1] + sepia[c][2] * rgb[2]);
      }
    }
  return out;
}

int largestError(const vlm::RgbImage& got, const Picture& expected) {
  int worst = 0;
  for (std::size_t i = 0; i < got.rgb.size(); ++i) {
    const int code = static_cast<int>(std::lround(std::clamp(expected.v[i], 0.0, 1.0) * 255));
    worst = std::max(worst, std::abs(code - got.rgb[i]));
  }
  return worst;
}

std::array<std::uint8_t, 3> scene(int x, int y) {
  // The square covers columns 11 to 25 and rows 7 to 16. Red fits a byte up to x = 53 (40 + 212 =
  // 252), green outside the square up to y = 65, and blue stays within 50 to 169.
  const bool square = x > 10 && x < 26 && y > 6 && y < 17;
  return {static_cast<std::uint8_t>(40 + x * 4), static_cast<std::uint8_t>(square ? 190 : 60 + y * 3),
          static_cast<std::uint8_t>((x * y * 7) % 120 + 50)};
}

// A PNG whose header says width x height over one tiny, truncated IDAT; its
// CRCs are right, so only the size can refuse it.
std::vector<std::uint8_t> pngClaiming(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> small = vlm::testing::png(2, 2, scene);
  // IHDR's data begins at byte 16: width, height, big-endian; its CRC follows 13 data bytes.
  const auto put = [&](std::size_t at, std::uint32_t v) {
    // Most significant byte first: 65,536 is stored as 0, 1, 0, 0.
    for (int i = 0; i < 4; ++i) small[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  std::uint32_t crc = 0xFFFFFFFFu;
  // The PNG checksum covers the chunk's type as well as its data: 4 + 13 bytes, from 12 to 28. It
  // must be computed after both sizes are in place.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= small[i];
    // Bitwise CRC-32; the subtraction gives a mask of all ones when the low bit is set, and zero
    // otherwise.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put(29, ~crc);
  return small;
}

// A real HEIC whose 'ispe' box (the picture's stated size) is rewritten.
std::vector<std::uint8_t> heicClaiming(std::uint32_t width, std::uint32_t height) {
  vlm::RgbImage tiny{16, 16, std::vector<std::uint8_t>(16 * 16 * 3, 128)};
  const std::string heic = encodeHEIC(tiny, 50);
  std::vector<std::uint8_t> bytes(heic.begin(), heic.end());
  const char tag[] = "ispe";
  // Only the four letters are searched for, not the string's closing zero.
  const auto at = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
  if (at == bytes.end()) throw std::runtime_error("no ispe box");
  // Four bytes of box type and four of version and flags come before the width; the height follows
  // it.
  const std::size_t field = static_cast<std::size_t>(at - bytes.begin()) + 8;  // after the version and flags
  for (int i = 0; i < 4; ++i) {
    bytes[field + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    bytes[field + 4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  return bytes;
}

}  // namespace tolvane::images::testing
