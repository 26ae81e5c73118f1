/*
 * Runs a chain of named filters over an RGB picture with OpenCV. The bytes become a float matrix
 * in R, G, B order, each step maps that matrix to another, and the last one is turned back into
 * bytes. Values may leave 0..1 between steps, so a later step can bring back what an earlier one
 * pushed out of range.
 */
#include "compute-service/Images/image_filters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "packages/sabledraw/image.h"

namespace tolvane::images {
namespace {

constexpr double kSharpenDeviation = 1.69;

// `codes` only borrows the picture's bytes, hence the const_cast; convertTo reads them and writes
// to storage of its own, so the result does not depend on `image` staying alive.
cv::Mat toFloat(const vlm::RgbImage& image) {
  const cv::Mat codes(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                      const_cast<std::uint8_t*>(image.rgb.data()));
  cv::Mat values;
  codes.convertTo(values, CV_32FC3, 1.0 / 255.0);
  return values;
}

vlm::RgbImage toCodes(const cv::Mat& values) {
  cv::Mat codes;
  // convertTo saturates and rounds to nearest: the one clamp of the chain.
  values.convertTo(codes, CV_8UC3, 255.0);
  vlm::RgbImage out{codes.cols, codes.rows, {}};
  // `codes` was freshly allocated by convertTo, so its rows lie without gaps and one range covers
  // them all.
  out.rgb.assign(codes.data, codes.data + codes.total() * 3);
  return out;
}

cv::Mat luma(const cv::Mat& rgb) {
  cv::Mat y;
  cv::transform(rgb, y, cv::Matx13f(0.2126f, 0.7152f, 0.0722f));
  return y;
}

// The half width is rounded up: deviation 1.69 gives ceil(5.07) = 6, a kernel 13 pixels wide.
cv::Mat gaussian(const cv::Mat& values, double deviation) {
  const int half = static_cast<int>(std::ceil(3.0 * deviation));
  cv::Mat out;
  cv::GaussianBlur(values, out, cv::Size(2 * half + 1, 2 * half + 1), deviation, deviation, cv::BORDER_REPLICATE);
  return out;
}

cv::Mat grayscale(const cv::Mat& rgb) {
  cv::Mat out;
  cv::cvtColor(luma(rgb), out, cv::COLOR_GRAY2RGB);
  return out;
}

cv::Mat sepia(const cv::Mat& rgb, double intensity) {
  const cv::Matx33f tone(0.393f, 0.769f, 0.189f, 0.349f, 0.686f, 0.168f, 0.272f, 0.534f, 0.131f);
  const auto i = static_cast<float>(intensity);
  // (1 - i) I + i S as one matrix.
  cv::Matx33f blend = tone * i;
  // Adding 1 - i on the diagonal mixes in the identity: i = 0 leaves the picture alone, i = 1 is
  // full sepia, and at i = 0.5 red keeps 0.1965 + 0.5 = 0.6965 of itself.
  for (int k = 0; k < 3; ++k) blend(k, k) += 1.0f - i;
  cv::Mat out;
  cv::transform(rgb, out, blend);
  return out;
}

cv::Mat sharpen(const cv::Mat& rgb, double amount) {
  const cv::Mat y = luma(rgb);
  cv::Mat detail = (y - gaussian(y, kSharpenDeviation)) * amount;
  cv::Mat spread;
  // The detail has one channel and must be spread to three before it can be added to the picture.
  cv::cvtColor(detail, spread, cv::COLOR_GRAY2RGB);
  return rgb + spread;
}

cv::Mat autoEnhance(const cv::Mat& rgb) {
  cv::Mat codes;
  // The conversion saturates to 0..255, so values that earlier steps pushed out of range still
  // index a valid bin.
  luma(rgb).convertTo(codes, CV_8U, 255.0);
  std::array<std::int64_t, 256> histogram{};
  for (int r = 0; r < codes.rows; ++r) {
    const std::uint8_t* row = codes.ptr<std::uint8_t>(r);
    for (int c = 0; c < codes.cols; ++c) ++histogram[row[c]];
  }
  const std::int64_t total = static_cast<std::int64_t>(codes.total());
  const auto percentile = [&](double fraction) {
    const double wanted = fraction * static_cast<double>(total);
    std::int64_t seen = 0;
    for (int code = 0; code < 256; ++code) {
      seen += histogram[static_cast<std::size_t>(code)];
      // The comparison is strict: with 1000 pixels, 0.005 gives the code of the 6th darkest pixel
      // and 0.995 that of the 996th.
      if (static_cast<double>(seen) > wanted) return code;
    }
    return 255;
  };
  const int lo = percentile(0.005);
  const int hi = percentile(0.995);
  // A flat picture has lo equal to hi, and the division below would be by zero.
  if (hi - lo < 2) return rgb;
  const double low = lo / 255.0;
  const double span = (hi - lo) / 255.0;
  // With lo = 51 and hi = 204, 0.2 maps to 0, 0.5 stays 0.5 and 0.8 maps to 1.
  return (rgb - cv::Scalar::all(low)) * (1.0 / span);
}

cv::Mat apply(const cv::Mat& rgb, const FilterStep& step) {
  const double a = step.amount;
  if (step.name == "grayscale") return grayscale(rgb);
  if (step.name == "sepia") return sepia(rgb, a);
  if (step.name == "invert") return cv::Scalar::all(1.0) - rgb;
  // Only a positive deviation reaches GaussianBlur, which would derive one from the kernel size if
  // given zero.
  if (step.name == "blur") return a > 0 ? gaussian(rgb, a) : rgb;
  if (step.name == "sharpen") return sharpen(rgb, a);
  if (step.name == "brightness") return rgb + cv::Scalar::all(a);
  if (step.name == "contrast") return (rgb - cv::Scalar::all(0.5)) * a + cv::Scalar::all(0.5);
  if (step.name == "saturation") {
    cv::Mat gray = grayscale(rgb);
    return gray + (rgb - gray) * a;
  }
  if (step.name == "auto_enhance") return autoEnhance(rgb);
  return rgb;
}

}  // namespace

vlm::RgbImage applyFilters(const vlm::RgbImage& image, const std::vector<FilterStep>& steps) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width * image.height * 3))
    throw std::invalid_argument("not an RGB picture");
  cv::Mat values = toFloat(image);
  for (const FilterStep& step : steps) values = apply(values, step);
  return toCodes(values);
}

// libpng's, through the image files of packages/sabledraw: OpenCV's codecs
// would bring GDAL, and with it libcurl, into the service.
std::string encodePNG(const vlm::RgbImage& image) {
  const auto bytes =
      sabledraw::Image(static_cast<int>(image.height), static_cast<int>(image.width), 3, image.rgb).encodePNG();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tolvane::images
