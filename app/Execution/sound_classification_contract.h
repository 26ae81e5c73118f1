// Sound classification job ("audio_classify"): the sounds of one audio file
// classified; the result document comes back inline.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

// The message test lists its texts without naming the enumerators, in this order, so a new or
// moved entry has to be matched there.
enum class XPCAudioClassificationContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCAudioClassificationContractError e) noexcept;
std::string_view errorDomain(XPCAudioClassificationContractError) noexcept;

struct XPCAudioClassificationRequest {
  // Counts the bytes of the encoded request: 4,096 are accepted and 4,097 are refused as
  // malformed.
  static constexpr std::size_t kMaxRequestBytes = 4'096;
  // Entries need to be lower-case and without a dot, as "FLAC" is lowered before comparison and
  // ".wav" is refused. Keep the 8 equal to the number of entries: a larger number would add empty
  // ones at the end.
  static constexpr std::array<std::string_view, 8> supportedExtensions{"aac", "aiff", "caf", "flac",
                                                                       "m4a", "mp3",  "mp4", "wav"};

  std::string taskID;
  std::string fileExtension;  // as sent; compared lower-cased

  static XPCAudioClassificationRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCAudioClassificationRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCAudioClassificationRequest&, const XPCAudioClassificationRequest&) = default;
};

struct XPCAudioClassificationResponse {
  static constexpr std::size_t kMaxResultBytes = 262'144;  // 256 KiB

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  double audioSeconds = 0;

  // Looks at this record alone; matching the task id with the request's is left to the caller.
  void validate() const;
  contracts::Json toJson() const;
  static XPCAudioClassificationResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCAudioClassificationResponse&, const XPCAudioClassificationResponse&) = default;
};

}  // namespace tolvane
