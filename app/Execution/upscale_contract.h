// Image upscale job ("coreml_upscale"): up to four images enlarged fourfold by
// the pinned Real-ESRGAN x4 network, whose weights travel as a file.
#pragma once

#include <string_view>

#include "app/Execution/pinned_model_image_contract.h"

namespace tolvane {

enum class XPCCoreMLUpscaleContractError {
  malformedRequest,
  invalidTaskID,
  invalidModelID,
  invalidManifest,
  inputTooLarge,
  modelTooLarge,
  invalidInput,
  invalidModel,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCCoreMLUpscaleContractError e) noexcept;
std::string_view errorDomain(XPCCoreMLUpscaleContractError) noexcept;

struct CoreMLUpscaleContractTraits {
  using Error = XPCCoreMLUpscaleContractError;
  static constexpr std::string_view modelID = "real-esrgan-x4";
  static constexpr std::size_t maxResultBytes = 100'663'296;  // 96 MiB
  static constexpr std::int64_t maxImages = 4;
};

using XPCCoreMLUpscaleRequest = PinnedModelImageRequest<CoreMLUpscaleContractTraits>;
using XPCCoreMLUpscaleResponse = PinnedModelImageResponse<CoreMLUpscaleContractTraits>;

// The app reads at most this much reply data before decoding it.
inline constexpr std::size_t kCoreMLUpscaleMaxReplyBytes = 100'671'488;

}  // namespace tolvane
