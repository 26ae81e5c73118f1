/*
 * Reads, checks and writes the messages of the sound classification job. Raw request bytes come in
 * through decode(), which has a size cap and its own error for bad form, while fromJson() takes
 * JSON that is already parsed. Both use the same mapping as toJson(), so a new field is added in
 * one place for all three. The validate() methods hold the rules on values.
 */
#include "app/Execution/sound_classification_contract.h"

namespace tolvane {

using AudioClassificationError = XPCAudioClassificationContractError;

std::string_view errorDomain(XPCAudioClassificationContractError) noexcept {
  return "XPCAudioClassificationContractError";
}

std::string_view errorDescription(XPCAudioClassificationContractError e) noexcept {
  switch (e) {
    case AudioClassificationError::malformedRequest: return "audio-classification XPC request is malformed";
    case AudioClassificationError::invalidTaskID: return "audio-classification XPC request has an invalid task id";
    case AudioClassificationError::invalidInput: return "audio-classification XPC request has an invalid media format";
    case AudioClassificationError::inputTooLarge: return "input_rejected: audio classification input exceeds the 200 MiB worker limit";
    case AudioClassificationError::malformedResponse: return "audio-classification worker returned an invalid response";
  }
  return {};
}

namespace {
// The strict decoder receives this mapping too, and the tests expect a key not named here to be
// refused. Adding a field therefore also changes which requests decode() accepts.
constexpr auto mapAudioClassificationRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("file_extension", r.fileExtension);
};

constexpr auto mapAudioClassificationResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("audio_seconds", r.audioSeconds);
};
}  // namespace

XPCAudioClassificationRequest XPCAudioClassificationRequest::decode(std::string_view data) {
  // Oversized text, a missing key and a wrong type are all expected to end as malformedRequest.
  // The tests also expect decode() to raise the two errors of validate(), so a caller must be
  // ready for all three.
  return contracts::decodeStrict<XPCAudioClassificationRequest>(data, kMaxRequestBytes, mapAudioClassificationRequest,
                                                                AudioClassificationError::malformedRequest);
}

void XPCAudioClassificationRequest::validate() const {
  // The id comes first, so a request with id "t.1" and extension "ogg" reports invalidTaskID and
  // not invalidInput.
  if (!contracts::isTaskID(taskID)) contracts::raise(AudioClassificationError::invalidTaskID);
  if (!contracts::isSupportedExtension(fileExtension, supportedExtensions)) contracts::raise(AudioClassificationError::invalidInput);
}

contracts::Json XPCAudioClassificationRequest::toJson() const {
  return record_mapping::encode(*this, mapAudioClassificationRequest);
}

XPCAudioClassificationRequest XPCAudioClassificationRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAudioClassificationRequest>(object, mapAudioClassificationRequest);
}

void XPCAudioClassificationResponse::validate() const {
  // The result must be non-empty and at most 262,144 bytes. Both times may be 0, as for silent
  // audio, but not negative, infinite or NaN.
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && contracts::isFiniteNonNegative(audioSeconds);
  if (!valid) contracts::raise(AudioClassificationError::malformedResponse);
}

contracts::Json XPCAudioClassificationResponse::toJson() const {
  return record_mapping::encode(*this, mapAudioClassificationResponse);
}

XPCAudioClassificationResponse XPCAudioClassificationResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAudioClassificationResponse>(object, mapAudioClassificationResponse);
}

}  // namespace tolvane
