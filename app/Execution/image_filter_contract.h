// Image filter job ("image_filter"): a chain of up to eight named filter
// steps applied in order to every image of a multi-document payload.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCImageFilterContractError {
  malformedRequest,
  invalidTaskID,
  invalidOperation,
  inputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCImageFilterContractError e) noexcept;
std::string_view errorDomain(XPCImageFilterContractError) noexcept;

struct XPCImageFilterOperation {
  static constexpr std::array<std::string_view, 9> allowedNames{
      "auto_enhance", "grayscale", "invert", "sepia", "blur", "sharpen", "brightness", "contrast", "saturation"};

  std::string name;  // "op" on the wire
  double amount = 0;

  // Throws invalidOperation for an unknown name or an amount outside its range.
  void validate() const;
  contracts::Json toJson() const;
  static XPCImageFilterOperation fromJson(const contracts::Json& object);

  friend bool operator==(const XPCImageFilterOperation&, const XPCImageFilterOperation&) = default;
};

struct XPCImageFilterRequest {
  static constexpr std::size_t kMaxOperations = 8;

  std::string taskID;
  std::vector<XPCImageFilterOperation> operations;

  static XPCImageFilterRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCImageFilterRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCImageFilterRequest&, const XPCImageFilterRequest&) = default;
};

struct XPCImageFilterResponse {
  static constexpr std::size_t kMaxResultBytes = 20'971'520;  // 20 MiB
  static constexpr std::int64_t kMaxImages = 64;

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::int64_t imageCount = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCImageFilterResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCImageFilterResponse&, const XPCImageFilterResponse&) = default;
};

}  // namespace tolvane
