// System speech synthesis job ("avspeech_tts"): up to 4,000 user-perceived
// characters spoken with one of the system's voices; the audio comes back
// inline inside the result document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCSpeechSynthesisContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCSpeechSynthesisContractError e) noexcept;
std::string_view errorDomain(XPCSpeechSynthesisContractError) noexcept;

struct XPCSpeechSynthesisRequest {
  static constexpr std::size_t kMaxRequestBytes = 131'072;
  static constexpr std::size_t kMaxTextCharacters = 4'000;
  static constexpr std::size_t kMaxVoiceCharacters = 255;

  std::string taskID;
  std::string text;     // not trimmed: a text of blanks is spoken as given
  std::string voiceID;  // empty or unknown: the worker's default voice
  double rate = 0.5;

  static XPCSpeechSynthesisRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCSpeechSynthesisRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCSpeechSynthesisRequest&, const XPCSpeechSynthesisRequest&) = default;
};

struct XPCSpeechSynthesisResponse {
  static constexpr std::size_t kMaxResultBytes = 20'971'520;  // 20 MiB
  static constexpr std::int64_t kMaxCharacters = 4'000;

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::int64_t characterCount = 0;  // user-perceived characters of the request's text

  void validate() const;
  contracts::Json toJson() const;
  static XPCSpeechSynthesisResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCSpeechSynthesisResponse&, const XPCSpeechSynthesisResponse&) = default;
};

}  // namespace tolvane
