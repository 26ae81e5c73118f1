/*
 * Gives the upscale job's errors their wording: one fixed domain name and one message per error
 * case. Both are free functions overloaded on the enum type, so templated code can report an error
 * of this kind without knowing which kind it has. The texts are string literals, so the returned
 * views stay valid for the life of the program.
 */
#include "app/Execution/upscale_contract.h"

namespace tolvane {

using CoreMLUpscaleError = XPCCoreMLUpscaleContractError;

std::string_view errorDomain(XPCCoreMLUpscaleContractError) noexcept { return "XPCCoreMLUpscaleContractError"; }

std::string_view errorDescription(XPCCoreMLUpscaleContractError e) noexcept {
  switch (e) {
    case CoreMLUpscaleError::malformedRequest: return "XPC upscale request is malformed";
    case CoreMLUpscaleError::invalidTaskID: return "XPC upscale request has an invalid task id";
    case CoreMLUpscaleError::invalidModelID: return "XPC upscale request has an invalid model id";
    case CoreMLUpscaleError::invalidManifest: return "XPC upscale request requires a bounded signed model manifest";
    case CoreMLUpscaleError::inputTooLarge: return "input_rejected: upscale input exceeds its worker limit";
    case CoreMLUpscaleError::modelTooLarge: return "model_rejected: upscale checkpoint exceeds its worker limit";
    case CoreMLUpscaleError::invalidInput: return "input_rejected: upscale image input is invalid";
    case CoreMLUpscaleError::invalidModel: return "model_rejected: upscale checkpoint failed signed verification";
    case CoreMLUpscaleError::resultTooLarge: return "result_rejected: upscale response exceeds 96 MiB";
    case CoreMLUpscaleError::malformedResponse: return "isolated upscale worker returned an invalid response";
  }
  // Reached only by a value outside the enumerators; it yields an empty view.
  return {};
}

}  // namespace tolvane
