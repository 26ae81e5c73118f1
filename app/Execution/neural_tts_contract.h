// Neural speech synthesis job ("neural_tts"): up to 64 KiB of text spoken
// with a Kokoro voice into a WAV file of at most 512 MiB, returned beside the
// response as a file handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCNeuralTTSContractError {
  malformedRequest,
  invalidTaskID,
  invalidManifest,
  invalidText,
  invalidVoice,
  invalidSpeed,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCNeuralTTSContractError e) noexcept;
std::string_view errorDomain(XPCNeuralTTSContractError) noexcept;

struct XPCNeuralTTSRequest {
  static constexpr std::size_t kMaxRequestBytes = 2'170'880;
  static constexpr std::size_t kMaxTextBytes = 65'536;
  // The voice the app sends when the task names none.
  static constexpr std::string_view kDefaultVoiceID = "af_heart";

  std::string taskID;
  std::string signedManifestJSON;  // bytes; base64 on the wire
  std::string text;
  std::string voiceID;  // ^[A-Za-z0-9_]{1,64}$
  double speed = 1.0;

  static bool isVoiceID(std::string_view voiceID) noexcept;

  static XPCNeuralTTSRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCNeuralTTSRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCNeuralTTSRequest&, const XPCNeuralTTSRequest&) = default;
};

struct XPCNeuralTTSResponse {
  static constexpr std::int64_t kMaxOutputBytes = 536'870'912;  // 512 MiB
  static constexpr std::int64_t kMaxCharacters = 65'536;
  // The app reads at most this much reply data before decoding it.
  static constexpr std::size_t kMaxReplyBytes = 16'384;

  std::string taskID;
  std::string voiceID;
  std::int64_t outputBytes = 0;
  double outputSeconds = 0;
  std::int64_t characters = 0;  // user-perceived characters of the request's text
  double durationSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCNeuralTTSResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCNeuralTTSResponse&, const XPCNeuralTTSResponse&) = default;
};

}  // namespace tolvane
