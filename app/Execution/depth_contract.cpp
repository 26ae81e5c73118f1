/*
 * Gives each depth error its domain and message. The request and response types are templates that
 * receive this enum and the limits through VisionDepthContractTraits.
 */
#include "app/Execution/depth_contract.h"

namespace tolvane {

using VisionDepthError = XPCVisionDepthContractError;

std::string_view errorDomain(XPCVisionDepthContractError) noexcept { return "XPCVisionDepthContractError"; }

std::string_view errorDescription(XPCVisionDepthContractError e) noexcept {
  switch (e) {
    case VisionDepthError::malformedRequest: return "XPC depth request is malformed";
    case VisionDepthError::invalidTaskID: return "XPC depth request has an invalid task id";
    case VisionDepthError::invalidModelID: return "XPC depth request has an invalid model id";
    case VisionDepthError::invalidManifest: return "XPC depth request requires a bounded signed model manifest";
    case VisionDepthError::inputTooLarge: return "input_rejected: depth input exceeds its worker limit";
    case VisionDepthError::invalidInput: return "input_rejected: depth image input is invalid";
    // The figure is fixed text and does not follow maxResultBytes, so a change to that limit needs
    // a change here too.
    case VisionDepthError::resultTooLarge: return "result_rejected: depth response exceeds 48 MiB";
    case VisionDepthError::malformedResponse: return "isolated depth worker returned an invalid response";
  }
  // Returns an empty view for a value outside the enumerators.
  return {};
}

}  // namespace tolvane
