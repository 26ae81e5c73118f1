// The still-image analyses of the compute service on OpenCV and ZBar: faces
// (OpenCV's frontal-face cascade from opencv-data), barcodes (ZBar),
// saliency (OpenCV contrib's spectral residual), rectangles and document
// quads (OpenCV contours). The analyses that need a pretrained model of the
// original platform (labels, classification, animals, body, hand and animal
// poses, aesthetics, background removal, segmentation, feature prints) are
// not served: they fail with invalidOperation before any image is decoded.
//
// Stateless: every call decodes its own images, builds its own detectors and
// keeps nothing. Coordinates are normalised to the image (0 to 1, origin at
// the top-left corner).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/vision_analysis_contract.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"

namespace tolvane {
namespace exec {
class CancelToken;
class Clock;
}  // namespace exec

namespace vision {

struct SystemVisionAnalysisWorker {
  static constexpr std::size_t kMaxResultBytes = 20'971'520;
  static constexpr int kMaxImages = 64;

  struct Result {
    std::string json;
    double durationSeconds = 0;
    std::int64_t imageCount = 0;
  };

  // Whether this build runs the analysis (the ids above); the others are
  // refused with invalidOperation.
  static bool serves(std::string_view runtimeID);
  static const std::vector<std::string_view>& servedRuntimeIDs();

  // Decodes the multi-document payload (its errors pass on), turns the
  // documents into images (invalidInput for none, more than 64 or one that
  // does not decode), runs the request's analysis and serialises the result
  // (malformedResponse over 20 MiB). Throws exec::CancellationError between
  // images once `cancel` is cancelled.
  static Result execute(const XPCVisionAnalysisRequest& request, std::span<const std::uint8_t> plaintext,
                        const exec::Clock& clock, const exec::CancelToken& cancel);

  // The analyses on decoded images, each the whole result document.
  static contracts::Json faces(const std::vector<vlm::RgbImage>& images, const exec::CancelToken& cancel);
  static contracts::Json barcodes(const std::vector<vlm::RgbImage>& images, const exec::CancelToken& cancel);
  static contracts::Json saliency(const std::vector<vlm::RgbImage>& images, const exec::CancelToken& cancel);
  static contracts::Json rectangles(const std::vector<vlm::RgbImage>& images, std::int64_t maximum,
                                    double minConfidence, const exec::CancelToken& cancel);
  static contracts::Json documentSegmentation(const std::vector<vlm::RgbImage>& images, const exec::CancelToken& cancel);
};

// Where the frontal-face cascade is read from (Debian's opencv-data).
std::string faceCascadePath();

}  // namespace vision
}  // namespace tolvane
