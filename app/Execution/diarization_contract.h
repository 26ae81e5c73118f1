// Speaker diarization job: strict request decoding, response and errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/audio_input_formats.h"
#include "app/Execution/contract_conventions.h"

namespace tolvane {

// The values run from 0 to 7 in declaration order, so a code inserted in the middle would renumber
// those after it.
enum class XPCDiarizationContractError {
  malformedRequest,
  invalidTaskID,
  invalidManifest,
  invalidInput,
  invalidSpeakerCount,
  inputTooLarge,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCDiarizationContractError e) noexcept;
std::string_view errorDomain(XPCDiarizationContractError) noexcept;

struct XPCDiarizationRequest {
  std::string taskID;
  std::string signedManifestJSON;  // bytes
  std::string fileExtension;
  std::optional<std::int64_t> numberOfSpeakers;

  static XPCDiarizationRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCDiarizationRequest fromJson(const contracts::Json& object);
  // Encoding does not call validate(), so a caller that needs a checked request has to validate it
  // first.
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // The comparison covers every member, so an absent speaker count differs from a present one of
  // any value.
  friend bool operator==(const XPCDiarizationRequest&, const XPCDiarizationRequest&) = default;
};

struct XPCDiarizationResponse {
  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  double audioSeconds = 0;  // greater than zero

  void validate() const;
  contracts::Json toJson() const;
  static XPCDiarizationResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Doubles are compared exactly, so a response whose duration is NaN is not equal even to itself.
  friend bool operator==(const XPCDiarizationResponse&, const XPCDiarizationResponse&) = default;
};

}  // namespace tolvane
