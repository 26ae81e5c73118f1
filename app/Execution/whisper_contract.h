// Whisper transcription ("whisper_ane") and subtitle ("whisper_subtitle")
// jobs: strict request decoding, responses and errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/audio_input_formats.h"
#include "app/Execution/contract_conventions.h"

namespace tolvane {

// The one Whisper model and the snapshot pin the app's runners and the
// service's workers both hold: the 8-bit Whisper large-v3-turbo weights
// converted for the array library.
inline constexpr std::string_view kWhisperModelID = "whisper-large-v3-turbo";
inline constexpr std::string_view kWhisperFramework = "MLXWhisper";
// The revision names a snapshot inside this repository, so the two values have to change together.
inline constexpr std::string_view kWhisperRepo = "mlx-community/whisper-large-v3-turbo-8bit";
inline constexpr std::string_view kWhisperRevision = "6aa6bbfc758a7718e89f46850e867a1d9d4003d9";

// The record templates name malformedRequest, invalidTaskID, invalidModel, invalidManifest,
// invalidInput and malformedResponse, so both enumerations must keep these six.
enum class XPCWhisperContractError {
  malformedRequest,
  invalidTaskID,
  invalidModel,
  invalidManifest,
  invalidInput,
  inputTooLarge,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCWhisperContractError e) noexcept;
std::string_view errorDomain(XPCWhisperContractError) noexcept;

// invalidFormat sits in the middle, so the later cases are numbered one higher than in
// XPCWhisperContractError: inputTooLarge is 6 here and 5 there. Convert between the two by name,
// not by number.
enum class XPCWhisperSubtitleContractError {
  malformedRequest,
  invalidTaskID,
  invalidModel,
  invalidManifest,
  invalidInput,
  invalidFormat,
  inputTooLarge,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCWhisperSubtitleContractError e) noexcept;
std::string_view errorDomain(XPCWhisperSubtitleContractError) noexcept;

// The records of the transcription job; the subtitle job's records are these
// with the subtitle format added. `Error` is the job's error enumeration, whose
// cases the checks raise.
template <class Error>
struct WhisperAudioRequest {
  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes
  std::string fileExtension;
  // Without a value the sender gave no idle time, which is different from sending 0.
  std::optional<std::int64_t> residentIdleSeconds;

  // None of these are virtual. The subtitle types hide them, so a call through a reference to this
  // base would skip the format.
  void validate() const;
  contracts::Json toJson() const;
  static WhisperAudioRequest fromJson(const contracts::Json& object);

  friend bool operator==(const WhisperAudioRequest&, const WhisperAudioRequest&) = default;
};

template <class Error>
struct WhisperAudioResponse {
  std::string taskID;
  std::string modelID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  double audioSeconds = 0;
  // Three states: hit, no hit, and not reported.
  std::optional<bool> residentHit;

  void validate() const;
  contracts::Json toJson() const;
  static WhisperAudioResponse fromJson(const contracts::Json& object);

  friend bool operator==(const WhisperAudioResponse&, const WhisperAudioResponse&) = default;
};

struct XPCWhisperRequest : WhisperAudioRequest<XPCWhisperContractError> {
  // Both jobs check against this list, so a model added here is accepted for subtitles as well.
  static constexpr std::string_view supportedModelIDs[] = {kWhisperModelID};
  static bool isSupportedModel(std::string_view modelID);

  static XPCWhisperRequest decode(std::string_view data);
  // Aggregate initialisation places the decoded base record inside the new object. That is
  // complete only as long as this type adds no fields of its own.
  static XPCWhisperRequest fromJson(const contracts::Json& object) { return {WhisperAudioRequest::fromJson(object)}; }
  std::string encode() const { return contracts::encodeJson(toJson()); }
};

struct XPCWhisperResponse : WhisperAudioResponse<XPCWhisperContractError> {
  static XPCWhisperResponse fromJson(const contracts::Json& object) { return {WhisperAudioResponse::fromJson(object)}; }
  std::string encode() const { return contracts::encodeJson(toJson()); }
};

// Adds one field and therefore redefines each operation that must know about it.
struct XPCWhisperSubtitleRequest : WhisperAudioRequest<XPCWhisperSubtitleContractError> {
  std::string format;  // "srt" or "vtt", exactly

  static XPCWhisperSubtitleRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCWhisperSubtitleRequest fromJson(const contracts::Json& object);
  // toJson resolves to the version of this struct, so the format is included.
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Without this line two subtitle requests would be compared by the base operator, which ignores
  // format.
  friend bool operator==(const XPCWhisperSubtitleRequest&, const XPCWhisperSubtitleRequest&) = default;
};

struct XPCWhisperSubtitleResponse : WhisperAudioResponse<XPCWhisperSubtitleContractError> {
  // Held to the same two values as in the request, but a wrong one raises malformedResponse.
  std::string format;

  void validate() const;
  contracts::Json toJson() const;
  static XPCWhisperSubtitleResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCWhisperSubtitleResponse&, const XPCWhisperSubtitleResponse&) = default;
};

}  // namespace tolvane
