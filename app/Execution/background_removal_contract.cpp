/*
 * Turns background-removal messages into JSON and back and enforces their limits. Each message has
 * one field mapping, which its toJson and fromJson share, so the two directions cannot drift
 * apart. An incoming request goes through decode, which applies the byte cap and strict reading
 * before the value rules. Request faults have separate error cases, while every response fault
 * becomes malformedResponse.
 */
#include "app/Execution/background_removal_contract.h"

namespace tolvane {

using MLXBgRemoveError = XPCMLXBgRemoveContractError;

std::string_view errorDomain(XPCMLXBgRemoveContractError) noexcept { return "XPCMLXBgRemoveContractError"; }

// The switch has no default, which lets a compiler warn when a new case lacks a text. The empty
// result after it is reached just for a value outside the enumeration.
std::string_view errorDescription(XPCMLXBgRemoveContractError e) noexcept {
  switch (e) {
    case MLXBgRemoveError::malformedRequest: return "XPC background-removal request is malformed";
    case MLXBgRemoveError::invalidTaskID: return "XPC background-removal request has an invalid task id";
    case MLXBgRemoveError::invalidModel: return "XPC background-removal request has an invalid model id";
    case MLXBgRemoveError::invalidManifest: return "XPC background-removal request requires a bounded signed model manifest";
    case MLXBgRemoveError::inputTooLarge: return "input_rejected: background-removal input exceeds 50 MiB or 36 megapixels";
    case MLXBgRemoveError::invalidInput: return "input_rejected: background-removal input is not a decodable image";
    case MLXBgRemoveError::insufficientMemory: return "background removal needs more memory than this computer has free";
    case MLXBgRemoveError::outputTooLarge: return "result_rejected: background-removal PNG exceeds 200 MiB";
    case MLXBgRemoveError::malformedResponse: return "isolated background-removal worker returned an invalid response";
  }
  return {};
}

namespace {
// Generic in both parameters so that the same lambda can read from a const request and fill a
// mutable one. The order of the calls is the order of the keys in the encoded text.
constexpr auto mapMLXBgRemoveRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  // The Bytes tag selects base64 for this string: a manifest of "{}" travels as "e30=". Without
  // the tag it would be written as ordinary text.
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
};

constexpr auto mapMLXBgRemoveResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("width", r.width);
  io.required("height", r.height);
  io.required("output_bytes", r.outputBytes);
  io.required("foreground_fraction", r.foregroundFraction);
  io.required("duration_seconds", r.durationSeconds);
};
}  // namespace

// Unreadable text, unknown or missing keys, bad base64 and oversize input all surface as
// malformedRequest; a readable request can still fail with the errors of validate.
XPCMLXBgRemoveRequest XPCMLXBgRemoveRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCMLXBgRemoveRequest>(data, kMaxRequestBytes, mapMLXBgRemoveRequest,
                                                        MLXBgRemoveError::malformedRequest);
}

// The first broken rule wins. Task id "a b" with model "BiRefNet" and an empty manifest reports
// invalidTaskID, so reordering these checks changes what callers see.
void XPCMLXBgRemoveRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) contracts::raise(MLXBgRemoveError::invalidTaskID);
  if (modelID != kBgRemoveModelID) contracts::raise(MLXBgRemoveError::invalidModel);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) contracts::raise(MLXBgRemoveError::invalidManifest);
}

contracts::Json XPCMLXBgRemoveRequest::toJson() const { return record_mapping::encode(*this, mapMLXBgRemoveRequest); }

XPCMLXBgRemoveRequest XPCMLXBgRemoveRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCMLXBgRemoveRequest>(object, mapMLXBgRemoveRequest);
}

// The height test must come before the division, or a height of 0 would divide by zero. Integer
// division rounds down: for 6000 x 6001 the quotient is 5999, so width 6000 fails, while for 8192
// x 4394 it is 8192 and the width just passes.
void XPCMLXBgRemoveResponse::validate() const {
  // width <= pixels / height keeps the product test free of overflow.
  bool valid = contracts::isModelScopedID(taskID) && modelID == kBgRemoveModelID && width >= 1 && width <= kMaxSide &&
               height >= 1 && height <= kMaxSide && width <= kMaxPixels / height && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isInClosedRange(foregroundFraction, 0.0, 1.0) &&
               contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(MLXBgRemoveError::malformedResponse);
}

contracts::Json XPCMLXBgRemoveResponse::toJson() const { return record_mapping::encode(*this, mapMLXBgRemoveResponse); }

XPCMLXBgRemoveResponse XPCMLXBgRemoveResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCMLXBgRemoveResponse>(object, mapMLXBgRemoveResponse);
}

}  // namespace tolvane
