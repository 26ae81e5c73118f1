// Background removal of one image: decoded within size limits checked on its
// header, brought to the network's 1024×1024 input, run through the network,
// and the foreground probability multiplied into the image's own alpha; the
// cut-out is encoded as an RGBA PNG. Plain C++: LibTorch stays inside the
// implementation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compute-service/MLXBgRemove/birefnet.h"
#include "platform/error/domain_error.h"

namespace tolvane::birefnet {

class MattingError : public DomainError {
 public:
  enum class Kind { undecodable, tooLarge, encodeFailed };
  static constexpr char kDomain[] = "BiRefNetMatting.MattingError";
  explicit MattingError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An upright picture: rows top to bottom, R, G, B, A per pixel, straight
// (not premultiplied) alpha.
struct DecodedImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct MattingOutput {
  std::string png;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double foregroundFraction = 0;
};

namespace matting {

inline constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
inline constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
inline constexpr std::int64_t kSide = 1024;

// Any format the image decoders read (PNG, JPEG, WebP, HEIF, GIF, TIFF, BMP).
// The limits apply to the stored size read from the header, before any pixel
// is decoded and before the orientation is applied: a wider or taller image
// than `maximumSide`, or one of more than `maximumPixels`, is tooLarge. No
// image, unreadable or non-positive dimensions, or pixels that do not decode:
// undecodable. PNG keeps its alpha; other formats decode opaque (their
// transparency composed onto white).
DecodedImage decode(std::span<const std::uint8_t> data, std::int64_t maximumPixels, std::int64_t maximumSide);

// The picture drawn premultiplied into width×height (scaled to fill, a
// smooth filter when the size changes).
std::vector<std::uint8_t> premultipliedRGBA(const DecodedImage& image, std::int64_t width, std::int64_t height);
// premultipliedRGBA at the image's own size, un-premultiplied again for
// every alpha in 1...254: c → min(255, (255·c + a/2) / a).
std::vector<std::uint8_t> straightRGBA(const DecodedImage& image);
// The network's input [1, 1024, 1024, 3], normalised, as float32 values.
std::vector<float> modelInput(const DecodedImage& image);

// The whole cut-out. Throws MattingError or the network's GraphError.
MattingOutput run(const DecodedImage& image, const Weights& weights);
// The matte alone (one byte per pixel of the image): what run() multiplies
// into the alpha channel.
std::vector<std::uint8_t> matte(const DecodedImage& image, const Weights& weights);

// New alpha floor(a·m / 255); a pixel is foreground when a·m ≥ 255·128.
// Returns the foreground count; `rgba` and `matte` have one entry a pixel.
std::int64_t applyMatte(std::vector<std::uint8_t>& rgba, std::span<const std::uint8_t> matte);

// 8-bit RGBA, straight alpha. encodeFailed when libpng refuses.
std::string encodePNG(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height);

}  // namespace matting
}  // namespace tolvane::birefnet
