#include "app/Execution/heic_conversion_contract.h"

namespace tolvane {

using E = XPCHEICContractError;

std::string_view errorDomain(XPCHEICContractError) noexcept { return "XPCHEICContractError"; }

std::string_view errorDescription(XPCHEICContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "HEIC conversion XPC request is malformed";
    case E::invalidTaskID: return "HEIC conversion XPC request has an invalid task id";
    case E::invalidInput: return "HEIC conversion XPC input is malformed";
    case E::inputTooLarge: return "input_rejected: HEIC conversion input exceeds the 100 MiB worker limit";
    case E::malformedResponse: return "HEIC conversion worker returned an invalid response";
  }
  return {};
}

void XPCHEICResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && imageCount >= 1 && imageCount <= kMaxImages &&
               totalBytes >= 1 && totalBytes <= kMaxTotalBytes;
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCHEICResponse::toJson() const {
  return {{"task_id", taskID},
          {"inline_result_json", inlineResultJSON},
          {"duration_seconds", durationSeconds},
          {"image_count", imageCount},
          {"total_bytes", totalBytes}};
}

XPCHEICResponse XPCHEICResponse::fromJson(const contracts::Json& object) {
  XPCHEICResponse r;
  r.taskID = json::requireString(object, "task_id");
  r.inlineResultJSON = json::requireString(object, "inline_result_json");
  r.durationSeconds = json::requireDouble(object, "duration_seconds");
  r.imageCount = json::requireInt<std::int64_t>(object, "image_count");
  r.totalBytes = json::requireInt<std::int64_t>(object, "total_bytes");
  return r;
}

}  // namespace tolvane
