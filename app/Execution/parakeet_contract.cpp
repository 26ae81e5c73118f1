/*
 * Turns speech-recognition job requests and responses into JSON and back, and rejects records that
 * break the contract. One mapping lambda per record drives both directions, so toJson and fromJson
 * cannot disagree on key names. Request bytes enter through decode, which hands the size cap, the
 * mapping and the malformedRequest case to the shared strict decoder. Request validation names the
 * field at fault, while response validation folds its checks into a single case.
 */
#include "app/Execution/parakeet_contract.h"

#include <algorithm>

namespace tolvane {

using contracts::Json;
using contracts::raise;
using ParakeetASRError = XPCParakeetASRContractError;

std::string_view errorDomain(XPCParakeetASRContractError) noexcept { return "XPCParakeetASRContractError"; }

// The switch has no default, so a compiler can warn when a new enumerator lacks a message. A value
// outside the enumerators falls through to an empty view.
std::string_view errorDescription(XPCParakeetASRContractError e) noexcept {
  switch (e) {
    case ParakeetASRError::malformedRequest: return "Parakeet ASR XPC request is malformed";
    case ParakeetASRError::invalidTaskID: return "Parakeet ASR XPC request has an invalid task id";
    case ParakeetASRError::invalidModel: return "Parakeet ASR XPC request names an unsupported model";
    case ParakeetASRError::invalidManifest: return "Parakeet ASR XPC request requires a bounded signed model manifest";
    case ParakeetASRError::invalidInput: return "Parakeet ASR XPC request has an unsupported audio format";
    case ParakeetASRError::invalidLanguage: return "Parakeet ASR XPC request has an invalid language hint";
    case ParakeetASRError::inputTooLarge: return "input_rejected: Parakeet ASR input exceeds the 500 MiB worker limit";
    case ParakeetASRError::resultTooLarge: return "Parakeet ASR worker result exceeds the 4 MiB limit";
    case ParakeetASRError::executionTimedOut: return "provider_timeout: Parakeet ASR isolated execution exceeded its bounded deadline";
    case ParakeetASRError::malformedResponse: return "Parakeet ASR worker returned an invalid response";
  }
  return {};
}

namespace {
// Counted in bytes and inclusive: a 16-byte hint fits, a 17-byte one is rejected.
constexpr std::size_t kLanguageMaxBytes = 16;
}  // namespace

// Compares whole strings, case included, so "parakeet-tdt-0.6b" without its suffix fails. Response
// validation calls this too, which holds both directions to one model list.
bool XPCParakeetASRRequest::isSupportedModel(std::string_view modelID) {
  return std::find(std::begin(supportedModelIDs), std::end(supportedModelIDs), modelID) != std::end(supportedModelIDs);
}

namespace {
constexpr auto mapParakeetASRRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  // The Bytes tag marks the manifest as raw bytes rather than plain JSON text; reading and writing
  // share it through this one mapping.
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("file_extension", r.fileExtension);
  // An absent hint leaves the key out of the JSON instead of sending null.
  io.optional("language", r.language);
};

constexpr auto mapParakeetASRResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("audio_seconds", r.audioSeconds);
};
}  // namespace

XPCParakeetASRRequest XPCParakeetASRRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCParakeetASRRequest>(data, kAudioRequestMaxBytes, mapParakeetASRRequest,
                                                        ParakeetASRError::malformedRequest);
}

// The first failing check decides the error, so a request with both a bad task id and an unknown
// model reports invalidTaskID.
void XPCParakeetASRRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(ParakeetASRError::invalidTaskID);
  if (!isSupportedModel(modelID)) raise(ParakeetASRError::invalidModel);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(ParakeetASRError::invalidManifest);
  if (!isSupportedAudioExtension(fileExtension)) raise(ParakeetASRError::invalidInput);
  // No hint is valid. The presence test must come first, because the later operands dereference
  // the optional.
  if (language && (!contracts::isLanguageTag(*language, 1) || language->size() > kLanguageMaxBytes))
    raise(ParakeetASRError::invalidLanguage);
}

Json XPCParakeetASRRequest::toJson() const { return record_mapping::encode(*this, mapParakeetASRRequest); }

XPCParakeetASRRequest XPCParakeetASRRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCParakeetASRRequest>(object, mapParakeetASRRequest);
}

// Zero is accepted for both times, but negative, infinite and NaN values are not. A result that
// fails its check raises malformedResponse, not resultTooLarge.
void XPCParakeetASRResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !XPCParakeetASRRequest::isSupportedModel(modelID) ||
      !contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || !contracts::isFiniteNonNegative(audioSeconds))
    raise(ParakeetASRError::malformedResponse);
}

Json XPCParakeetASRResponse::toJson() const { return record_mapping::encode(*this, mapParakeetASRResponse); }

XPCParakeetASRResponse XPCParakeetASRResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCParakeetASRResponse>(object, mapParakeetASRResponse);
}

}  // namespace tolvane
