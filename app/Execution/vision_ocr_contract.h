// The OCR job's request and the error enumeration shared by every reader of
// the multi-document image payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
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

}  // namespace tolvane
