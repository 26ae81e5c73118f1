#include "app/Execution/caption_contract.h"

namespace tolvane {

using E = XPCCoreMLVisionContractError;

std::string_view errorDomain(XPCCoreMLVisionContractError) noexcept { return "XPCCoreMLVisionContractError"; }

std::string_view errorDescription(XPCCoreMLVisionContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "XPC image-caption request is malformed";
    case E::invalidTaskID: return "XPC image-caption request has an invalid task id";
    case E::invalidModelID: return "XPC image-caption request has an invalid model id";
    case E::invalidManifest: return "XPC image-caption request requires a bounded signed model manifest";
    case E::invalidControls: return "input_rejected: image-caption controls are invalid";
    case E::inputTooLarge: return "input_rejected: image-caption input exceeds the 100 MiB worker limit";
    case E::invalidInput: return "input_rejected: image-caption input is invalid";
    case E::resultTooLarge: return "result_rejected: image-caption response exceeds 4 MiB";
    case E::malformedResponse: return "isolated image-caption worker returned an invalid response";
  }
  return {};
}

namespace {

constexpr std::string_view kRequiredKeys[] = {"task_id", "model_id",   "signed_manifest_json",
                                              "prompt",  "max_tokens", "temperature"};
constexpr std::string_view kOptionalKeys[] = {"max_pixels", "resident_idle_seconds"};

bool controlsValid(const XPCCoreMLVisionRequest& r) {
  using R = XPCCoreMLVisionRequest;
  return contracts::isValidResidentIdleSeconds(r.residentIdleSeconds) && !contracts::isBlank(r.prompt) &&
         r.prompt.size() <= R::kMaxPromptBytes && r.maxTokens >= R::kMinTokens && r.maxTokens <= R::kMaxTokens &&
         contracts::isInClosedRange(r.temperature, 0.0, R::kMaxTemperature) &&
         (!r.maxPixels || (*r.maxPixels >= R::kMinPixels && *r.maxPixels <= R::kMaxPixels));
}

}  // namespace

XPCCoreMLVisionRequest XPCCoreMLVisionRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCCoreMLVisionRequest>(data, kMaxRequestBytes, {kRequiredKeys, kOptionalKeys},
                                                         E::malformedRequest);
}

void XPCCoreMLVisionRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) contracts::raise(E::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) contracts::raise(E::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) contracts::raise(E::invalidManifest);
  if (!controlsValid(*this)) contracts::raise(E::invalidControls);
}

contracts::Json XPCCoreMLVisionRequest::toJson() const {
  contracts::Json object = {{"task_id", taskID}, {"model_id", modelID}};
  contracts::putBytes(object, "signed_manifest_json", signedManifestJSON);
  object["prompt"] = prompt;
  object["max_tokens"] = maxTokens;
  object["temperature"] = temperature;
  contracts::putOptional(object, "max_pixels", maxPixels);
  contracts::putOptional(object, "resident_idle_seconds", residentIdleSeconds);
  return object;
}

XPCCoreMLVisionRequest XPCCoreMLVisionRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"),
          json::requireString(object, "model_id"),
          contracts::requireBytes(object, "signed_manifest_json"),
          json::requireString(object, "prompt"),
          json::requireInt<std::int64_t>(object, "max_tokens"),
          json::requireDouble(object, "temperature"),
          json::optionalInt<std::int64_t>(object, "max_pixels"),
          json::optionalInt<std::int64_t>(object, "resident_idle_seconds")};
}

}  // namespace tolvane
