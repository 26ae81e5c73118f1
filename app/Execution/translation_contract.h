// Translation job ("apple_translate"): strict request decoding, response and errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

// The position is the numeric code that the tests expect, from malformedRequest as 0 to
// malformedResponse as 4; inserting an enumerator in between would shift the later ones.
enum class XPCTranslationContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  unavailableLanguagePack,
  malformedResponse,
};
std::string_view errorDescription(XPCTranslationContractError e) noexcept;
std::string_view errorDomain(XPCTranslationContractError) noexcept;

struct XPCTranslationRequest {
  // kMaxBytes limits the encoded request, while kMaxCharacters limits all texts together in
  // user-perceived characters: 100,000 two-byte letters are allowed although they take 200,000
  // bytes.
  static constexpr std::size_t kMaxBytes = 2'097'152;
  static constexpr std::size_t kMaxTexts = 128;
  static constexpr std::size_t kMaxCharacters = 100'000;

  std::string taskID;
  std::vector<std::string> texts;
  std::string sourceLanguage;  // empty: the service detects the language
  std::string targetLanguage;

  static XPCTranslationRequest decode(std::string_view data);
  void validate() const;
  // User-perceived characters of all texts together.
  std::int64_t characterCount() const;
  contracts::Json toJson() const;
  static XPCTranslationRequest fromJson(const contracts::Json& object);
  // Does not call validate(), so a record that breaks the limits can still be encoded.
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCTranslationRequest&, const XPCTranslationRequest&) = default;
};

// kResultMaxBytes limits the inline result alone, not the whole encoded response. A
// default-constructed response is not valid: its task id and result are empty and its count is 0.
struct XPCTranslationResponse {
  static constexpr std::size_t kResultMaxBytes = 2'097'152;

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::int64_t characterCount = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCTranslationResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCTranslationResponse&, const XPCTranslationResponse&) = default;
};

}  // namespace tolvane
