#include "app/Execution/sound_classification_contract.h"

namespace tolvane {

using E = XPCAudioClassificationContractError;

std::string_view errorDomain(XPCAudioClassificationContractError) noexcept {
  return "XPCAudioClassificationContractError";
}

std::string_view errorDescription(XPCAudioClassificationContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "audio-classification XPC request is malformed";
    case E::invalidTaskID: return "audio-classification XPC request has an invalid task id";
    case E::invalidInput: return "audio-classification XPC request has an invalid media format";
    case E::inputTooLarge: return "input_rejected: audio classification input exceeds the 200 MiB worker limit";
    case E::malformedResponse: return "audio-classification worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "file_extension"};
}

XPCAudioClassificationRequest XPCAudioClassificationRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCAudioClassificationRequest>(data, kMaxRequestBytes, {kRequestKeys},
                                                                E::malformedRequest);
}

void XPCAudioClassificationRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(E::invalidTaskID);
  if (!contracts::isSupportedExtension(fileExtension, supportedExtensions)) contracts::raise(E::invalidInput);
}

contracts::Json XPCAudioClassificationRequest::toJson() const {
  return {{"task_id", taskID}, {"file_extension", fileExtension}};
}

XPCAudioClassificationRequest XPCAudioClassificationRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "file_extension")};
}

void XPCAudioClassificationResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && contracts::isFiniteNonNegative(audioSeconds);
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCAudioClassificationResponse::toJson() const {
  return {{"task_id", taskID},
          {"inline_result_json", inlineResultJSON},
          {"duration_seconds", durationSeconds},
          {"audio_seconds", audioSeconds}};
}

XPCAudioClassificationResponse XPCAudioClassificationResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "inline_result_json"),
          json::requireDouble(object, "duration_seconds"), json::requireDouble(object, "audio_seconds")};
}

}  // namespace tolvane
