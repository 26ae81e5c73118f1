// Video transcode job ("vt_transcode"): one video re-encoded as a QuickTime
// movie with the chosen codec and bit rate; the movie returns as a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

enum class XPCVTTranscodeContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  outputTooLarge,
  malformedResponse,
  unavailableHardware,
  executionFailed,
};
std::string_view errorDescription(XPCVTTranscodeContractError e) noexcept;
std::string_view errorDomain(XPCVTTranscodeContractError) noexcept;

struct XPCVTTranscodeRequest {
  // Covers the whole JSON text, padding included; 513 bytes is already malformedRequest.
  static constexpr std::size_t kMaxRequestBytes = 512;
  static constexpr std::int64_t kMinBitrateKbps = 250;
  static constexpr std::int64_t kMaxBitrateKbps = 100'000;

  std::string taskID;
  std::string codec;  // "h264", "hevc" or "prores"
  // Starts below kMinBitrateKbps, so a request whose rate was never set fails validate.
  std::int64_t bitrateKbps = 0;

  static XPCVTTranscodeRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCVTTranscodeRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVTTranscodeRequest&, const XPCVTTranscodeRequest&) = default;
};

struct XPCVTTranscodeResponse {
  // This is 2^32, one more than an unsigned 32-bit integer can hold, so the limit and outputBytes
  // need 64 bits.
  static constexpr std::int64_t kMaxOutputBytes = 4'294'967'296;  // 4 GiB

  std::string taskID;
  std::string codec;
  // A "prores" response may still carry a rate, which must then lie within the request's limits.
  std::optional<std::int64_t> bitrateKbps;  // absent only for "prores"
  // Must be at least 1 in a valid response, so the default marks a record that has not been filled
  // in.
  std::int64_t outputBytes = 0;
  // This and durationSeconds may be 0 but not negative, infinite or NaN.
  double outputSeconds = 0;
  double durationSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCVTTranscodeResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Compares the optional rate as well: an empty one equals only another empty one, never a rate
  // of 0.
  friend bool operator==(const XPCVTTranscodeResponse&, const XPCVTTranscodeResponse&) = default;
};

inline constexpr Selector<XPCVTTranscodeRequest, XPCVTTranscodeResponse> kVideoTranscodeMethod{job_kinds::kVideoTranscode.plain};

}  // namespace tolvane
