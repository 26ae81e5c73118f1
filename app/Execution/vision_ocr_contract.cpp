#include "app/Execution/vision_ocr_contract.h"

#include <algorithm>
#include <optional>

#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

using Case = XPCVisionOCRContractError::Case;

// Whole-text ^[A-Za-z0-9_-]{1,128}$: no trailing line terminator can pass.
bool isTaskID(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::string_view XPCVisionOCRContractError::describe(Case c) noexcept {
  switch (c) {
    case Case::malformedRequest: return "XPC Vision OCR request is malformed";
    case Case::invalidTaskID: return "XPC Vision OCR request has an invalid task id";
    case Case::malformedResponse: return "XPC Vision OCR response is malformed";
    case Case::inputTooLarge: return "input_rejected: Vision OCR input exceeds the 100 MiB worker limit";
    case Case::invalidInput: return "input_rejected: Vision OCR input is malformed";
  }
  return "XPC Vision OCR contract error";
}

XPCVisionOCRRequest XPCVisionOCRRequest::decode(std::string_view data) {
  XPCVisionOCRRequest request;
  try {
    json::Json object = json::parse(data);
    if (!object.is_object()) throw XPCVisionOCRContractError(Case::malformedRequest);
    json::requireKeySet(object, {"task_id"});
    request.taskID = json::requireString(object, "task_id");
  } catch (const json::JsonError&) {
    throw XPCVisionOCRContractError(Case::malformedRequest);
  }
  request.validate();
  return request;
}

XPCVisionOCRRequest XPCVisionOCRRequest::decode(std::span<const std::uint8_t> data) {
  return decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string XPCVisionOCRRequest::encode() const {
  json::Json object;
  object["task_id"] = taskID;
  return json::dump(object);
}

void XPCVisionOCRRequest::validate() const {
  if (!isTaskID(taskID)) throw XPCVisionOCRContractError(Case::invalidTaskID);
}

}  // namespace tolvane
