/*
 * Finds the orientation value in a TIFF-structured EXIF block and turns stored pixels upright by
 * it. exifOrientation walks the first directory through a TiffReader, whose byte order comes from
 * the header, and falls back to 1 wherever the block does not add up. uprightPixels takes such a
 * value and copies pixel by pixel into a new buffer.
 */
#include "platform/documents/exif_orientation.h"

#include <cstring>

namespace tolvane::vlm {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;

struct TiffReader {
  std::span<const std::uint8_t> bytes;
  bool bigEndian = false;

  // Compares by subtraction, so a huge offset cannot wrap around and pass.
  bool has(std::size_t offset, std::size_t size) const {
    return offset <= bytes.size() && size <= bytes.size() - offset;
  }
  // Builds the value from its most significant byte down; the bytes 12 01 read as 0x0112 when
  // little-endian. It does no bounds check, so has() must come first.
  std::uint32_t read(std::size_t offset, int size) const {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
      const std::uint32_t b = bytes[offset + static_cast<std::size_t>(bigEndian ? i : size - 1 - i)];
      value = (value << 8) | b;
    }
    return value;
  }
};

}  // namespace

int exifOrientation(std::span<const std::uint8_t> tiff) {
  if (tiff.size() >= 6 && std::memcmp(tiff.data(), "Exif\0\0", 6) == 0) tiff = tiff.subspan(6);
  TiffReader r{tiff};
  if (!r.has(0, 8)) return 1;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    r.bigEndian = false;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    r.bigEndian = true;
  } else {
    return 1;
  }
  if (r.read(2, 2) != 42) return 1;
  const std::size_t ifd = r.read(4, 4);
  if (!r.has(ifd, 2)) return 1;
  const std::size_t count = r.read(ifd, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (!r.has(entry, 12)) return 1;
    if (r.read(entry, 2) != kOrientationTag) continue;
    if (r.read(entry + 2, 2) != kShortType || r.read(entry + 4, 4) != 1) return 1;
    // A short sits in the first two bytes of the four-byte value field in either byte order.
    const std::uint32_t value = r.read(entry + 8, 2);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

std::vector<std::uint8_t> uprightPixels(std::span<const std::uint8_t> stored, std::int64_t w, std::int64_t h,
                                        int channels, int orientation) {
  if (orientation <= 1 || orientation > 8) return {stored.begin(), stored.end()};
  const bool swaps = orientation >= 5;
  const std::int64_t outWidth = swaps ? h : w;
  const std::int64_t outHeight = swaps ? w : h;
  std::vector<std::uint8_t> out(stored.size());
  for (std::int64_t y = 0; y < outHeight; ++y) {
    for (std::int64_t x = 0; x < outWidth; ++x) {
      std::int64_t sx = x;
      std::int64_t sy = y;
      // Maps each output pixel back to its stored one. With orientation 6 a 3 x 2 picture becomes
      // 2 x 3, and its top left (0, 0) comes from stored (0, 1), the bottom left.
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(out.data() + static_cast<std::size_t>((y * outWidth + x) * channels),
                  stored.data() + static_cast<std::size_t>((sy * w + sx) * channels), static_cast<std::size_t>(channels));
    }
  }
  return out;
}

}  // namespace tolvane::vlm
