/*
 * Holds the pixel-count check and the default encode_features.
 */
#include "engine/vision/vision_encoder.h"

#include "engine/core/error.h"

namespace nerrin {

void check_image_bytes(const Image& image) {
  // Negative sides go first, as the casts would wrap them; the largest product stays below 2^64.
  if (image.width < 0 || image.height < 0 ||
      image.bytes.size() != static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) * 3) {
    fail("nerrin: image bytes do not match its size");
  }
}

ImageFeatures VisionEncoder::encode_features(const Image& image) {
  ImageFeatures features;
  features.rows = encode(image);
  return features;
}

}  // namespace nerrin
