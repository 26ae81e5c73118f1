// Vision-language job ("mlx_vlm"): a prompt answered over an input file of
// images. The request has no strict decoder: the service reads it with
// decodeStandard() and validates it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/vision_language_response.h"

namespace tolvane {

// The position of a case is its numeric error code, from 0 for malformedRequest to 8 for
// malformedResponse. Inserting or reordering cases changes the codes that callers see.
enum class XPCMLXVLMContractError {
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
std::string_view errorDescription(XPCMLXVLMContractError e) noexcept;
std::string_view errorDomain(XPCMLXVLMContractError) noexcept;

struct XPCMLXVLMRequest {
  static constexpr std::size_t kPromptMaxBytes = 262'144;
  // Also the upper bound that validate() sets for maxPixels.
  static constexpr std::int64_t kDefaultMaxPixels = 3'211'264;  // 1,792 x 1,792
  // 100 MiB. The record does not hold the images, so validate() cannot test this limit.
  static constexpr std::size_t kInputMaxBytes = 104'857'600;

  std::string taskID;
  std::string modelID;
  // Travels as base64 in the JSON: the single byte "m" is written as "bQ==".
  std::string signedManifestJSON;  // bytes
  std::string prompt;
  // The initial 0 is below the minimum of 16, so a request fails validate() until this is set.
  std::int64_t maxTokens = 0;
  double temperature = 0;
  std::optional<double> topP;
  std::optional<double> presencePenalty;
  std::optional<double> frequencyPenalty;
  // Not range-checked; negative seeds are accepted.
  std::optional<std::int64_t> seed;
  std::vector<std::string> stopSequences;
  // When set, from 50,176 up to kDefaultMaxPixels.
  std::optional<std::int64_t> maxPixels;
  std::optional<std::int64_t> residentIdleSeconds;

  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXVLMRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXVLMRequest&, const XPCMLXVLMRequest&) = default;
};

using XPCMLXVLMResponse = VisionLanguageResponse<XPCMLXVLMContractError>;

}  // namespace tolvane
