/*
 * Converts diarization requests and responses to and from JSON and checks their fields. Each
 * record has one mapping that names its keys for both directions. A faulty request field has an
 * error case of its own, so the caller learns what to correct, while a faulty response is reported
 * as malformedResponse whichever field is wrong.
 */
#include "app/Execution/diarization_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using DiarizationError = XPCDiarizationContractError;

std::string_view errorDomain(XPCDiarizationContractError) noexcept { return "XPCDiarizationContractError"; }

std::string_view errorDescription(XPCDiarizationContractError e) noexcept {
  switch (e) {
    case DiarizationError::malformedRequest: return "Diarization XPC request is malformed";
    case DiarizationError::invalidTaskID: return "Diarization XPC request has an invalid task id";
    case DiarizationError::invalidManifest: return "Diarization XPC request requires a bounded signed model manifest";
    case DiarizationError::invalidInput: return "Diarization XPC request has an unsupported audio format";
    case DiarizationError::invalidSpeakerCount: return "Diarization speaker count must be between 1 and 64";
    // The limits named in these messages are fixed text and must be kept in step with the
    // constants by hand.
    case DiarizationError::inputTooLarge: return "input_rejected: diarization input exceeds the 500 MiB worker limit";
    case DiarizationError::resultTooLarge: return "Diarization worker result exceeds the 4 MiB limit";
    case DiarizationError::malformedResponse: return "Diarization worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr auto mapDiarizationRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  // The extra argument marks the manifest as raw bytes and not as text.
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("file_extension", r.fileExtension);
  // The key may be left out, which leaves the speaker count unset; zero does not mean unset, as
  // validate refuses it.
  io.optional("number_of_speakers", r.numberOfSpeakers);
};

constexpr auto mapDiarizationResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("audio_seconds", r.audioSeconds);
};
}  // namespace

XPCDiarizationRequest XPCDiarizationRequest::decode(std::string_view data) {
  // No separate key list is passed; the mapping itself names the required and optional keys.
  return contracts::decodeStrict<XPCDiarizationRequest>(data, kAudioRequestMaxBytes, mapDiarizationRequest,
                                                        DiarizationError::malformedRequest);
}

// The first failed check decides the error, so a request with a bad task ID and 65 speakers
// reports invalidTaskID.
void XPCDiarizationRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(DiarizationError::invalidTaskID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(DiarizationError::invalidManifest);
  if (!isSupportedAudioExtension(fileExtension)) raise(DiarizationError::invalidInput);
  // The count is tested for presence first, because reading an empty optional is undefined. No
  // count passes, as do 1 and 64; 0 and 65 fail.
  if (numberOfSpeakers && (*numberOfSpeakers < 1 || *numberOfSpeakers > 64)) raise(DiarizationError::invalidSpeakerCount);
}

Json XPCDiarizationRequest::toJson() const { return record_mapping::encode(*this, mapDiarizationRequest); }

XPCDiarizationRequest XPCDiarizationRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCDiarizationRequest>(object, mapDiarizationRequest);
}

// The two times differ: durationSeconds may be zero, but audioSeconds must be above it. NaN and
// infinity fail both checks.
void XPCDiarizationResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || !contracts::isFinitePositive(audioSeconds))
    raise(DiarizationError::malformedResponse);
}

Json XPCDiarizationResponse::toJson() const { return record_mapping::encode(*this, mapDiarizationResponse); }

XPCDiarizationResponse XPCDiarizationResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCDiarizationResponse>(object, mapDiarizationResponse);
}

}  // namespace tolvane
