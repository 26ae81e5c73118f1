// Text embedding job on the array library ("llama_embed"). The request has no
// strict decoder: the service reads it with decodeStandard() and validates it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/forward_pass_planner.h"
#include "app/Execution/ranked_result_document.h"

namespace tolvane {

enum class XPCMLXEmbedContractError {
  invalidTaskID,
  invalidModelID,
  invalidManifest,
  invalidInputs,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCMLXEmbedContractError e) noexcept;
std::string_view errorDomain(XPCMLXEmbedContractError) noexcept;

struct XPCMLXEmbedRequest {
  static constexpr std::size_t kMaxInputs = 256;
  static constexpr std::size_t kInputMaxBytes = 98'304;
  static constexpr std::size_t kInputsMaxBytes = 4'194'304;
  static constexpr std::size_t kReplyMaxBytes = 16'777'216;  // the app refuses larger replies

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes
  std::vector<std::string> inputs;
  std::optional<std::int64_t> residentIdleSeconds;

  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXEmbedRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Budget 8,192 padded tokens per pass, rows counted at least 16 tokens.
  static std::vector<IndexRange> forwardPasses(const std::vector<std::int64_t>& tokenCounts);
  // 1 to 256 counts of 1 to 256 tokens, count x max(16, longest) <= 8,192.
  static void validateTokenCounts(const std::vector<std::int64_t>& counts);

  friend bool operator==(const XPCMLXEmbedRequest&, const XPCMLXEmbedRequest&) = default;
};

struct XPCMLXEmbedResponse : result_document::MeteredResult {
  static constexpr std::size_t kResultMaxBytes = 8'388'608;
  // The embedding runtime's name, in the engine tag and the result document.
  static constexpr std::string_view kBackend = "libtorch";
  // The engine tag the embedding worker writes: "llama_embed:" + backend name.
  static constexpr std::string_view kEngineUsed = "llama_embed:libtorch";

  void validate() const;
  // Also ties the response to its request and checks the result document.
  // Result text that is not JSON throws json::JsonError.
  void validate(const XPCMLXEmbedRequest& request) const;
  static XPCMLXEmbedResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXEmbedResponse&, const XPCMLXEmbedResponse&) = default;
};

}  // namespace tolvane
