#include "app/Execution/depth_contract.h"

namespace tolvane {

using E = XPCVisionDepthContractError;

std::string_view errorDomain(XPCVisionDepthContractError) noexcept { return "XPCVisionDepthContractError"; }

std::string_view errorDescription(XPCVisionDepthContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "XPC depth request is malformed";
    case E::invalidTaskID: return "XPC depth request has an invalid task id";
    case E::invalidModelID: return "XPC depth request has an invalid model id";
    case E::invalidManifest: return "XPC depth request requires a bounded signed model manifest";
    case E::inputTooLarge: return "input_rejected: depth input exceeds its worker limit";
    case E::invalidInput: return "input_rejected: depth image input is invalid";
    case E::resultTooLarge: return "result_rejected: depth response exceeds 48 MiB";
    case E::malformedResponse: return "isolated depth worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "model_id", "signed_manifest_json"};
}

XPCVisionDepthRequest XPCVisionDepthRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVisionDepthRequest>(data, kMaxRequestBytes, {kRequestKeys}, E::malformedRequest);
}

void XPCVisionDepthRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) contracts::raise(E::invalidTaskID);
  if (modelID != kDepthModelID) contracts::raise(E::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) contracts::raise(E::invalidManifest);
}

contracts::Json XPCVisionDepthRequest::toJson() const {
  contracts::Json object = {{"task_id", taskID}, {"model_id", modelID}};
  contracts::putBytes(object, "signed_manifest_json", signedManifestJSON);
  return object;
}

XPCVisionDepthRequest XPCVisionDepthRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "model_id"),
          contracts::requireBytes(object, "signed_manifest_json")};
}

void XPCVisionDepthResponse::validate() const {
  bool valid = contracts::isModelScopedID(taskID) && modelID == kDepthModelID &&
               contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isJsonObjectText(inlineResultJSON) && contracts::isFiniteNonNegative(durationSeconds) &&
               imageCount >= 1 && imageCount <= kMaxImages;
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCVisionDepthResponse::toJson() const {
  return {{"task_id", taskID},
          {"model_id", modelID},
          {"inline_result_json", inlineResultJSON},
          {"duration_seconds", durationSeconds},
          {"image_count", imageCount}};
}

XPCVisionDepthResponse XPCVisionDepthResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "model_id"),
          json::requireString(object, "inline_result_json"), json::requireDouble(object, "duration_seconds"),
          json::requireInt<std::int64_t>(object, "image_count")};
}

}  // namespace tolvane
