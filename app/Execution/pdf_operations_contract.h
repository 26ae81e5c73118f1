// PDF operations job ("pdfkit_ops"): one of six document operations on PDFs
// that travel in a bounded file bundle; the result comes back inline, as one
// PDF, or as a bundle of PDFs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCPDFKitOpsContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  outputTooLarge,
  malformedResponse,
  executionFailed,
};
std::string_view errorDescription(XPCPDFKitOpsContractError e) noexcept;
std::string_view errorDomain(XPCPDFKitOpsContractError) noexcept;

struct XPCPDFKitOpsRequest {
  static constexpr std::size_t kMaxRequestBytes = 8'192;
  static constexpr std::int64_t kMaxInputs = 51;
  static constexpr std::size_t kMaxOptionBytes = 4'096;

  std::string taskID;
  std::string operation;  // "op"
  std::int64_t inputCount = 0;
  std::optional<std::string> pages;
  std::optional<std::string> watermarkText;

  static XPCPDFKitOpsRequest decode(std::string_view data);
  void validate() const;
  // Writes all five keys: an absent pages or watermark text as null, so an
  // encoded request always passes the exact key-set test.
  contracts::Json toJson() const;
  static XPCPDFKitOpsRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCPDFKitOpsRequest&, const XPCPDFKitOpsRequest&) = default;
};

struct XPCPDFKitOpsResponse {
  static constexpr std::int64_t kMaxOutputBytes = 1'073'741'824;  // 1 GiB
  static constexpr std::size_t kMaxInlineResultBytes = 8'388'608;  // 8 MiB

  std::string taskID;
  std::string operation;  // "op"
  std::int64_t pageCount = 0;
  std::string outputKind;  // "inline_json", "pdf" or "bundle"
  std::int64_t outputCount = 0;
  std::int64_t outputBytes = 0;
  std::optional<std::string> inlineResultJSON;  // "inline_json" only; may be empty
  double durationSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCPDFKitOpsResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCPDFKitOpsResponse&, const XPCPDFKitOpsResponse&) = default;
};

}  // namespace tolvane
