// The one picture form the analyses hand to OpenCV: 8-bit grey, from the RGB
// rows (top to bottom, no padding) that the image decoders and the video
// frame reader produce. Only this folder's units include it.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tolvane::vision {

inline cv::Mat grayPicture(std::int64_t width, std::int64_t height, const std::uint8_t* rgb) {
  const cv::Mat colour(static_cast<int>(height), static_cast<int>(width), CV_8UC3, const_cast<std::uint8_t*>(rgb));
  cv::Mat gray;
  cv::cvtColor(colour, gray, cv::COLOR_RGB2GRAY);
  return gray;
}

template <class Picture>
cv::Mat grayOf(const Picture& picture) {
  return grayPicture(picture.width, picture.height, picture.rgb.data());
}

}  // namespace tolvane::vision
