// Sealed natural-language analysis ("nl_langdetect", "nl_ner", "nl_sentiment")
// and translation ("apple_translate"): inline kinds without a model, whose
// decrypted input is a JSON object read by alternative keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/natural_language_contract.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/translation_contract.h"

namespace tolvane {

// ---- Natural-language analysis.
enum class SealedXPCNaturalLanguageContractError { malformedRequest, invalidInput, manifestMismatch, outputTooLarge };
std::string_view errorDescription(SealedXPCNaturalLanguageContractError e) noexcept;
std::string_view errorDomain(SealedXPCNaturalLanguageContractError) noexcept;

using SealedXPCNaturalLanguageRequest =
    sealed::Request<SealedXPCNaturalLanguageContractError, sealed::RequestRules{.ciphertextMin = 1, .ciphertextMax = 1'048'592}>;

struct SealedXPCNaturalLanguageResponse : sealed::InlineResponseHead {
  std::int64_t textCount = 0;
  std::map<std::string, double> metering;

  contracts::Json toJson() const;
  static SealedXPCNaturalLanguageResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCNaturalLanguageResponse&, const SealedXPCNaturalLanguageResponse&) = default;
};

struct SealedNaturalLanguageInput {
  static constexpr std::size_t kPlaintextMaxBytes = 1'048'576;
  static constexpr std::int64_t kOutputMaximumBytes = 2'097'168;
  static const sealed::ManifestRules kManifest;

  // The texts of the first key that fits: "texts", "inputs" (arrays of
  // strings), "text", "input" (one string), inside "payload" when that is an
  // object. Checked as a plain request with the placeholder task id. Raises invalidInput.
  static std::vector<std::string> texts(std::string_view plaintext);
  static XPCNaturalLanguageRequest request(std::string_view plaintext, const SealedExecutionManifest& manifest);
};

// ---- Translation.
enum class SealedXPCTranslationContractError { malformedRequest, invalidInput, manifestMismatch, outputTooLarge };
std::string_view errorDescription(SealedXPCTranslationContractError e) noexcept;
std::string_view errorDomain(SealedXPCTranslationContractError) noexcept;

using SealedXPCTranslationRequest =
    sealed::Request<SealedXPCTranslationContractError, sealed::RequestRules{.ciphertextMin = 1, .ciphertextMax = 2'097'168}>;

struct SealedXPCTranslationResponse : sealed::InlineResponseHead {
  std::int64_t characterCount = 0;

  contracts::Json toJson() const;
  static SealedXPCTranslationResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCTranslationResponse&, const SealedXPCTranslationResponse&) = default;
};

struct SealedTranslationInput {
  static constexpr std::size_t kPlaintextMaxBytes = 2'097'152;
  static constexpr std::int64_t kOutputMaximumBytes = 2'097'168;
  static const sealed::ManifestRules kManifest;

  // Texts ("texts", else "text", else "input"; empty ones dropped), source
  // ("source_lang", "source_language", "source"; else empty) and target
  // ("target_lang", "target_language", "target"; else "en"). Raises invalidInput.
  static XPCTranslationRequest request(std::string_view plaintext, std::string_view taskID);
};

}  // namespace tolvane
