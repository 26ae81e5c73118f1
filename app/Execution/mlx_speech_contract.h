// Array-library speech synthesis job ("kokoro_tts"): up to 4 KiB of text
// spoken with the "af_heart" voice into a 24 kHz mono 16-bit WAV file of at
// most 120 seconds, returned beside the response as a file handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCMLXSpeechContractError {
  malformedRequest,
  invalidTaskID,
  invalidManifest,
  invalidText,
  invalidVoice,
  invalidSpeed,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCMLXSpeechContractError e) noexcept;
std::string_view errorDomain(XPCMLXSpeechContractError) noexcept;

struct XPCMLXSpeechRequest {
  static constexpr std::size_t kMaxRequestBytes = 4'227'072;
  static constexpr std::size_t kMaxTextBytes = 4'096;
  static constexpr std::string_view kVoiceID = "af_heart";
  static constexpr double kMinSpeed = 0.5;
  static constexpr double kMaxSpeed = 2.0;

  std::string taskID;
  std::string signedManifestJSON;  // bytes; base64 on the wire
  std::string text;
  std::string voiceID;
  double speed = 1.0;
  std::optional<std::int64_t> residentIdleSeconds;

  static XPCMLXSpeechRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXSpeechRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXSpeechRequest&, const XPCMLXSpeechRequest&) = default;
};

struct XPCMLXSpeechResponse {
  static constexpr std::int64_t kSampleRate = 24'000;
  static constexpr std::int64_t kWavHeaderBytes = 44;
  static constexpr double kMaxOutputSeconds = 120;
  static constexpr std::int64_t kMaxOutputBytes = 5'760'044;  // 120 s of 16-bit samples plus the header
  static constexpr std::int64_t kMaxCharacters = 4'096;
  // The app reads at most this much reply data before decoding it.
  static constexpr std::size_t kMaxReplyBytes = 16'384;

  std::string taskID;
  std::string voiceID;
  std::int64_t outputBytes = 0;
  double outputSeconds = 0;
  std::int64_t characters = 0;  // Unicode scalars of the request's text
  double durationSeconds = 0;
  std::optional<bool> residentHit;

  // Size of the WAV file holding `seconds` of audio: the header plus two
  // bytes per sample, the sample count rounded half away from zero.
  static std::int64_t wavBytes(double seconds) noexcept;

  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXSpeechResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXSpeechResponse&, const XPCMLXSpeechResponse&) = default;
};

}  // namespace tolvane
