/*
 * Turns HEIC conversion errors into texts and checks and maps the worker's reply. One key mapping
 * serves both toJson() and fromJson(), so the two directions cannot drift apart. The mapping
 * states no ranges; those live in validate(), which reports a breach of any limit as
 * malformedResponse.
 */
#include "app/Execution/heic_conversion_contract.h"

namespace tolvane {

using HEICError = XPCHEICContractError;

std::string_view errorDomain(XPCHEICContractError) noexcept { return "XPCHEICContractError"; }

std::string_view errorDescription(XPCHEICContractError e) noexcept {
  switch (e) {
    case HEICError::malformedRequest: return "HEIC conversion XPC request is malformed";
    case HEICError::invalidTaskID: return "HEIC conversion XPC request has an invalid task id";
    case HEICError::invalidInput: return "HEIC conversion XPC input is malformed";
    case HEICError::inputTooLarge: return "input_rejected: HEIC conversion input exceeds the 100 MiB worker limit";
    case HEICError::malformedResponse: return "HEIC conversion worker returned an invalid response";
  }
  // Reached only by a value outside the enum; having no default label lets compilers warn when a
  // new case lacks a text.
  return {};
}

void XPCHEICResponse::validate() const {
  // Limits are inclusive: 64 images pass and 65 fail, and a count of 0 fails too.
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && imageCount >= 1 && imageCount <= kMaxImages &&
               totalBytes >= 1 && totalBytes <= kMaxTotalBytes;
  if (!valid) contracts::raise(HEICError::malformedResponse);
}

namespace {
// The order of these calls is the key order of the encoded text, which the tests compare
// literally.
constexpr auto mapHEICResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("image_count", r.imageCount);
  io.required("total_bytes", r.totalBytes);
};
}  // namespace

contracts::Json XPCHEICResponse::toJson() const { return record_mapping::encode(*this, mapHEICResponse); }

XPCHEICResponse XPCHEICResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCHEICResponse>(object, mapHEICResponse);
}

}  // namespace tolvane
