// Language-model chat job ("mlx_llm"): request, response, timings and errors.
// The request has no strict decoder: the service reads it with
// decodeStandard() and validates it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCMLXLLMContractError {
  invalidTaskID,
  invalidModelID,
  invalidManifest,
  invalidPayload,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCMLXLLMContractError e) noexcept;
std::string_view errorDomain(XPCMLXLLMContractError) noexcept;

struct XPCMLXLLMRequest {
  static constexpr std::size_t kPayloadMaxBytes = 1'048'576;

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes
  std::string payloadJSON;         // bytes: JSON text of one object
  std::optional<std::int64_t> residentIdleSeconds;
  std::optional<std::string> batchGroup;
  std::optional<std::int64_t> batchMaxRows;

  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXLLMRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXLLMRequest&, const XPCMLXLLMRequest&) = default;
};

struct XPCMLXLLMTimings {
  std::int64_t materializeMs = 0;
  std::int64_t loadMs = 0;
  std::int64_t firstTokenMs = 0;
  std::int64_t decodeMs = 0;
  std::int64_t decodeTokens = 0;
  bool residentHit = false;
  std::optional<std::int64_t> batchRowsMax;
  std::optional<std::int64_t> batchRowsAvgX100;

  bool valid() const noexcept;
  contracts::Json toJson() const;
  static XPCMLXLLMTimings fromJson(const contracts::Json& object);

  friend bool operator==(const XPCMLXLLMTimings&, const XPCMLXLLMTimings&) = default;
};

struct XPCMLXLLMResponse {
  static constexpr std::size_t kResultMaxBytes = 4'194'304;

  std::string taskID;
  std::string modelID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::optional<XPCMLXLLMTimings> timings;
  std::optional<std::int64_t> nativeFirstTokenMs;

  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXLLMResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXLLMResponse&, const XPCMLXLLMResponse&) = default;
};

namespace chat_payload {
// The chat or prompt form, message roles, content and list sizes.
bool hasBoundedInputShape(const contracts::Json& payload);
// At most 20,000 values, 32 levels and 20,000 entries per container; never recurses.
bool hasBoundedJSONShape(const contracts::Json& value);
}  // namespace chat_payload

}  // namespace tolvane
