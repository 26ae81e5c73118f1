/*
 * Turns thumbnail job requests and responses into JSON and back, and refuses records that break
 * the job's limits. Each record has one mapping lambda shared by toJson and fromJson, so both
 * directions use the same keys. An incoming request goes through decode, which adds a byte cap to
 * the field rules, while a response is checked by calling validate. Failures are reported through
 * one error enum, which errorDescription turns into text.
 */
#include "app/Execution/video_thumbnail_contract.h"

namespace tolvane {

using AVThumbnailError = XPCAVThumbnailContractError;

std::string_view errorDomain(XPCAVThumbnailContractError) noexcept { return "XPCAVThumbnailContractError"; }

std::string_view errorDescription(XPCAVThumbnailContractError e) noexcept {
  switch (e) {
    case AVThumbnailError::malformedRequest: return "AV thumbnail XPC request is malformed";
    case AVThumbnailError::invalidTaskID: return "AV thumbnail XPC request has an invalid task id";
    case AVThumbnailError::invalidInput: return "AV thumbnail XPC request has an invalid video format or thumbnail count";
    case AVThumbnailError::inputTooLarge: return "input_rejected: AV thumbnail input exceeds the 2 GiB worker limit";
    case AVThumbnailError::malformedResponse: return "AV thumbnail worker returned an invalid response";
  }
  // Reached only if e holds a value outside the enumerators; the caller then gets an empty view.
  return {};
}

namespace {
bool isThumbnailCount(std::int64_t n) { return n >= 1 && n <= kMaxThumbnails; }

// The order of these calls is the key order in the encoded text. All three keys are required, so a
// request without thumbnail_count is refused as malformed.
constexpr auto mapAVThumbnailRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("file_extension", r.fileExtension);
  io.required("thumbnail_count", r.thumbnailCount);
};

constexpr auto mapAVThumbnailResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("thumbnail_count", r.thumbnailCount);
};
}  // namespace

XPCAVThumbnailRequest XPCAVThumbnailRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCAVThumbnailRequest>(data, kMaxRequestBytes, mapAVThumbnailRequest,
                                                        AVThumbnailError::malformedRequest);
}

// The id is checked first: id "t.1" with extension "avi" and count 0 reports invalidTaskID, not
// invalidInput.
void XPCAVThumbnailRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(AVThumbnailError::invalidTaskID);
  if (!contracts::isSupportedExtension(fileExtension, supportedExtensions)) contracts::raise(AVThumbnailError::invalidInput);
  if (!isThumbnailCount(thumbnailCount)) contracts::raise(AVThumbnailError::invalidInput);
}

contracts::Json XPCAVThumbnailRequest::toJson() const { return record_mapping::encode(*this, mapAVThumbnailRequest); }

XPCAVThumbnailRequest XPCAVThumbnailRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAVThumbnailRequest>(object, mapAVThumbnailRequest);
}

void XPCAVThumbnailResponse::validate() const {
  // A bad field of any kind gives the same error, so the caller cannot tell which one failed.
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && isThumbnailCount(thumbnailCount);
  if (!valid) contracts::raise(AVThumbnailError::malformedResponse);
}

contracts::Json XPCAVThumbnailResponse::toJson() const { return record_mapping::encode(*this, mapAVThumbnailResponse); }

XPCAVThumbnailResponse XPCAVThumbnailResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAVThumbnailResponse>(object, mapAVThumbnailResponse);
}

}  // namespace tolvane
