/*
 * Turns Whisper transcription and subtitle records into JSON and back, and checks their fields.
 * Each record has one mapping that lists its keys, used for both directions so that they cannot
 * drift apart. The checks and mappings common to both jobs live in templates over the job's error
 * enumeration, and the subtitle records add the format on top. Requests report a failed check by
 * its own case where there is one, while responses report malformedResponse for all of them.
 */
#include "app/Execution/whisper_contract.h"

#include <algorithm>

namespace tolvane {

using contracts::Json;
using contracts::raise;
using W = XPCWhisperContractError;
using SubtitleError = XPCWhisperSubtitleContractError;

// Both jobs come here through WhisperAudioRequest::validate, so one list decides which formats
// they take.
bool isSupportedAudioExtension(std::string_view extension) {
  return contracts::isSupportedExtension(extension, kSupportedAudioExtensions);
}

// Compares the whole string exactly, so a different letter case or an empty id is not supported.
// Requests and responses of both jobs use this check.
bool XPCWhisperRequest::isSupportedModel(std::string_view modelID) {
  return std::find(std::begin(supportedModelIDs), std::end(supportedModelIDs), modelID) != std::end(supportedModelIDs);
}

// The argument only selects the overload by its type; its value plays no part.
std::string_view errorDomain(XPCWhisperContractError) noexcept { return "XPCWhisperContractError"; }

// The limits in these texts are written out by hand, so changing a limit constant means changing
// the text as well. The views point at string literals and stay valid for the life of the program.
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
  // Reached only by a value that is none of the enumerators, and then the description is empty.
  return {};
}

std::string_view errorDomain(XPCWhisperSubtitleContractError) noexcept { return "XPCWhisperSubtitleContractError"; }

std::string_view errorDescription(XPCWhisperSubtitleContractError e) noexcept {
  switch (e) {
    case SubtitleError::malformedRequest: return "Whisper subtitle XPC request is malformed";
    case SubtitleError::invalidTaskID: return "Whisper subtitle XPC request has an invalid task id";
    case SubtitleError::invalidModel: return "Whisper subtitle XPC request names an unsupported model";
    case SubtitleError::invalidManifest: return "Whisper subtitle XPC request requires signed workload authorization";
    case SubtitleError::invalidInput: return "Whisper subtitle XPC request has an unsupported audio format";
    case SubtitleError::invalidFormat: return "Whisper subtitle format must be srt or vtt";
    case SubtitleError::inputTooLarge: return "input_rejected: subtitle audio exceeds the 500 MiB worker limit";
    case SubtitleError::resultTooLarge: return "Whisper subtitle result exceeds the 4 MiB limit";
    case SubtitleError::malformedResponse: return "Whisper subtitle worker returned an invalid response";
  }
  return {};
}

// ---- The records both jobs share
namespace {
// Generic in both parameters: io decides whether fields are read or written, and r is const when
// encoding and mutable when decoding. A key added here applies to both directions and, through
// mapSubtitleRequest, to both jobs.
constexpr auto mapAudioRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  // The tag marks this field as bytes, although its member is a std::string like the text fields
  // around it.
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("file_extension", r.fileExtension);
  io.optional("resident_idle_seconds", r.residentIdleSeconds);
};

constexpr auto mapAudioResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("audio_seconds", r.audioSeconds);
  io.optional("resident_hit", r.residentHit);
};

// Subtitles: the transcription records plus the format.
constexpr auto mapSubtitleRequest = [](auto& io, auto& r) {
  // Runs the shared mapping on the derived record with the same io, so format joins the common
  // keys in one flat object.
  mapAudioRequest(io, r);
  io.required("format", r.format);
};

constexpr auto mapSubtitleResponse = [](auto& io, auto& r) {
  mapAudioResponse(io, r);
  io.required("format", r.format);
};
}  // namespace

// The order decides which error is seen, since the first failed check raises: a request with both
// an unknown model and an unsupported extension reports invalidModel. Error has to provide each
// case named here.
template <class Error>
void WhisperAudioRequest<Error>::validate() const {
  if (!contracts::isTaskID(taskID)) raise(Error::invalidTaskID);
  if (!XPCWhisperRequest::isSupportedModel(modelID)) raise(Error::invalidModel);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(Error::invalidManifest);
  // The idle time has no case of its own and counts as a malformed request.
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(Error::malformedRequest);
  if (!isSupportedAudioExtension(fileExtension)) raise(Error::invalidInput);
}

// Sees just the fields of this base record, which is why the subtitle types bring their own toJson
// and fromJson.
template <class Error>
Json WhisperAudioRequest<Error>::toJson() const {
  return record_mapping::encode(*this, mapAudioRequest);
}

template <class Error>
WhisperAudioRequest<Error> WhisperAudioRequest<Error>::fromJson(const Json& o) {
  return record_mapping::decode<WhisperAudioRequest>(o, mapAudioRequest);
}

// The checks share one error, so their order does not show. An inline result turned down here is
// also reported as malformedResponse, not as resultTooLarge.
template <class Error>
void WhisperAudioResponse<Error>::validate() const {
  bool valid = contracts::isTaskID(taskID) && XPCWhisperRequest::isSupportedModel(modelID) &&
               contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && contracts::isFiniteNonNegative(audioSeconds);
  if (!valid) raise(Error::malformedResponse);
}

template <class Error>
Json WhisperAudioResponse<Error>::toJson() const {
  return record_mapping::encode(*this, mapAudioResponse);
}

template <class Error>
WhisperAudioResponse<Error> WhisperAudioResponse<Error>::fromJson(const Json& o) {
  return record_mapping::decode<WhisperAudioResponse>(o, mapAudioResponse);
}

// The member bodies are in this source file, not in the header, so other files link against these
// four instantiations. A further error enumeration would need its own pair.
template struct WhisperAudioRequest<W>;
template struct WhisperAudioResponse<W>;
template struct WhisperAudioRequest<SubtitleError>;
template struct WhisperAudioResponse<SubtitleError>;

// ---- Transcription
namespace {
// Exact and in lower case: "SRT" and an empty string both fail.
bool isSubtitleFormat(std::string_view f) { return f == "srt" || f == "vtt"; }
}  // namespace

// Hands the strict decoder the size limit, the key list and this job's own malformedRequest case.
XPCWhisperRequest XPCWhisperRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCWhisperRequest>(data, kAudioRequestMaxBytes, mapAudioRequest, W::malformedRequest);
}

// ---- Subtitles
XPCWhisperSubtitleRequest XPCWhisperSubtitleRequest::decode(std::string_view data) {
  // Has the same size limit as transcription, but the mapping that includes format and the
  // subtitle job's error.
  return contracts::decodeStrict<XPCWhisperSubtitleRequest>(data, kAudioRequestMaxBytes, mapSubtitleRequest,
                                                            SubtitleError::malformedRequest);
}

void XPCWhisperSubtitleRequest::validate() const {
  // The qualification is needed, because a plain validate() would call this function again without
  // end. Running the base checks first means that a bad task id is reported ahead of a bad format.
  WhisperAudioRequest::validate();
  if (!isSubtitleFormat(format)) raise(SubtitleError::invalidFormat);
}

// Hides the base version, which would leave out format.
Json XPCWhisperSubtitleRequest::toJson() const { return record_mapping::encode(*this, mapSubtitleRequest); }

XPCWhisperSubtitleRequest XPCWhisperSubtitleRequest::fromJson(const Json& o) {
  return record_mapping::decode<XPCWhisperSubtitleRequest>(o, mapSubtitleRequest);
}

// Both steps raise the same case, so a bad format cannot be told apart from any other defect.
void XPCWhisperSubtitleResponse::validate() const {
  if (!isSubtitleFormat(format)) raise(SubtitleError::malformedResponse);
  WhisperAudioResponse::validate();
}

Json XPCWhisperSubtitleResponse::toJson() const { return record_mapping::encode(*this, mapSubtitleResponse); }

XPCWhisperSubtitleResponse XPCWhisperSubtitleResponse::fromJson(const Json& o) {
  return record_mapping::decode<XPCWhisperSubtitleResponse>(o, mapSubtitleResponse);
}

}  // namespace tolvane
