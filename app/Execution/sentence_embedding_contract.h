// On-device sentence embedding job ("coreml_embed"). The request has no
// strict decoder: the service reads it with decodeStandard() and validates it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCEmbeddingContractError {
  invalidTaskID,
  invalidInputs,
  inputTooLarge,
  payloadTooLarge,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCEmbeddingContractError e) noexcept;
std::string_view errorDomain(XPCEmbeddingContractError) noexcept;

struct XPCEmbeddingRequest {
  static constexpr std::size_t kMaxInputs = 2'048;
  static constexpr std::size_t kInputMaxBytes = 8'192;
  static constexpr std::size_t kInputsMaxBytes = 1'048'576;
  static constexpr std::size_t kResultMaxBytes = 25'165'824;  // the worker's result limit

  std::string taskId;
  std::vector<std::string> inputs;

  void validate() const;
  contracts::Json toJson() const;
  static XPCEmbeddingRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCEmbeddingRequest&, const XPCEmbeddingRequest&) = default;
};

struct XPCEmbeddingResponse {
  std::string taskId;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t tokenCount = 0;

  // The response carries no rules of its own; any result document passes.
  void validate() const noexcept {}
  // The app's check: same task id as the request, token count not negative;
  // raises malformedResponse.
  void validate(const XPCEmbeddingRequest& request) const;
  contracts::Json toJson() const;
  static XPCEmbeddingResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCEmbeddingResponse&, const XPCEmbeddingResponse&) = default;
};

}  // namespace tolvane
