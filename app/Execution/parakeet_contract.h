// Parakeet speech-recognition job: strict request decoding, response and errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/audio_input_formats.h"
#include "app/Execution/contract_conventions.h"

namespace tolvane {

// Request validation raises the cases from invalidTaskID to invalidLanguage, and response
// validation raises malformedResponse. A new enumerator also needs its own message in
// errorDescription, which otherwise returns an empty view for it.
enum class XPCParakeetASRContractError {
  malformedRequest,
  invalidTaskID,
  invalidModel,
  invalidManifest,
  invalidInput,
  invalidLanguage,
  inputTooLarge,
  resultTooLarge,
  executionTimedOut,
  malformedResponse,
};
std::string_view errorDescription(XPCParakeetASRContractError e) noexcept;
std::string_view errorDomain(XPCParakeetASRContractError) noexcept;

struct XPCParakeetASRRequest {
  // Exact identifiers accepted in both requests and responses; adding one here widens both checks
  // at once.
  static constexpr std::string_view supportedModelIDs[] = {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v2",
                                                           "parakeet-tdt-ctc-110m", "parakeet-tdt-0.6b-ja"};
  static bool isSupportedModel(std::string_view modelID);

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes
  std::string fileExtension;
  // Empty means the caller gave no hint, which differs from an empty string: validate skips the
  // former and tests the latter.
  std::optional<std::string> language;

  // Entry point for raw bytes: it applies the request size cap, which fromJson cannot do on an
  // object that is already parsed.
  static XPCParakeetASRRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCParakeetASRRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCParakeetASRRequest&, const XPCParakeetASRRequest&) = default;
};

struct XPCParakeetASRResponse {
  std::string taskID;
  std::string modelID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  double audioSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCParakeetASRResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Compares the two times exactly, without tolerance, so a response holding NaN does not even
  // equal itself.
  friend bool operator==(const XPCParakeetASRResponse&, const XPCParakeetASRResponse&) = default;
};

}  // namespace tolvane
