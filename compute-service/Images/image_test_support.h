// What the image tests share: the filters' definitions (image_filters.h)
// computed again in double precision, one pixel at a time, as the reference
// the service's output is held against; and picture files whose headers
// claim more pixels than any decoder here may produce.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "compute-service/VisionLanguage/vlm_document_decoder.h"

namespace tolvane::images::testing {

// Values 0..1 per channel, double precision.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<double> v;  // RGB interleaved
  double& at(int x, int y, int c) { return v[(static_cast<std::size_t>(y) * width + x) * 3 + c]; }
  double at(int x, int y, int c) const { return v[(static_cast<std::size_t>(y) * width + x) * 3 + c]; }
};

Picture fromCodes(const vlm::RgbImage& image);
// One named step with its amount, unclamped.
Picture reference(const Picture& in, const std::string& name, double amount);
// The largest difference, in 8-bit codes, of `got` from `expected` clamped and rounded.
int largestError(const vlm::RgbImage& got, const Picture& expected);
// Mid-range colours (so brightness and auto_enhance have room both ways)
// with edges for the blur and the sharpening to act on.
std::array<std::uint8_t, 3> scene(int x, int y);

// A valid PNG (its CRCs right) whose header says width x height over a
// tiny, truncated image: only its size can refuse it.
std::vector<std::uint8_t> pngClaiming(std::uint32_t width, std::uint32_t height);
// A real HEIC whose 'ispe' box (the picture's stated size) is rewritten.
std::vector<std::uint8_t> heicClaiming(std::uint32_t width, std::uint32_t height);

}  // namespace tolvane::images::testing
