// The named image operations of the image-filter job, on OpenCV.
//
// Every operation works on linear-in-code values 0..1 (8-bit codes / 255)
// without clamping between steps, so a chain behaves as one composed
// operation; the picture is clamped and rounded once, at the end. Each
// definition below is the whole contract of its operation (the tests
// compute it independently from these lines):
//
//   Y(v)            = 0.2126 R + 0.7152 G + 0.0722 B (Rec. 709 luma)
//   "grayscale"     v' = (Y, Y, Y)
//   "sepia" i       v' = (1 - i) v + i S v, S the sepia matrix
//                   [0.393 0.769 0.189; 0.349 0.686 0.168; 0.272 0.534 0.131]
//   "invert"        v' = 1 - v
//   "blur" r        Gaussian of standard deviation r pixels, kernel
//                   2 ceil(3 r) + 1 wide, edges replicated; r = 0 is none
//   "sharpen" s     v' = v + s (Y - G(Y)), G a Gaussian of deviation 1.69
//                   (luminance only: every channel moves by the same amount)
//   "brightness" b  v' = v + b
//   "contrast" c    v' = (v - 0.5) c + 0.5
//   "saturation" s  v' = Y + s (v - Y)
//   "auto_enhance"  levels: the 0.5th and 99.5th percentiles lo, hi of the
//                   8-bit luma histogram stretched to 0 and 1 on every
//                   channel, v' = (v - lo) / (hi - lo); none when hi - lo
//                   is under 2 codes
//   any other name  none
//
// OpenCV has each of these as a primitive but "auto_enhance", which is
// built here from its histogram and a linear map.
#pragma once

#include <string>
#include <vector>

#include "compute-service/VisionLanguage/vlm_document_decoder.h"

namespace tolvane::images {

struct FilterStep {
  std::string name;
  double amount = 0;
};

// The steps in order over one picture; the result has the input's size.
vlm::RgbImage applyFilters(const vlm::RgbImage& image, const std::vector<FilterStep>& steps);

// The picture as a PNG file's bytes (8-bit RGB).
std::string encodePNG(const vlm::RgbImage& image);

}  // namespace tolvane::images
