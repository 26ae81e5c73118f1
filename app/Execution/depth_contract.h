// Monocular depth job ("vision_depth"): the pinned depth model run over 1 to
// 8 images of a multi-document payload; the depth maps come back inline.
#pragma once

#include <string_view>

#include "app/Execution/pinned_model_image_contract.h"

namespace tolvane {

enum class XPCVisionDepthContractError {
  malformedRequest,
  invalidTaskID,
  invalidModelID,
  invalidManifest,
  inputTooLarge,
  invalidInput,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCVisionDepthContractError e) noexcept;
std::string_view errorDomain(XPCVisionDepthContractError) noexcept;

struct VisionDepthContractTraits {
  using Error = XPCVisionDepthContractError;
  static constexpr std::string_view modelID = "depth-anything-v2-small";
  static constexpr std::size_t maxResultBytes = 50'331'648;  // 48 MiB
  static constexpr std::int64_t maxImages = 8;
};

using XPCVisionDepthRequest = PinnedModelImageRequest<VisionDepthContractTraits>;
using XPCVisionDepthResponse = PinnedModelImageResponse<VisionDepthContractTraits>;

}  // namespace tolvane
