/*
 * Checks an RGB image, normalises it into three colour planes and hands those to encode_pixels;
 * patches cuts the same planar layout into one flat row per patch.
 */
#include "engine/core/error.h"
#include "engine/vision/siglip.h"

namespace nerrin {

std::int32_t SiglipEncoder::tokens_for(std::int32_t width, std::int32_t height) const {
  const std::int32_t s = weights_->config.image_size;
  if (width != s || height != s) {
    fail("nerrin: this model takes " + std::to_string(s) + "x" + std::to_string(s) + " images, not " +
         std::to_string(width) + "x" + std::to_string(height));
  }
  return weights_->config.mm_tokens_per_image;
}

std::vector<float> SiglipEncoder::encode(const Image& image) {
  // The count is discarded: the call is here for its size check, which has to pass before
  // preprocess reads image_size * image_size * 3 bytes.
  tokens_for(image.width, image.height);
  check_image_bytes(image);
  std::vector<float> planar = preprocess(image.bytes.data());
  return encode_pixels(planar.data());
}

std::vector<float> SiglipEncoder::preprocess(const unsigned char* rgb) const {
  const SiglipConfig& c = weights_->config;
  const std::size_t plane = static_cast<std::size_t>(c.image_size) * static_cast<std::size_t>(c.image_size);
  std::vector<float> out(plane * 3);
  for (std::size_t ch = 0; ch < 3; ++ch) {
    float* dst = out.data() + ch * plane;
    const float mean = c.image_mean[ch];
    const float std = c.image_std[ch];
    for (std::size_t i = 0; i < plane; ++i) {
      // Interleaved in, planar out: with an 8-pixel side, plane is 64, so the green of pixel 5
      // comes from byte 16 and lands at out[69].
      const float scaled = c.rescale_factor * static_cast<float>(rgb[i * 3 + ch]);
      const float centred = scaled - mean;
      dst[i] = centred / std;
    }
  }
  return out;
}

std::vector<float> SiglipEncoder::patches(const float* planar) const {
  const SiglipConfig& c = weights_->config;
  const std::int64_t P = c.patch_size;
  const std::int64_t G = c.grid_side();
  const std::int64_t S = c.image_size;
  std::vector<float> out(static_cast<std::size_t>(G * G * P * P * 3));
  float* dst = out.data();
  // Channel is the innermost loop, so each row has the row, column, channel order that
  // patch_weight is stored in. With S = 8 and P = 2, patch (gy 1, gx 2) at y = 1, x = 0, ch = 2
  // reads planar[156] and fills out[80].
  for (std::int64_t gy = 0; gy < G; ++gy)
    for (std::int64_t gx = 0; gx < G; ++gx)
      for (std::int64_t y = 0; y < P; ++y)
        for (std::int64_t x = 0; x < P; ++x)
          for (std::int64_t ch = 0; ch < 3; ++ch) *dst++ = planar[(ch * S + gy * P + y) * S + gx * P + x];
  return out;
}

}  // namespace nerrin
