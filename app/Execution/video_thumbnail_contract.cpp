#include "app/Execution/video_thumbnail_contract.h"

namespace tolvane {

using E = XPCAVThumbnailContractError;

std::string_view errorDomain(XPCAVThumbnailContractError) noexcept { return "XPCAVThumbnailContractError"; }

std::string_view errorDescription(XPCAVThumbnailContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "AV thumbnail XPC request is malformed";
    case E::invalidTaskID: return "AV thumbnail XPC request has an invalid task id";
    case E::invalidInput: return "AV thumbnail XPC request has an invalid video format or thumbnail count";
    case E::inputTooLarge: return "input_rejected: AV thumbnail input exceeds the 2 GiB worker limit";
    case E::malformedResponse: return "AV thumbnail worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "file_extension", "thumbnail_count"};

bool isThumbnailCount(std::int64_t n) { return n >= 1 && n <= kMaxThumbnails; }
}  // namespace

XPCAVThumbnailRequest XPCAVThumbnailRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCAVThumbnailRequest>(data, kMaxRequestBytes, {kRequestKeys}, E::malformedRequest);
}

void XPCAVThumbnailRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(E::invalidTaskID);
  if (!contracts::isSupportedExtension(fileExtension, supportedExtensions)) contracts::raise(E::invalidInput);
  if (!isThumbnailCount(thumbnailCount)) contracts::raise(E::invalidInput);
}

contracts::Json XPCAVThumbnailRequest::toJson() const {
  return {{"task_id", taskID}, {"file_extension", fileExtension}, {"thumbnail_count", thumbnailCount}};
}

XPCAVThumbnailRequest XPCAVThumbnailRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "file_extension"),
          json::requireInt<std::int64_t>(object, "thumbnail_count")};
}

void XPCAVThumbnailResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && isThumbnailCount(thumbnailCount);
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCAVThumbnailResponse::toJson() const {
  return {{"task_id", taskID},
          {"inline_result_json", inlineResultJSON},
          {"duration_seconds", durationSeconds},
          {"thumbnail_count", thumbnailCount}};
}

XPCAVThumbnailResponse XPCAVThumbnailResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "inline_result_json"),
          json::requireDouble(object, "duration_seconds"), json::requireInt<std::int64_t>(object, "thumbnail_count")};
}

}  // namespace tolvane
