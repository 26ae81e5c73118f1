// HEIC (HEVC in HEIF) writing through libheif and its x265 encoder.
#pragma once

#include <string>

#include "compute-service/VisionLanguage/vlm_document_decoder.h"

namespace tolvane::images {

// One picture as a HEIC file's bytes, lossy at `quality` 0..100. Throws
// std::runtime_error when the encoder is missing or fails.
std::string encodeHEIC(const vlm::RgbImage& image, int quality);

}  // namespace tolvane::images
