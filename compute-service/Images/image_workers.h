// The image-filter and HEIC conversion workers: every image of a
// multi-document payload (PDF pages rendered at 200 dots per inch onto
// white) turned into a PNG after a chain of filters, or into a HEIC file,
// returned base64-encoded inside one JSON result document.
//
// A document's pixel size is read from its header and held against the
// decoder's bound before any pixel buffer exists. Documents are decoded,
// converted and dropped one at a time, so a call holds at most one
// document's pictures beside its results.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "app/Execution/image_filter_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "platform/exec/clock.h"

namespace tolvane::images {

inline constexpr double kPdfPixelsPerPoint = 200.0 / 72.0;
inline constexpr int kMaxImages = 64;
inline constexpr int kHEICQuality = 80;
inline constexpr std::int64_t kHEICMaxTotalBytes = 104'857'600;
inline constexpr std::size_t kHEICMaxResultBytes = 146'800'640;
inline constexpr std::size_t kFilterMaxResultBytes = 20'971'520;
inline constexpr char kFilterEngine[] = "core-image:xpc_v1";
inline constexpr char kHEICEngine[] = "imageio:xpc_v1";

struct ImageFilterResult {
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::int64_t imageCount = 0;
};

// Errors: no document or no image XPCImageFilterContractError malformedRequest;
// an undecodable document, too many images or pages XPCVisionAnalysisContractError
// invalidInput; a result over 20 MiB XPCImageFilterContractError
// malformedResponse; a stop request exec::CancellationError.
ImageFilterResult filterImages(const XPCImageFilterRequest& request, const XPCVisionOCRPayload::Decoded& bundle,
                               const exec::Clock& clock, std::stop_token stop);

struct HEICResult {
  std::string inlineResultJSON;
  double durationSeconds = 0;  // since `started`
  std::int64_t imageCount = 0;
  std::int64_t totalBytes = 0;
};

// Errors: no image, an undecodable document, more than 64 images or pages,
// an encoder failure XPCHEICContractError invalidInput; more than 100 MiB of
// HEIC or 140 MiB of result malformedResponse; a stop request
// exec::CancellationError.
HEICResult convertToHEIC(const XPCVisionOCRPayload::Decoded& bundle, exec::MonotonicTime started,
                         const exec::Clock& clock, std::stop_token stop);

}  // namespace tolvane::images
