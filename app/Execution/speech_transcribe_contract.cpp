#include "app/Execution/speech_transcribe_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCSpeechTranscribeContractError;

std::string_view errorDomain(XPCSpeechTranscribeContractError) noexcept { return "XPCSpeechTranscribeContractError"; }

std::string_view errorDescription(XPCSpeechTranscribeContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "on-device speech XPC request is malformed";
    case E::invalidTaskID: return "on-device speech XPC request has an invalid task id";
    case E::invalidLocale: return "input_rejected: speech locale is invalid";
    case E::invalidInput: return "input_rejected: speech audio format is unsupported";
    case E::inputTooLarge: return "input_rejected: speech audio exceeds the 500 MiB worker limit";
    case E::authorizationRequired: return "speech recognition is not authorized for the Tolvane app";
    case E::localeUnavailable: return "requested on-device speech locale is unavailable";
    case E::onDeviceUnavailable: return "the requested locale has no installed on-device speech model";
    case E::dictationDisabled: return "Dictation is disabled on this Mac";
    case E::emptyTranscript: return "on-device speech produced no billable transcript";
    case E::timedOut: return "on-device speech recognition timed out";
    case E::resultTooLarge: return "on-device speech result exceeds the 4 MiB limit";
    case E::malformedResponse: return "on-device speech worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kKeys[] = {"task_id", "locale_id", "file_extension"};
constexpr std::size_t kLocaleSubtags = 3;
}  // namespace

XPCSpeechTranscribeRequest XPCSpeechTranscribeRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCSpeechTranscribeRequest>(data, kMaxBytes, {kKeys}, E::malformedRequest);
}

void XPCSpeechTranscribeRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(E::invalidTaskID);
  if (!contracts::isLanguageTag(localeID, kLocaleSubtags)) raise(E::invalidLocale);
  if (!isSupportedAudioExtension(fileExtension)) raise(E::invalidInput);
}

Json XPCSpeechTranscribeRequest::toJson() const {
  return Json{{"task_id", taskID}, {"locale_id", localeID}, {"file_extension", fileExtension}};
}

XPCSpeechTranscribeRequest XPCSpeechTranscribeRequest::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "locale_id"),
          json::requireString(o, "file_extension")};
}

void XPCSpeechTranscribeResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) ||
      !contracts::isJsonObjectText(inlineResultJSON) || !contracts::isFiniteNonNegative(durationSeconds) ||
      !contracts::isFinitePositive(audioSeconds) || segmentCount < 1 || segmentCount > 500)
    raise(E::malformedResponse);
}

Json XPCSpeechTranscribeResponse::toJson() const {
  return Json{{"task_id", taskID},
              {"inline_result_json", inlineResultJSON},
              {"duration_seconds", durationSeconds},
              {"audio_seconds", audioSeconds},
              {"segment_count", segmentCount}};
}

XPCSpeechTranscribeResponse XPCSpeechTranscribeResponse::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "inline_result_json"),
          json::requireDouble(o, "duration_seconds"), json::requireDouble(o, "audio_seconds"),
          json::requireInt<std::int64_t>(o, "segment_count")};
}

}  // namespace tolvane
