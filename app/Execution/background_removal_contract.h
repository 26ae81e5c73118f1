// Background removal job ("mlx_bgremove"): the foreground of one image cut
// out by the BiRefNet model; the image and the result PNG travel as files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

enum class XPCMLXBgRemoveContractError {
  malformedRequest,
  invalidTaskID,
  invalidModel,
  invalidManifest,
  inputTooLarge,
  invalidInput,
  insufficientMemory,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCMLXBgRemoveContractError e) noexcept;
std::string_view errorDomain(XPCMLXBgRemoveContractError) noexcept;

inline constexpr std::string_view kBgRemoveModelID = "birefnet";
inline constexpr std::string_view kBgRemoveWorkloadID = "mlx_bgremove";
// The BiRefNet snapshot the app stages and the service runs: compiled into
// both, and the served catalogue's pin for "birefnet".
inline constexpr std::string_view kBgRemoveFramework = "BiRefNet";
inline constexpr std::string_view kBgRemoveRepo = "ZhengPeng7/BiRefNet";
inline constexpr std::string_view kBgRemoveRevision = "21fe6d62b801266014ae8945ee81c805cac528cf";

struct XPCMLXBgRemoveRequest {
  static constexpr std::size_t kMaxRequestBytes = 2'105'344;

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes; base64 on the wire

  static XPCMLXBgRemoveRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXBgRemoveRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXBgRemoveRequest&, const XPCMLXBgRemoveRequest&) = default;
};

struct XPCMLXBgRemoveResponse {
  static constexpr std::int64_t kMaxSide = 8'192;
  static constexpr std::int64_t kMaxPixels = 36'000'000;
  static constexpr std::int64_t kMaxOutputBytes = 209'715'200;  // 200 MiB

  std::string taskID;
  std::string modelID;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t outputBytes = 0;
  double foregroundFraction = 0;
  double durationSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXBgRemoveResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXBgRemoveResponse&, const XPCMLXBgRemoveResponse&) = default;
};

inline constexpr Selector<XPCMLXBgRemoveRequest, XPCMLXBgRemoveResponse> kBackgroundRemovalMethod{job_kinds::kBackgroundRemoval.plain};

}  // namespace tolvane
