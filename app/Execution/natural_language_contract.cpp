/*
 * Converts the language-analysis request and response to JSON and back, and checks a request
 * against its limits. One mapping per record drives both toJson() and fromJson(), so the keys
 * cannot drift apart between the two directions. Neither fromJson() calls validate() itself, so
 * code that decodes a request calls validate() to have the limits applied.
 */
#include "app/Execution/natural_language_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using NaturalLanguageError = XPCNaturalLanguageContractError;

std::string_view errorDomain(XPCNaturalLanguageContractError) noexcept { return "XPCNaturalLanguageContractError"; }

// All three analyses share these texts, which name language detection.
std::string_view errorDescription(XPCNaturalLanguageContractError e) noexcept {
  switch (e) {
    case NaturalLanguageError::invalidTaskID: return "XPC language-detection request has an invalid task id";
    case NaturalLanguageError::invalidInputs: return "input_rejected: language detection requires non-empty text values";
    case NaturalLanguageError::inputTooLarge: return "input_rejected: one language-detection input exceeds the 64 KiB worker limit";
    case NaturalLanguageError::payloadTooLarge: return "input_rejected: language-detection input exceeds the 1 MiB worker limit";
    case NaturalLanguageError::resultTooLarge: return "result_rejected: language-detection worker response exceeds its limit";
    case NaturalLanguageError::malformedResponse: return "language-detection worker returned an invalid response";
  }
  // Reached just for a value outside the enumerators, such as one made by a cast.
  return {};
}

void XPCNaturalLanguageRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(NaturalLanguageError::invalidTaskID);
  // The limits are count, bytes per text and total bytes, all std::size_t, so swapping two would
  // still compile. A bad count and an empty text both raise invalidInputs.
  contracts::validateTextList(inputs, {kMaxInputs, kInputMaxBytes, kPayloadMaxBytes}, NaturalLanguageError::invalidInputs, NaturalLanguageError::inputTooLarge, NaturalLanguageError::payloadTooLarge);
}

namespace {
// Generic because r is a const record when encoding and a mutable one when decoding. The order of
// the calls is the key order in the encoded text, which the tests compare literally.
constexpr auto mapRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inputs", r.inputs);
};

constexpr auto mapResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("engine_used", r.engineUsed);
  io.required("text_count", r.textCount);
  io.required("metering", r.metering);
};
}  // namespace

Json XPCNaturalLanguageRequest::toJson() const { return record_mapping::encode(*this, mapRequest); }

XPCNaturalLanguageRequest XPCNaturalLanguageRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCNaturalLanguageRequest>(object, mapRequest);
}

Json XPCNaturalLanguageResponse::toJson() const { return record_mapping::encode(*this, mapResponse); }

XPCNaturalLanguageResponse XPCNaturalLanguageResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCNaturalLanguageResponse>(object, mapResponse);
}

}  // namespace tolvane
