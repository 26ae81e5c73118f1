#include "app/Execution/background_removal_contract.h"

namespace tolvane {

using E = XPCMLXBgRemoveContractError;

std::string_view errorDomain(XPCMLXBgRemoveContractError) noexcept { return "XPCMLXBgRemoveContractError"; }

std::string_view errorDescription(XPCMLXBgRemoveContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "XPC background-removal request is malformed";
    case E::invalidTaskID: return "XPC background-removal request has an invalid task id";
    case E::invalidModel: return "XPC background-removal request has an invalid model id";
    case E::invalidManifest: return "XPC background-removal request requires a bounded signed model manifest";
    case E::inputTooLarge: return "input_rejected: background-removal input exceeds 50 MiB or 36 megapixels";
    case E::invalidInput: return "input_rejected: background-removal input is not a decodable image";
    case E::insufficientMemory: return "background removal needs more memory than this Mac has free";
    case E::outputTooLarge: return "result_rejected: background-removal PNG exceeds 200 MiB";
    case E::malformedResponse: return "isolated background-removal worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "model_id", "signed_manifest_json"};
}

XPCMLXBgRemoveRequest XPCMLXBgRemoveRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCMLXBgRemoveRequest>(data, kMaxRequestBytes, {kRequestKeys}, E::malformedRequest);
}

void XPCMLXBgRemoveRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) contracts::raise(E::invalidTaskID);
  if (modelID != kBgRemoveModelID) contracts::raise(E::invalidModel);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) contracts::raise(E::invalidManifest);
}

contracts::Json XPCMLXBgRemoveRequest::toJson() const {
  contracts::Json object = {{"task_id", taskID}, {"model_id", modelID}};
  contracts::putBytes(object, "signed_manifest_json", signedManifestJSON);
  return object;
}

XPCMLXBgRemoveRequest XPCMLXBgRemoveRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "model_id"),
          contracts::requireBytes(object, "signed_manifest_json")};
}

void XPCMLXBgRemoveResponse::validate() const {
  // width <= pixels / height keeps the product test free of overflow.
  bool valid = contracts::isModelScopedID(taskID) && modelID == kBgRemoveModelID && width >= 1 && width <= kMaxSide &&
               height >= 1 && height <= kMaxSide && width <= kMaxPixels / height && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isInClosedRange(foregroundFraction, 0.0, 1.0) &&
               contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCMLXBgRemoveResponse::toJson() const {
  return {{"task_id", taskID},       {"model_id", modelID},
          {"width", width},          {"height", height},
          {"output_bytes", outputBytes}, {"foreground_fraction", foregroundFraction},
          {"duration_seconds", durationSeconds}};
}

XPCMLXBgRemoveResponse XPCMLXBgRemoveResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"),
          json::requireString(object, "model_id"),
          json::requireInt<std::int64_t>(object, "width"),
          json::requireInt<std::int64_t>(object, "height"),
          json::requireInt<std::int64_t>(object, "output_bytes"),
          json::requireDouble(object, "foreground_fraction"),
          json::requireDouble(object, "duration_seconds")};
}

}  // namespace tolvane
