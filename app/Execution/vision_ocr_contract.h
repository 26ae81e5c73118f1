// The OCR job's request and the error enumeration shared by every reader of
// the multi-document image payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/task_id_request.h"

namespace tolvane {

enum class XPCVisionOCRContractError {
  malformedRequest,
  invalidTaskID,
  malformedResponse,
  inputTooLarge,
  invalidInput,
};
std::string_view errorDescription(XPCVisionOCRContractError e) noexcept;
std::string_view errorDomain(XPCVisionOCRContractError) noexcept;

// Strict: the object holds exactly "task_id", which must be a task id; no byte cap.
using XPCVisionOCRRequest = TaskIDRequest<XPCVisionOCRContractError, 0>;

struct XPCVisionOCRResponse {
  static constexpr std::size_t kMaxResultBytes = 20'971'520;  // 20 MiB
  static constexpr std::string_view kEngineUsed = "vision_ocr:xpc_file_v1";

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t pageCount = 0;

  // The service's check before it replies: a task id, a non-empty result of
  // at most 20 MiB, a finite non-negative duration, no negative page count.
  void validate() const;
  // The app's check on receipt: the same, and the answer is for `request`.
  void validate(const XPCVisionOCRRequest& request) const;
  contracts::Json toJson() const;
  static XPCVisionOCRResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }
  // Standard decoding (unknown keys ignored), then validate(request); every
  // failure is malformedResponse.
  static XPCVisionOCRResponse decode(std::string_view data, const XPCVisionOCRRequest& request);

  friend bool operator==(const XPCVisionOCRResponse&, const XPCVisionOCRResponse&) = default;
};

inline constexpr Selector<XPCVisionOCRRequest, XPCVisionOCRResponse> kVisionOCRMethod{job_kinds::kVisionOCR.plain};

}  // namespace tolvane
