/*
 * Defines how an image-caption request is read, checked and written. The field mapping extends one
 * shared with other code by two optional fields and serves strict decoding, toJson and fromJson
 * alike. Validation goes through task id, model id and manifest, each with its own error, and then
 * treats the remaining settings as one group.
 */
#include "app/Execution/caption_contract.h"

namespace tolvane {

using CoreMLVisionError = XPCCoreMLVisionContractError;

std::string_view errorDomain(XPCCoreMLVisionContractError) noexcept { return "XPCCoreMLVisionContractError"; }

// Leaving out a default lets a compiler point to a case without a text; the empty result covers
// values outside the enumeration.
std::string_view errorDescription(XPCCoreMLVisionContractError e) noexcept {
  switch (e) {
    case CoreMLVisionError::malformedRequest: return "XPC image-caption request is malformed";
    case CoreMLVisionError::invalidTaskID: return "XPC image-caption request has an invalid task id";
    case CoreMLVisionError::invalidModelID: return "XPC image-caption request has an invalid model id";
    case CoreMLVisionError::invalidManifest: return "XPC image-caption request requires a bounded signed model manifest";
    case CoreMLVisionError::invalidControls: return "input_rejected: image-caption controls are invalid";
    case CoreMLVisionError::inputTooLarge: return "input_rejected: image-caption input exceeds the 100 MiB worker limit";
    case CoreMLVisionError::invalidInput: return "input_rejected: image-caption input is invalid";
    case CoreMLVisionError::resultTooLarge: return "result_rejected: image-caption response exceeds 4 MiB";
    case CoreMLVisionError::malformedResponse: return "isolated image-caption worker returned an invalid response";
  }
  return {};
}

namespace {

// Gathers the settings that share the invalidControls error, so a caller learns that one of them
// is wrong but not which.
bool controlsValid(const XPCCoreMLVisionRequest& r) {
  using R = XPCCoreMLVisionRequest;
  // A prompt of nothing but blanks is refused, and its length is measured in bytes. The pixel
  // limit is checked when present; leaving it out is valid, and the test for presence must come
  // before the dereference.
  return contracts::isValidResidentIdleSeconds(r.residentIdleSeconds) && !contracts::isBlank(r.prompt) &&
         r.prompt.size() <= R::kMaxPromptBytes && r.maxTokens >= R::kMinTokens && r.maxTokens <= R::kMaxTokens &&
         contracts::isInClosedRange(r.temperature, 0.0, R::kMaxTemperature) &&
         (!r.maxPixels || (*r.maxPixels >= R::kMinPixels && *r.maxPixels <= R::kMaxPixels));
}

// The shared fields come first, so the two optional keys follow them in the order of mapping. A
// change to the shared mapping also changes this request.
constexpr auto mapCoreMLVisionRequest = [](auto& io, auto& r) {
  mapVisionPromptRequest(io, r);
  io.optional("max_pixels", r.maxPixels);
  io.optional("resident_idle_seconds", r.residentIdleSeconds);
};
}  // namespace

// Passes the byte cap and the error for unreadable text along with the mapping; fromJson takes an
// already parsed object and applies neither.
XPCCoreMLVisionRequest XPCCoreMLVisionRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCCoreMLVisionRequest>(data, kMaxRequestBytes, mapCoreMLVisionRequest,
                                                         CoreMLVisionError::malformedRequest);
}

// The order decides which error a request with several faults reports: a bad task id hides a bad
// manifest. The model id is checked for its form here, not against a fixed name.
void XPCCoreMLVisionRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) contracts::raise(CoreMLVisionError::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) contracts::raise(CoreMLVisionError::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) contracts::raise(CoreMLVisionError::invalidManifest);
  if (!controlsValid(*this)) contracts::raise(CoreMLVisionError::invalidControls);
}

contracts::Json XPCCoreMLVisionRequest::toJson() const { return record_mapping::encode(*this, mapCoreMLVisionRequest); }

XPCCoreMLVisionRequest XPCCoreMLVisionRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCCoreMLVisionRequest>(object, mapCoreMLVisionRequest);
}

}  // namespace tolvane
