// On-device speech transcription job ("speech_transcribe"): strict request
// decoding, response and errors. No model travels with this kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/audio_input_formats.h"
#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

// A new case also needs its text in errorDescription, which returns an empty view for a value it
// does not list.
enum class XPCSpeechTranscribeContractError {
  malformedRequest,
  invalidTaskID,
  invalidLocale,
  invalidInput,
  inputTooLarge,
  authorizationRequired,
  localeUnavailable,
  onDeviceUnavailable,
  dictationDisabled,
  emptyTranscript,
  timedOut,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCSpeechTranscribeContractError e) noexcept;
std::string_view errorDomain(XPCSpeechTranscribeContractError) noexcept;

struct XPCSpeechTranscribeRequest {
  // Cap in bytes on the encoded request, applied by decode and not by validate.
  static constexpr std::size_t kMaxBytes = 8'192;

  std::string taskID;
  std::string localeID;
  // Must satisfy isSupportedAudioExtension, or validate raises invalidInput.
  std::string fileExtension;

  static XPCSpeechTranscribeRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCSpeechTranscribeRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCSpeechTranscribeRequest&, const XPCSpeechTranscribeRequest&) = default;
};

struct XPCSpeechTranscribeResponse {
  std::string taskID;
  // Bounded by kAudioResultMaxBytes as well as having to be object text.
  std::string inlineResultJSON;  // a JSON object
  double durationSeconds = 0;
  double audioSeconds = 0;  // greater than zero
  // Valid from 1 to 500; the default 0 makes validate fail until it is set.
  std::int64_t segmentCount = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCSpeechTranscribeResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Compares the two doubles exactly, so a response holding a NaN does not even equal itself.
  friend bool operator==(const XPCSpeechTranscribeResponse&, const XPCSpeechTranscribeResponse&) = default;
};

// Ties both record types to the job kind's plain method, so a caller takes the method and its
// types from one constant.
inline constexpr Selector<XPCSpeechTranscribeRequest, XPCSpeechTranscribeResponse> kSpeechTranscribeMethod{job_kinds::kSpeechTranscribe.plain};

}  // namespace tolvane
