// Fuzzes the image decoders as the vision jobs read their documents (JPEG,
// PNG, WebP, HEIF, GIF, TIFF, BMP): the header probe, the decode plan under
// a pixel budget, the decode, the EXIF orientation and the reduction. Any
// file either gives an upright picture within the budget or fails with
// DocumentInputError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/documents/document_images.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small enough that every decode stays well inside the fuzzer's memory limit.
  constexpr std::int64_t kBudget = 1 << 18;
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const vlm::RgbImage image = vlm::decodeImage(bytes, kBudget);
    if (image.width < 1 || image.height < 1 || image.width * image.height > kBudget ||
        image.rgb.size() != static_cast<std::size_t>(image.width * image.height * 3)) {
      std::abort();
    }
  } catch (const vlm::DocumentInputError&) {
  }
  return 0;
}
