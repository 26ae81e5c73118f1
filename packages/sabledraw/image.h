// An 8-bit picture between the pipeline and image files: read a PNG or JPEG
// file into an RGB array sized for the autoencoder (edges cut to multiples of
// 64), turn decoded floats into pixels, and write PNG or JPEG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <stdexcept>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::sabledraw {

class ImageError : public DomainError {
 public:
  enum class Kind { failedToSave, unableToOpen, notFinite };
  static constexpr const auto& kDomain = error_domain::kSabledrawImage;
  explicit ImageError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Files larger than this are not read; decoded pictures are at most
// kMaximumImageEdge pixels on each edge (checked from the header, before the
// pixels are allocated).
inline constexpr std::uintmax_t kMaximumImageFileBytes = 64u << 20;
inline constexpr std::uint32_t kMaximumImageEdge = 8192;

class Image {
 public:
  // [height, width, channels] bytes, rows top to bottom; 3 (RGB) or 4 (RGBA)
  // channels. std::invalid_argument for anything else.
  Image(int height, int width, int channels, std::vector<std::uint8_t> data);

  // The first image of a PNG or JPEG file. With `maximumEdge` the longer edge
  // is scaled to it first (smaller pictures are enlarged); then both edges
  // are cut down to multiples of 64 and the picture is stretched to that size
  // (bilinear). Unreadable, not an image, or an edge below 64 afterwards:
  // ImageError unableToOpen.
  static Image fromFile(const std::filesystem::path& file, std::optional<int> maximumEdge = std::nullopt);

  // The first image of PNG or JPEG bytes at its own size, RGB. Not an image,
  // or an edge over kMaximumImageEdge: ImageError unableToOpen.
  static Image decode(const std::string& bytes);

  // One decoded image, [height, width, 3] floats in [0, 1]: each value scaled
  // by 255, clamped and rounded. A value that is not finite is refused with
  // ImageError notFinite rather than turned into arbitrary pixels.
  static Image fromUnitFloats(int height, int width, std::span<const float> values);

  int height() const { return height_; }
  int width() const { return width_; }
  int channels() const { return channels_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

  // Four bytes a pixel, red, green, blue, then `fill` for three-channel
  // images (0 for the bitmap form, 255 for an opaque one); a fourth channel
  // is kept as it is.
  std::vector<std::uint8_t> rgba(std::uint8_t fill) const;
  // Three bytes a pixel; a fourth channel is padding and is dropped.
  std::vector<std::uint8_t> rgb() const;

  // PNG, or JPEG for ".jpg"/".jpeg" (letter case ignored), written beside the
  // target, synced and renamed into place, so a failed save leaves no
  // partial file. Other extensions, or a write that fails: failedToSave.
  void save(const std::filesystem::path& file) const;

  // The encoded bytes save() writes.
  std::vector<std::uint8_t> encodePNG() const;
  std::vector<std::uint8_t> encodeJPEG(int quality = 92) const;

 private:
  int height_ = 0, width_ = 0, channels_ = 3;
  std::vector<std::uint8_t> data_;
};

// Width and height of a picture of w x h pixels after the optional scaling
// of the longer edge to `maximumEdge` (rounded half away from zero) and the
// cut to multiples of 64.
std::pair<int, int> fittedImageSize(int width, int height, std::optional<int> maximumEdge);

}  // namespace tolvane::sabledraw
