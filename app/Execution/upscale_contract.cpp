#include "app/Execution/upscale_contract.h"

namespace tolvane {

using E = XPCCoreMLUpscaleContractError;

std::string_view errorDomain(XPCCoreMLUpscaleContractError) noexcept { return "XPCCoreMLUpscaleContractError"; }

std::string_view errorDescription(XPCCoreMLUpscaleContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "XPC upscale request is malformed";
    case E::invalidTaskID: return "XPC upscale request has an invalid task id";
    case E::invalidModelID: return "XPC upscale request has an invalid model id";
    case E::invalidManifest: return "XPC upscale request requires a bounded signed model manifest";
    case E::inputTooLarge: return "input_rejected: upscale input exceeds its worker limit";
    case E::modelTooLarge: return "model_rejected: upscale checkpoint exceeds its worker limit";
    case E::invalidInput: return "input_rejected: upscale image input is invalid";
    case E::invalidModel: return "model_rejected: upscale checkpoint failed signed verification";
    case E::resultTooLarge: return "result_rejected: upscale response exceeds 96 MiB";
    case E::malformedResponse: return "isolated upscale worker returned an invalid response";
  }
  return {};
}

}  // namespace tolvane
