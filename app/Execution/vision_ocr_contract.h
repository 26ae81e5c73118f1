// The OCR job's request and the error enumeration shared by every reader of
// the multi-document image payload.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

class XPCVisionOCRContractError : public std::exception {
 public:
  enum class Case : int {
    malformedRequest = 0,
    invalidTaskID = 1,
    malformedResponse = 2,
    inputTooLarge = 3,
    invalidInput = 4,
  };

  explicit XPCVisionOCRContractError(Case c) noexcept : case_(c) {}

  Case errorCase() const noexcept { return case_; }
  int caseNumber() const noexcept { return static_cast<int>(case_); }
  std::string_view errorDescription() const noexcept { return describe(case_); }
  const char* what() const noexcept override { return describe(case_).data(); }

  static std::string_view describe(Case c) noexcept;

 private:
  Case case_;
};

struct XPCVisionOCRRequest {
  std::string taskID;

  // Strict: the object holds exactly "task_id", which must be a task id.
  static XPCVisionOCRRequest decode(std::span<const std::uint8_t> data);
  static XPCVisionOCRRequest decode(std::string_view data);
  std::string encode() const;
  void validate() const;

  bool operator==(const XPCVisionOCRRequest&) const = default;
};

}  // namespace tolvane
