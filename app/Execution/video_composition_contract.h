// Video composition job ("av_compose"): one to eight trimmed clips joined in
// list order into one movie; the clips travel in a bounded file bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

enum class XPCAVComposeContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  outputTooLarge,
  malformedResponse,
  executionFailed,
};
std::string_view errorDescription(XPCAVComposeContractError e) noexcept;
std::string_view errorDomain(XPCAVComposeContractError) noexcept;

inline constexpr std::int64_t kMaxComposeClips = 8;

struct XPCAVComposeRequest {
  static constexpr std::size_t kMaxRequestBytes = 8'192;
  static constexpr double kMaxClipSeconds = 1'800;

  // One trim range of the clip's own source file.
  struct Clip {
    double startSeconds = 0;
    std::optional<double> endSeconds;  // absent: the end of the source

    contracts::Json toJson() const;
    static Clip fromJson(const contracts::Json& object);
    friend bool operator==(const Clip&, const Clip&) = default;
  };

  std::string taskID;
  std::vector<Clip> clips;
  std::string preset;  // "high" or "passthrough"
  bool mute = false;

  static XPCAVComposeRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCAVComposeRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCAVComposeRequest&, const XPCAVComposeRequest&) = default;
};

struct XPCAVComposeResponse {
  static constexpr std::int64_t kMaxOutputBytes = 4'294'967'296;  // 4 GiB

  std::string taskID;
  std::int64_t clipCount = 0;
  std::string preset;
  std::int64_t outputBytes = 0;
  double outputSeconds = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double durationSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCAVComposeResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCAVComposeResponse&, const XPCAVComposeResponse&) = default;
};

inline constexpr Selector<XPCAVComposeRequest, XPCAVComposeResponse> kVideoComposeMethod{job_kinds::kVideoCompose.plain};

}  // namespace tolvane
