// Video thumbnail job ("av_thumbnail"): frames taken evenly from one video,
// returned inline as a JSON document.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

enum class XPCAVThumbnailContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCAVThumbnailContractError e) noexcept;
std::string_view errorDomain(XPCAVThumbnailContractError) noexcept;

// Inclusive upper bound for the count in both request and response: 20 passes, 21 is refused.
inline constexpr std::int64_t kMaxThumbnails = 20;

struct XPCAVThumbnailRequest {
  // Limits the whole JSON message, not the video; a longer message is reported as
  // malformedRequest.
  static constexpr std::size_t kMaxRequestBytes = 4'096;
  // Written in lower case and without a dot, so "MOV" matches but ".mov" does not. Keep the array
  // size equal to the number of entries, since a spare slot would hold an empty string.
  static constexpr std::array<std::string_view, 3> supportedExtensions{"m4v", "mov", "mp4"};

  std::string taskID;
  std::string fileExtension;  // as sent; compared lower-cased
  // The default of 0 lies below the valid range, so a record whose count was never set fails
  // validate.
  std::int64_t thumbnailCount = 0;

  static XPCAVThumbnailRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCAVThumbnailRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCAVThumbnailRequest&, const XPCAVThumbnailRequest&) = default;
};

struct XPCAVThumbnailResponse {
  // Counted in UTF-8 bytes, not characters.
  static constexpr std::size_t kMaxResultBytes = 20'971'520;  // 20 MiB

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::int64_t thumbnailCount = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCAVThumbnailResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Compares member by member, so a response with a NaN duration is not equal even to itself.
  friend bool operator==(const XPCAVThumbnailResponse&, const XPCAVThumbnailResponse&) = default;
};

inline constexpr Selector<XPCAVThumbnailRequest, XPCAVThumbnailResponse> kVideoThumbnailMethod{job_kinds::kVideoThumbnail.plain};

}  // namespace tolvane
