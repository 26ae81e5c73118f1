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

constexpr std::string_view kRequestKeys[] = {"task_id"};

XPCVisionOCRRequest XPCVisionOCRRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVisionOCRRequest>(data, std::nullopt, {kRequestKeys}, E::malformedRequest);
}

void XPCVisionOCRRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(E::invalidTaskID);
}

contracts::Json XPCVisionOCRRequest::toJson() const { return {{"task_id", taskID}}; }

XPCVisionOCRRequest XPCVisionOCRRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id")};
}

}  // namespace tolvane
