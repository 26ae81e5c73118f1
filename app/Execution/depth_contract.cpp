#include "app/Execution/depth_contract.h"

namespace tolvane {

using E = XPCVisionDepthContractError;

std::string_view errorDomain(XPCVisionDepthContractError) noexcept { return "XPCVisionDepthContractError"; }

std::string_view errorDescription(XPCVisionDepthContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "XPC depth request is malformed";
    case E::invalidTaskID: return "XPC depth request has an invalid task id";
    case E::invalidModelID: return "XPC depth request has an invalid model id";
    case E::invalidManifest: return "XPC depth request requires a bounded signed model manifest";
    case E::inputTooLarge: return "input_rejected: depth input exceeds its worker limit";
    case E::invalidInput: return "input_rejected: depth image input is invalid";
    case E::resultTooLarge: return "result_rejected: depth response exceeds 48 MiB";
    case E::malformedResponse: return "isolated depth worker returned an invalid response";
  }
  return {};
}

}  // namespace tolvane
