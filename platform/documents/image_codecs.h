// The maintained decoders behind vlm_document_decoder: libjpeg-turbo,
// libpng, libwebp, libheif, giflib, libtiff and stb_image's BMP reader, each
// read straight from memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/documents/document_images.h"

namespace tolvane::vlm::codec {

// The format by its leading bytes, or none.
std::optional<ImageFormat> sniff(std::span<const std::uint8_t> bytes);

// Header only; throws DocumentInputError.
ImageProbe probe(ImageFormat format, std::span<const std::uint8_t> bytes);

// Pixels of exactly plan.decodedWidth x plan.decodedHeight, as stored (no
// orientation applied), transparent areas composed onto white. Throws
// DocumentInputError when the data does not decode to that size.
RgbImage decode(const ImageProbe& probe, const DecodePlan& plan, std::span<const std::uint8_t> bytes);

}  // namespace tolvane::vlm::codec
