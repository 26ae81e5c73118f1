/*
 * Defines how the request and response of the on-device transcription job turn into JSON and back,
 * and which errors their checks raise. Each record has one mapping that names its keys, and both
 * encoding and decoding run through it, so the two directions keep the same key set. Request bytes
 * enter through decode, which hands the size cap, the mapping and the malformed-data error to the
 * shared strict decoder. The validate methods hold the field rules and raise a case of the error
 * enumeration.
 */
#include "app/Execution/speech_transcribe_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using SpeechTranscribeError = XPCSpeechTranscribeContractError;

// The unnamed parameter only picks the overload by its type, since the domain is the same for
// every case.
std::string_view errorDomain(XPCSpeechTranscribeContractError) noexcept { return "XPCSpeechTranscribeContractError"; }

std::string_view errorDescription(XPCSpeechTranscribeContractError e) noexcept {
  switch (e) {
    case SpeechTranscribeError::malformedRequest: return "on-device speech XPC request is malformed";
    case SpeechTranscribeError::invalidTaskID: return "on-device speech XPC request has an invalid task id";
    case SpeechTranscribeError::invalidLocale: return "input_rejected: speech locale is invalid";
    case SpeechTranscribeError::invalidInput: return "input_rejected: speech audio format is unsupported";
    // The figure is plain text, tied to no constant, so a changed limit has to be edited here by
    // hand.
    case SpeechTranscribeError::inputTooLarge: return "input_rejected: speech audio exceeds the 500 MiB worker limit";
    case SpeechTranscribeError::authorizationRequired: return "speech recognition is not authorized for the Tolvane app";
    case SpeechTranscribeError::localeUnavailable: return "requested on-device speech locale is unavailable";
    case SpeechTranscribeError::onDeviceUnavailable: return "the requested locale has no installed on-device speech model";
    case SpeechTranscribeError::dictationDisabled: return "Dictation is disabled on this computer";
    case SpeechTranscribeError::emptyTranscript: return "on-device speech produced no billable transcript";
    case SpeechTranscribeError::timedOut: return "on-device speech recognition timed out";
    case SpeechTranscribeError::resultTooLarge: return "on-device speech result exceeds the 4 MiB limit";
    case SpeechTranscribeError::malformedResponse: return "on-device speech worker returned an invalid response";
  }
  // The switch has no default, so a value outside the enumerators ends here with an empty view.
  return {};
}

namespace {
constexpr std::size_t kLocaleSubtags = 3;

// Generic in both parameters: toJson is const and passes a const record to be read, while decoding
// fills a new one.
constexpr auto mapSpeechTranscribeRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("locale_id", r.localeID);
  io.required("file_extension", r.fileExtension);
};

constexpr auto mapSpeechTranscribeResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("audio_seconds", r.audioSeconds);
  io.required("segment_count", r.segmentCount);
};
}  // namespace

XPCSpeechTranscribeRequest XPCSpeechTranscribeRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCSpeechTranscribeRequest>(data, kMaxBytes, mapSpeechTranscribeRequest,
                                                             SpeechTranscribeError::malformedRequest);
}

void XPCSpeechTranscribeRequest::validate() const {
  // The order decides which error is seen: a request with both a bad task id and a bad locale
  // raises invalidTaskID.
  if (!contracts::isTaskID(taskID)) raise(SpeechTranscribeError::invalidTaskID);
  if (!contracts::isLanguageTag(localeID, kLocaleSubtags)) raise(SpeechTranscribeError::invalidLocale);
  if (!isSupportedAudioExtension(fileExtension)) raise(SpeechTranscribeError::invalidInput);
}

Json XPCSpeechTranscribeRequest::toJson() const { return record_mapping::encode(*this, mapSpeechTranscribeRequest); }

// Takes JSON that is already parsed, so unlike decode it passes neither the byte cap nor
// malformedRequest.
XPCSpeechTranscribeRequest XPCSpeechTranscribeRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCSpeechTranscribeRequest>(object, mapSpeechTranscribeRequest);
}

void XPCSpeechTranscribeResponse::validate() const {
  // Every broken rule gives the same error. A duration of 0 passes while audio of 0 seconds does
  // not, and the segment count must lie in 1 to 500, so a default-constructed response is refused.
  if (!contracts::isTaskID(taskID) || !contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) ||
      !contracts::isJsonObjectText(inlineResultJSON) || !contracts::isFiniteNonNegative(durationSeconds) ||
      !contracts::isFinitePositive(audioSeconds) || segmentCount < 1 || segmentCount > 500)
    raise(SpeechTranscribeError::malformedResponse);
}

Json XPCSpeechTranscribeResponse::toJson() const { return record_mapping::encode(*this, mapSpeechTranscribeResponse); }

XPCSpeechTranscribeResponse XPCSpeechTranscribeResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCSpeechTranscribeResponse>(object, mapSpeechTranscribeResponse);
}

}  // namespace tolvane
