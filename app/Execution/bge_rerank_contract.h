// Reranking of documents against one query ("bge_rerank"): the plain request
// that the sealed rerank input becomes, and the worker's response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

// In validate, invalidInput marks a broken single limit, such as an empty document or one that is
// too long; inputTooLarge is kept for texts that pass one by one but are too long together.
enum class XPCRerankContractError {
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  resultTooLarge,
  malformedResponse,
  executionUnavailable,
};
std::string_view errorDescription(XPCRerankContractError e) noexcept;
std::string_view errorDomain(XPCRerankContractError) noexcept;

// The sizes are in bytes, not characters, so text outside ASCII reaches them sooner.
struct XPCRerankRequest {
  static constexpr std::size_t kQueryMaxBytes = 65'536;
  static constexpr std::size_t kMaxDocuments = 512;
  static constexpr std::size_t kDocumentMaxBytes = 65'536;
  // Well below what 512 full documents would need, so this sum is a limit of its own.
  static constexpr std::size_t kTextMaxBytes = 2'097'152;

  std::string taskID;
  std::string query;
  std::vector<std::string> documents;
  // The default 0 fails validation; a caller must choose a value from 1 to the number of
  // documents.
  std::int64_t topK = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCRerankRequest fromJson(const contracts::Json& object);

  friend bool operator==(const XPCRerankRequest&, const XPCRerankRequest&) = default;
};

struct XPCRerankResponse {
  static constexpr std::size_t kResultMaxBytes = 2'097'152;
  // Compared for equality in the response check, so worker and reader must change it together.
  static constexpr std::string_view kEngineUsed = "bge_rerank:isolated_v1";

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t queryCount = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCRerankResponse fromJson(const contracts::Json& object);

  friend bool operator==(const XPCRerankResponse&, const XPCRerankResponse&) = default;
};

}  // namespace tolvane
