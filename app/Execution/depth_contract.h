// Monocular depth job ("vision_depth"): the pinned depth model run over 1 to
// 8 images of a multi-document payload; the depth maps come back inline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCVisionDepthContractError {
  malformedRequest,
  invalidTaskID,
  invalidModelID,
  invalidManifest,
  inputTooLarge,
  invalidInput,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCVisionDepthContractError e) noexcept;
std::string_view errorDomain(XPCVisionDepthContractError) noexcept;

inline constexpr std::string_view kDepthModelID = "depth-anything-v2-small";

struct XPCVisionDepthRequest {
  static constexpr std::size_t kMaxRequestBytes = 2'105'344;

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes; base64 on the wire

  static XPCVisionDepthRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionDepthRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionDepthRequest&, const XPCVisionDepthRequest&) = default;
};

struct XPCVisionDepthResponse {
  static constexpr std::size_t kMaxResultBytes = 50'331'648;  // 48 MiB
  static constexpr std::int64_t kMaxImages = 8;

  std::string taskID;
  std::string modelID;
  std::string inlineResultJSON;  // a JSON object
  double durationSeconds = 0;
  std::int64_t imageCount = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionDepthResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionDepthResponse&, const XPCVisionDepthResponse&) = default;
};

}  // namespace tolvane
