// Language-model rerank job ("mlx_rerank"). The request has no strict
// decoder: the service reads it with decodeStandard() and validates it.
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

enum class XPCMLXRerankContractError {
  invalidTaskID,
  invalidModelID,
  invalidManifest,
  invalidInputs,
  queryTooLong,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCMLXRerankContractError e) noexcept;
std::string_view errorDomain(XPCMLXRerankContractError) noexcept;

struct XPCMLXRerankRequest {
  static constexpr std::size_t kQueryMaxBytes = 4'096;
  static constexpr std::size_t kInstructionMaxBytes = 1'024;
  static constexpr std::size_t kMaxDocuments = 100;
  static constexpr std::size_t kDocumentMaxBytes = 16'384;
  static constexpr std::size_t kTextMaxBytes = 1'048'576;
  static constexpr std::size_t kReplyMaxBytes = 2'097'152;  // the app refuses larger replies

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> instruction;
  std::optional<std::int64_t> residentIdleSeconds;

  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXRerankRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Budget 8,192 tokens per pass (rows x longest row), no floor.
  static std::vector<IndexRange> forwardPasses(const std::vector<std::int64_t>& tokenCounts);
  // 1 to 100 counts of 1 to 1,024 tokens, count x longest <= 8,192.
  static void validateTokenCounts(const std::vector<std::int64_t>& counts);

  friend bool operator==(const XPCMLXRerankRequest&, const XPCMLXRerankRequest&) = default;
};

struct XPCMLXRerankResponse : result_document::MeteredResult {
  static constexpr std::size_t kResultMaxBytes = 1'048'576;
  static constexpr std::string_view kEngineUsed = "mlx_rerank:mlx_llm";

  void validate() const;
  // Result text that is not JSON throws json::JsonError.
  void validate(const XPCMLXRerankRequest& request) const;
  static XPCMLXRerankResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXRerankResponse&, const XPCMLXRerankResponse&) = default;
};

}  // namespace tolvane
