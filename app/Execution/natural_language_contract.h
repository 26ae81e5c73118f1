// Language detection, named-entity recognition and sentence sentiment
// ("executeLanguageDetection:reply:", "executeNamedEntityRecognition:reply:",
// "executeSentiment:reply:"): a list of texts in, an inline result document
// out. The method chooses the analysis; the records are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

enum class XPCNaturalLanguageContractError {
  invalidTaskID,
  invalidInputs,
  inputTooLarge,
  payloadTooLarge,
  resultTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCNaturalLanguageContractError e) noexcept;
std::string_view errorDomain(XPCNaturalLanguageContractError) noexcept;

struct XPCNaturalLanguageRequest {
  static constexpr std::size_t kMaxInputs = 1'024;
  static constexpr std::size_t kInputMaxBytes = 65'536;
  static constexpr std::size_t kPayloadMaxBytes = 1'048'576;

  std::string taskID;
  std::vector<std::string> inputs;

  // The task id, the count, then each text in order (empty, its own size,
  // the running total); the first failure decides.
  void validate() const;
  contracts::Json toJson() const;
  static XPCNaturalLanguageRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCNaturalLanguageRequest&, const XPCNaturalLanguageRequest&) = default;
};

struct XPCNaturalLanguageResponse {
  // Raised by the language workers as resultTooLarge beyond this.
  static constexpr std::size_t kResultMaxBytes = 2'097'152;
  static constexpr std::string_view kLanguageDetectionEngine = "nl_langdetect:isolated_v1";
  static constexpr std::string_view kNamedEntityEngine = "nl_ner:isolated_v1";
  static constexpr std::string_view kSentimentEngine = "nl_sentiment:isolated_v1";

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t textCount = 0;
  std::map<std::string, double> metering;  // the workers report "texts"

  // No content check of its own: the runner matches task id, text count and
  // engine against its request.
  contracts::Json toJson() const;
  static XPCNaturalLanguageResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCNaturalLanguageResponse&, const XPCNaturalLanguageResponse&) = default;
};

}  // namespace tolvane
