#include "app/Execution/whisper_contract.h"

#include <algorithm>

namespace tolvane {

using contracts::Json;
using contracts::raise;
using W = XPCWhisperContractError;
using S = XPCWhisperSubtitleContractError;

bool isSupportedAudioExtension(std::string_view extension) {
  return contracts::isSupportedExtension(extension, kSupportedAudioExtensions);
}

bool XPCWhisperRequest::isSupportedModel(std::string_view modelID) {
  return std::find(std::begin(supportedModelIDs), std::end(supportedModelIDs), modelID) != std::end(supportedModelIDs);
}

std::string_view errorDomain(XPCWhisperContractError) noexcept { return "XPCWhisperContractError"; }

std::string_view errorDescription(XPCWhisperContractError e) noexcept {
  switch (e) {
    case W::malformedRequest: return "Whisper XPC request is malformed";
    case W::invalidTaskID: return "Whisper XPC request has an invalid task id";
    case W::invalidModel: return "Whisper XPC request names an unsupported model";
    case W::invalidManifest: return "Whisper XPC request requires a bounded signed model manifest";
    case W::invalidInput: return "Whisper XPC request has an unsupported audio format";
    case W::inputTooLarge: return "input_rejected: Whisper input exceeds the 500 MiB worker limit";
    case W::resultTooLarge: return "Whisper worker result exceeds the 4 MiB limit";
    case W::malformedResponse: return "Whisper worker returned an invalid response";
  }
  return {};
}

std::string_view errorDomain(XPCWhisperSubtitleContractError) noexcept { return "XPCWhisperSubtitleContractError"; }

std::string_view errorDescription(XPCWhisperSubtitleContractError e) noexcept {
  switch (e) {
    case S::malformedRequest: return "Whisper subtitle XPC request is malformed";
    case S::invalidTaskID: return "Whisper subtitle XPC request has an invalid task id";
    case S::invalidModel: return "Whisper subtitle XPC request names an unsupported model";
    case S::invalidManifest: return "Whisper subtitle XPC request requires signed workload authorization";
    case S::invalidInput: return "Whisper subtitle XPC request has an unsupported audio format";
    case S::invalidFormat: return "Whisper subtitle format must be srt or vtt";
    case S::inputTooLarge: return "input_rejected: subtitle audio exceeds the 500 MiB worker limit";
    case S::resultTooLarge: return "Whisper subtitle result exceeds the 4 MiB limit";
    case S::malformedResponse: return "Whisper subtitle worker returned an invalid response";
  }
  return {};
}

// ---- The records both jobs share
template <class Error>
void WhisperAudioRequest<Error>::validate() const {
  if (!contracts::isTaskID(taskID)) raise(Error::invalidTaskID);
  if (!XPCWhisperRequest::isSupportedModel(modelID)) raise(Error::invalidModel);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(Error::invalidManifest);
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(Error::malformedRequest);
  if (!isSupportedAudioExtension(fileExtension)) raise(Error::invalidInput);
}

template <class Error>
Json WhisperAudioRequest<Error>::toJson() const {
  Json o{{"task_id", taskID}, {"model_id", modelID}};
  contracts::putBytes(o, "signed_manifest_json", signedManifestJSON);
  o["file_extension"] = fileExtension;
  contracts::putOptional(o, "resident_idle_seconds", residentIdleSeconds);
  return o;
}

template <class Error>
WhisperAudioRequest<Error> WhisperAudioRequest<Error>::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "model_id"),
          contracts::requireBytes(o, "signed_manifest_json"), json::requireString(o, "file_extension"),
          json::optionalInt<std::int64_t>(o, "resident_idle_seconds")};
}

template <class Error>
void WhisperAudioResponse<Error>::validate() const {
  bool valid = contracts::isTaskID(taskID) && XPCWhisperRequest::isSupportedModel(modelID) &&
               contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && contracts::isFiniteNonNegative(audioSeconds);
  if (!valid) raise(Error::malformedResponse);
}

template <class Error>
Json WhisperAudioResponse<Error>::toJson() const {
  Json o{{"task_id", taskID},
         {"model_id", modelID},
         {"inline_result_json", inlineResultJSON},
         {"duration_seconds", durationSeconds},
         {"audio_seconds", audioSeconds}};
  contracts::putOptional(o, "resident_hit", residentHit);
  return o;
}

template <class Error>
WhisperAudioResponse<Error> WhisperAudioResponse<Error>::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"),         json::requireString(o, "model_id"),
          json::requireString(o, "inline_result_json"), json::requireDouble(o, "duration_seconds"),
          json::requireDouble(o, "audio_seconds"),    json::optionalBool(o, "resident_hit")};
}

template struct WhisperAudioRequest<W>;
template struct WhisperAudioResponse<W>;
template struct WhisperAudioRequest<S>;
template struct WhisperAudioResponse<S>;

// ---- Transcription
namespace {
constexpr std::string_view kWhisperKeys[] = {"task_id", "model_id", "signed_manifest_json", "file_extension"};
constexpr std::string_view kSubtitleKeys[] = {"task_id", "model_id", "signed_manifest_json", "file_extension", "format"};
constexpr std::string_view kIdleKey[] = {"resident_idle_seconds"};
bool isSubtitleFormat(std::string_view f) { return f == "srt" || f == "vtt"; }
}  // namespace

XPCWhisperRequest XPCWhisperRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCWhisperRequest>(data, kAudioRequestMaxBytes, {kWhisperKeys, kIdleKey},
                                                    W::malformedRequest);
}

// ---- Subtitles: the transcription records plus the format
XPCWhisperSubtitleRequest XPCWhisperSubtitleRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCWhisperSubtitleRequest>(data, kAudioRequestMaxBytes, {kSubtitleKeys, kIdleKey},
                                                            S::malformedRequest);
}

void XPCWhisperSubtitleRequest::validate() const {
  WhisperAudioRequest::validate();
  if (!isSubtitleFormat(format)) raise(S::invalidFormat);
}

Json XPCWhisperSubtitleRequest::toJson() const {
  Json o = WhisperAudioRequest::toJson();
  o["format"] = format;
  return o;
}

XPCWhisperSubtitleRequest XPCWhisperSubtitleRequest::fromJson(const Json& o) {
  return {WhisperAudioRequest::fromJson(o), json::requireString(o, "format")};
}

void XPCWhisperSubtitleResponse::validate() const {
  if (!isSubtitleFormat(format)) raise(S::malformedResponse);
  WhisperAudioResponse::validate();
}

Json XPCWhisperSubtitleResponse::toJson() const {
  Json o = WhisperAudioResponse::toJson();
  o["format"] = format;
  return o;
}

XPCWhisperSubtitleResponse XPCWhisperSubtitleResponse::fromJson(const Json& o) {
  return {WhisperAudioResponse::fromJson(o), json::requireString(o, "format")};
}

}  // namespace tolvane
