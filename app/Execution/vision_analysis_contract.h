// Image analysis jobs on the vision framework (faces, detection, pose,
// barcodes, classification, ...): one request and one response record serve
// all sixteen analyses, named by `runtimeID`; the images travel beside the
// request as a multi-document payload and the result comes back inline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

enum class XPCVisionAnalysisContractError {
  malformedRequest,
  invalidTaskID,
  invalidOperation,
  malformedResponse,
  inputTooLarge,
  outputTooLarge,
  invalidInput,
};
std::string_view errorDescription(XPCVisionAnalysisContractError e) noexcept;
std::string_view errorDomain(XPCVisionAnalysisContractError) noexcept;

struct XPCVisionAnalysisRequest {
  static constexpr std::array<std::string_view, 16> supportedRuntimeIDs{
      "vision_face", "vision_detect", "vision_pose", "vision_barcode",
      "vision_classify", "vision_animals", "vision_saliency", "vision_hand_pose",
      "vision_animal_pose", "vision_docseg", "vision_rectangles", "vision_aesthetics",
      "vision_bgremove", "vision_segment", "vision_person_seg", "vision_similarity"};
  static bool isSupportedRuntimeID(std::string_view runtimeID) noexcept;
  // Most labels kept: 200 for classification, 100 for every other analysis.
  static std::int64_t labelLimit(std::string_view runtimeID) noexcept;

  std::string taskID;
  std::string runtimeID;
  std::int64_t maxLabels = 20;
  double minConfidence = 0.05;
  std::int64_t maxHands = 4;
  std::int64_t maxRectangles = 10;

  // The request for a job's options: the defaults above, with the options the
  // analysis reads clamped into range; unusable option values fall back to
  // the default. Throws what validate() throws for the task and runtime ids.
  static XPCVisionAnalysisRequest normalized(std::string_view taskID, std::string_view runtimeID,
                                             const contracts::Json& options);

  static XPCVisionAnalysisRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionAnalysisRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionAnalysisRequest&, const XPCVisionAnalysisRequest&) = default;
};

struct XPCVisionAnalysisResponse {
  static constexpr std::size_t kMaxResultBytes = 20'971'520;  // 20 MiB
  static constexpr std::int64_t kMaxImages = 64;

  std::string taskID;
  std::string runtimeID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::int64_t imageCount = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionAnalysisResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionAnalysisResponse&, const XPCVisionAnalysisResponse&) = default;
};

namespace vision_analysis_options {
// An option value as a whole 64-bit signed integer: absent unless it is a JSON
// number (not a boolean) that is finite, integral and in [-2^63, 2^63).
std::optional<std::int64_t> integer(const contracts::Json* value);
// An option value as a finite double: absent for anything else.
std::optional<double> number(const contracts::Json* value);
}  // namespace vision_analysis_options

inline constexpr Selector<XPCVisionAnalysisRequest, XPCVisionAnalysisResponse> kVisionAnalysisMethod{job_kinds::kVisionAnalysis.plain};

}  // namespace tolvane
