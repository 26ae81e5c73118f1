// Audio clean-up jobs: loudness normalisation ("audio_normalize") and
// denoising ("accelerate_denoise"), one request each, one shared response
// and error enumeration; the output is an m4a file beside the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

// One error type serves both requests and the shared response. Judging by the tests,
// malformedRequest covers text that cannot be read as the request (wrong type, unknown key, too
// many bytes), while invalidInput covers well-formed text whose values are out of range. A
// response that breaks its rules raises malformedResponse.
enum class XPCAudioDSPContractError {
  malformedRequest,
  invalidInput,
  inputTooLarge,
  outputTooLarge,
  malformedResponse,
  executionFailed,
};
std::string_view errorDescription(XPCAudioDSPContractError e) noexcept;
std::string_view errorDomain(XPCAudioDSPContractError) noexcept;

// The operation strings are compared exactly, case included: a response naming "AUDIO_NORMALIZE"
// is refused.
inline constexpr std::string_view kAudioNormalizeOperation = "audio_normalize";
inline constexpr std::string_view kAudioDenoiseOperation = "accelerate_denoise";

// The tests accept targets from -36 to -8 LUFS and true peaks from -6 to 0 dB, both ends included.
struct XPCAudioNormalizeRequest {
  // The cap counts the bytes of the text handed to decode, padding included: 512 pass and 513 are
  // malformedRequest.
  static constexpr std::size_t kMaxRequestBytes = 512;

  std::string taskID;
  double targetLufs = 0;
  double truePeakDb = 0;

  static XPCAudioNormalizeRequest decode(std::string_view data);
  // Callable without decode, so a request built in memory with a NaN or infinite value can be
  // refused too.
  void validate() const;
  contracts::Json toJson() const;
  static XPCAudioNormalizeRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCAudioNormalizeRequest&, const XPCAudioNormalizeRequest&) = default;
};

struct XPCAudioDenoiseRequest {
  // Half the normalisation cap, as this request carries one number instead of two.
  static constexpr std::size_t kMaxRequestBytes = 256;

  std::string taskID;
  double strength = 0;

  static XPCAudioDenoiseRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCAudioDenoiseRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCAudioDenoiseRequest&, const XPCAudioDenoiseRequest&) = default;
};

// The operation decides which optional group must be filled. Figures of the other group make the
// response invalid, and so does a missing figure of its own group.
struct XPCAudioDSPResponse {
  static constexpr std::int64_t kMaxOutputBytes = 536'870'912;  // 512 MiB
  static constexpr double kMaxAudioSeconds = 10'800;            // 3 hours

  std::string taskID;
  std::string operation;
  // The default of 0 does not validate, so a worker has to fill in the real size.
  std::int64_t outputBytes = 0;
  double durationSeconds = 0;
  double audioSeconds = 0;
  // Normalisation only.
  std::optional<double> inputLufs;
  std::optional<double> outputLufs;
  std::optional<double> gainAppliedDb;
  std::optional<bool> peakLimited;
  std::optional<double> targetLufs;
  // Denoising only.
  std::optional<double> noiseFloorDb;
  std::optional<double> strength;

  void validate() const;
  contracts::Json toJson() const;
  static XPCAudioDSPResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCAudioDSPResponse&, const XPCAudioDSPResponse&) = default;
};

// Both selectors belong to the same job kind and return the same response type; the request type
// and the kind's plain or plainAlso entry tell them apart.
inline constexpr Selector<XPCAudioNormalizeRequest, XPCAudioDSPResponse> kAudioNormalizeMethod{job_kinds::kAudioDSP.plain};
inline constexpr Selector<XPCAudioDenoiseRequest, XPCAudioDSPResponse> kAudioDenoiseMethod{job_kinds::kAudioDSP.plainAlso};

}  // namespace tolvane
