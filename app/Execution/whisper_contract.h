// Whisper transcription ("whisper_ane") and subtitle ("whisper_subtitle")
// jobs: strict request decoding, responses and errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/audio_input_formats.h"
#include "app/Execution/contract_conventions.h"

namespace tolvane {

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

struct XPCWhisperRequest {
  static constexpr std::string_view supportedModelIDs[] = {"whisper-large-v3-turbo"};
  static bool isSupportedModel(std::string_view modelID);

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes
  std::string fileExtension;
  std::optional<std::int64_t> residentIdleSeconds;

  static XPCWhisperRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCWhisperRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCWhisperRequest&, const XPCWhisperRequest&) = default;
};

struct XPCWhisperResponse {
  std::string taskID;
  std::string modelID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  double audioSeconds = 0;
  std::optional<bool> residentHit;

  void validate() const;
  contracts::Json toJson() const;
  static XPCWhisperResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCWhisperResponse&, const XPCWhisperResponse&) = default;
};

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

struct XPCWhisperSubtitleRequest {
  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes
  std::string fileExtension;
  std::string format;  // "srt" or "vtt", exactly
  std::optional<std::int64_t> residentIdleSeconds;

  static XPCWhisperSubtitleRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCWhisperSubtitleRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCWhisperSubtitleRequest&, const XPCWhisperSubtitleRequest&) = default;
};

struct XPCWhisperSubtitleResponse {
  std::string taskID;
  std::string modelID;
  std::string format;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  double audioSeconds = 0;
  std::optional<bool> residentHit;

  void validate() const;
  contracts::Json toJson() const;
  static XPCWhisperSubtitleResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCWhisperSubtitleResponse&, const XPCWhisperSubtitleResponse&) = default;
};

}  // namespace tolvane
