// The OCR job's request and the error enumeration shared by every reader of
// the multi-document image payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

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

struct XPCVisionOCRRequest {
  std::string taskID;

  // Strict: the object holds exactly "task_id", which must be a task id.
  static XPCVisionOCRRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionOCRRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  bool operator==(const XPCVisionOCRRequest&) const = default;
};

}  // namespace tolvane
