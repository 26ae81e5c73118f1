// HEIC conversion job ("videotoolbox_heic"): the request carries only the
// task id; the images travel in a multi-document payload beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/task_id_request.h"

namespace tolvane {

// Each case needs a text in errorDescription(), and the message test lists those texts in this
// order.
enum class XPCHEICContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCHEICContractError e) noexcept;
std::string_view errorDomain(XPCHEICContractError) noexcept;

using XPCHEICRequest = TaskIDRequest<XPCHEICContractError, 512>;

struct XPCHEICResponse {
  static constexpr std::size_t kMaxResultBytes = 146'800'640;  // 140 MiB
  static constexpr std::int64_t kMaxImages = 64;
  // 100 MiB, and exactly this total is still valid.
  static constexpr std::int64_t kMaxTotalBytes = 104'857'600;

  // The tests build a response by position, so reordering these fields changes what their values
  // mean.
  std::string taskID;
  // JSON text carried as a string, so its quotes are escaped when the response is encoded.
  std::string inlineResultJSON;
  double durationSeconds = 0;
  // The zero defaults of imageCount and totalBytes fail validate(), so a response must be filled
  // in first.
  std::int64_t imageCount = 0;
  std::int64_t totalBytes = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCHEICResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCHEICResponse&, const XPCHEICResponse&) = default;
};

inline constexpr Selector<XPCHEICRequest, XPCHEICResponse> kHEICMethod{job_kinds::kHEIC.plain};

}  // namespace tolvane
