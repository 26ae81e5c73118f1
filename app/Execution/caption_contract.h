// Image caption job ("coreml_vision"): a vision-language model pinned by a
// signed manifest describes up to 16 images of a multi-document payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/vision_language_response.h"

namespace tolvane {

enum class XPCCoreMLVisionContractError {
  malformedRequest,
  invalidTaskID,
  invalidModelID,
  invalidManifest,
  invalidControls,
  inputTooLarge,
  invalidInput,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCCoreMLVisionContractError e) noexcept;
std::string_view errorDomain(XPCCoreMLVisionContractError) noexcept;

struct XPCCoreMLVisionRequest {
  static constexpr std::size_t kMaxRequestBytes = 2'129'920;
  static constexpr std::size_t kMaxPromptBytes = 16'384;
  static constexpr std::int64_t kMinTokens = 16;
  static constexpr std::int64_t kMaxTokens = 512;
  static constexpr double kMaxTemperature = 2.0;
  static constexpr std::int64_t kMinPixels = 50'176;     // 224 x 224
  static constexpr std::int64_t kMaxPixels = 3'211'264;  // 1792 x 1792

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes; base64 on the wire
  std::string prompt;
  std::int64_t maxTokens = 0;
  double temperature = 0;
  std::optional<std::int64_t> maxPixels;
  std::optional<std::int64_t> residentIdleSeconds;

  static XPCCoreMLVisionRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCCoreMLVisionRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCCoreMLVisionRequest&, const XPCCoreMLVisionRequest&) = default;
};

using XPCCoreMLVisionResponse = VisionLanguageResponse<XPCCoreMLVisionContractError>;

// The app reads at most this much reply data before decoding it.
inline constexpr std::size_t kCoreMLVisionMaxReplyBytes = 4'202'496;

}  // namespace tolvane
