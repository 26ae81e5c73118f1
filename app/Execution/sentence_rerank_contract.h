// Sentence-embedding rerank job ("executeRerank:reply:"): one query, a list
// of documents, and the inline result document the service ranks them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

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

struct XPCRerankRequest {
  static constexpr std::size_t kTextMaxBytes = 65'536;     // the query and each document
  static constexpr std::size_t kMaxDocuments = 512;
  static constexpr std::size_t kInputMaxBytes = 2'097'152;  // the query and all documents together

  std::string taskID;
  std::string query;
  std::vector<std::string> documents;
  std::int64_t topK = 0;

  // Checks in order, the first failure deciding: the task id, the query, the
  // document count, topK, then each document and the running total.
  void validate() const;
  contracts::Json toJson() const;
  static XPCRerankRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCRerankRequest&, const XPCRerankRequest&) = default;
};

struct XPCRerankResponse {
  static constexpr std::size_t kResultMaxBytes = 2'097'152;
  static constexpr std::string_view kEngineUsed = "bge_rerank:isolated_v1";

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t queryCount = 0;

  // Every failure is malformedResponse. The task id is held against the
  // pattern only; the caller also matches it with its request's.
  void validate() const;
  contracts::Json toJson() const;
  static XPCRerankResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCRerankResponse&, const XPCRerankResponse&) = default;
};

}  // namespace tolvane
