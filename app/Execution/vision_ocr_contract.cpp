#include "app/Execution/vision_ocr_contract.h"

namespace tolvane {

using E = XPCVisionOCRContractError;

std::string_view errorDomain(XPCVisionOCRContractError) noexcept { return "XPCVisionOCRContractError"; }

std::string_view errorDescription(XPCVisionOCRContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "XPC Vision OCR request is malformed";
    case E::invalidTaskID: return "XPC Vision OCR request has an invalid task id";
    case E::malformedResponse: return "XPC Vision OCR response is malformed";
    case E::inputTooLarge: return "input_rejected: Vision OCR input exceeds the 100 MiB worker limit";
    case E::invalidInput: return "input_rejected: Vision OCR input is malformed";
  }
  return {};
}

}  // namespace tolvane
