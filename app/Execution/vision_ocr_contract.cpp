/*
 * Gives the Vision OCR errors their texts and turns a job's reply into JSON and back. One key
 * mapping serves both directions, so writer and reader agree on the keys. Incoming data passes
 * three stages in order: standard decoding, the reply's own limits, then the match with the
 * request. A failure in these stages raises malformedResponse.
 */
#include "app/Execution/vision_ocr_contract.h"

namespace tolvane {

using VisionOCRError = XPCVisionOCRContractError;

std::string_view errorDomain(XPCVisionOCRContractError) noexcept { return "XPCVisionOCRContractError"; }

std::string_view errorDescription(XPCVisionOCRContractError e) noexcept {
  switch (e) {
    case VisionOCRError::malformedRequest: return "XPC Vision OCR request is malformed";
    case VisionOCRError::invalidTaskID: return "XPC Vision OCR request has an invalid task id";
    case VisionOCRError::malformedResponse: return "Vision OCR worker returned an invalid response";
    case VisionOCRError::inputTooLarge: return "input_rejected: Vision OCR input exceeds the 100 MiB worker limit";
    case VisionOCRError::invalidInput: return "input_rejected: Vision OCR input is malformed";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast; the text is then
  // empty.
  return {};
}

void XPCVisionOCRResponse::validate() const {
  // engineUsed takes no part in the check, and zero pages pass.
  const bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
                     contracts::isFiniteNonNegative(durationSeconds) && pageCount >= 0;
  if (!valid) contracts::raise(VisionOCRError::malformedResponse);
}

void XPCVisionOCRResponse::validate(const XPCVisionOCRRequest& request) const {
  validate();
  // A well-formed reply for "task-2" still fails when the request was for "task-1".
  if (taskID != request.taskID) contracts::raise(VisionOCRError::malformedResponse);
}

namespace {
// The order of these calls is the key order of the encoded text.
constexpr auto mapVisionOCRResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("engine_used", r.engineUsed);
  io.required("page_count", r.pageCount);
};
}  // namespace

contracts::Json XPCVisionOCRResponse::toJson() const { return record_mapping::encode(*this, mapVisionOCRResponse); }

XPCVisionOCRResponse XPCVisionOCRResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCVisionOCRResponse>(object, mapVisionOCRResponse);
}

XPCVisionOCRResponse XPCVisionOCRResponse::decode(std::string_view data, const XPCVisionOCRRequest& request) {
  auto response = contracts::decodeStandard<XPCVisionOCRResponse>(data, VisionOCRError::malformedResponse);
  response.validate(request);
  return response;
}

}  // namespace tolvane
