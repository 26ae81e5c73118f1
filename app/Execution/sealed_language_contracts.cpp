/*
 * Turns the decrypted plaintext of sealed text-analysis and translation jobs into the plain
 * requests, and maps their responses to and from JSON. Both paths parse a size-capped object, step
 * into an inner payload if there is one, gather texts under alternative keys and run the plain
 * request's validate(). Parsing and validation faults surface as that kind's invalidInput. The
 * kManifest constants hold the limits and workload IDs for each kind's manifest.
 */
#include "app/Execution/sealed_language_contracts.h"

#include <algorithm>

#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;

namespace {

constexpr std::string_view kNaturalLanguageWorkloads[] = {"nl_langdetect", "nl_ner", "nl_sentiment"};
constexpr std::string_view kTranslationWorkloads[] = {"apple_translate"};

// One mapping serves both toJson() and fromJson(), so a field added here is written and required
// on reading at once.
constexpr auto mapNaturalLanguageResponse = sealed::inlineResponseWith([](auto& io, auto& r) {
  io.required("text_count", r.textCount);
  io.required("metering", r.metering);
});
constexpr auto mapTranslationResponse =
    sealed::inlineResponseWith([](auto& io, auto& r) { io.required("character_count", r.characterCount); });

}  // namespace

// ---- Natural-language analysis.
std::string_view errorDomain(SealedXPCNaturalLanguageContractError) noexcept {
  return "SealedXPCNaturalLanguageContractError";
}
std::string_view errorDescription(SealedXPCNaturalLanguageContractError e) noexcept {
  using Case = SealedXPCNaturalLanguageContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed natural language request is malformed";
    case Case::invalidInput: return "Sealed natural language input is invalid";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the natural language job";
    case Case::outputTooLarge: return "Sealed natural language output is too large";
  }
  // Reached only for a value outside the enumerators. With no default label, a compiler can warn
  // when a new case lacks its text.
  return {};
}

const sealed::ManifestRules SealedNaturalLanguageInput::kManifest{
    .workloadIDs = kNaturalLanguageWorkloads,
    .model = false,
    .transport = sealed::kMemoryMessages,
    .inputCiphertextMax = 1'048'592,
    .outputMaximumMax = kOutputMaximumBytes,
    .outputChunkBytes = 2'097'152,
    .taskIDFits = contracts::isTaskID,
};

std::vector<std::string> SealedNaturalLanguageInput::texts(std::string_view plaintext) {
  constexpr auto invalid = SealedXPCNaturalLanguageContractError::invalidInput;
  const Json outer = sealed::parseObjectOr(plaintext, kPlaintextMaxBytes, invalid);
  // May refer into `outer`, which therefore has to stay in scope while `object` is used.
  const Json& object = sealed::payloadObjectOr(outer);
  std::optional<std::vector<std::string>> texts = sealed::stringArray(sealed::member(object, "texts"));
  // Tried whenever "texts" is not a list of strings, not just when it is missing: {"texts": ["a",
  // 2], "inputs": ["b"]} gives ["b"]. An empty "texts" array does count as found, which ends the
  // search.
  if (!texts) texts = sealed::stringArray(sealed::member(object, "inputs"));
  if (!texts) {
    if (const std::optional<std::string> one = sealed::firstString(object, {"text", "input"}))
      texts = std::vector<std::string>{*one};
  }
  if (!texts) contracts::raise(invalid);
  // The fixed ID only completes a request so that validate() can check the texts; just the inputs
  // are returned.
  return sealed::validatedPlain(XPCNaturalLanguageRequest{"sealed_input", std::move(*texts)}, invalid).inputs;
}

XPCNaturalLanguageRequest SealedNaturalLanguageInput::request(std::string_view plaintext,
                                                              const SealedExecutionManifest& manifest) {
  // Validates again, this time with the manifest's real task ID in place of the fixed one.
  return sealed::validatedPlain(XPCNaturalLanguageRequest{manifest.taskID, texts(plaintext)},
                                SealedXPCNaturalLanguageContractError::invalidInput);
}

Json SealedXPCNaturalLanguageResponse::toJson() const { return record_mapping::encode(*this, mapNaturalLanguageResponse); }
SealedXPCNaturalLanguageResponse SealedXPCNaturalLanguageResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCNaturalLanguageResponse>(object, mapNaturalLanguageResponse);
}

// ---- Translation.
std::string_view errorDomain(SealedXPCTranslationContractError) noexcept { return "SealedXPCTranslationContractError"; }
std::string_view errorDescription(SealedXPCTranslationContractError e) noexcept {
  using Case = SealedXPCTranslationContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed translation request is malformed";
    case Case::invalidInput: return "Sealed translation input is invalid";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the translation job";
    case Case::outputTooLarge: return "Sealed translation output is too large";
  }
  return {};
}

const sealed::ManifestRules SealedTranslationInput::kManifest{
    .workloadIDs = kTranslationWorkloads,
    .model = false,
    .transport = sealed::kMemoryMessages,
    .inputCiphertextMax = 2'097'168,
    .outputMaximumMax = kOutputMaximumBytes,
    .outputChunkBytes = 2'097'152,
    .taskIDFits = contracts::isTaskID,
};

XPCTranslationRequest SealedTranslationInput::request(std::string_view plaintext, std::string_view taskID) {
  constexpr auto invalid = SealedXPCTranslationContractError::invalidInput;
  const Json outer = sealed::parseObjectOr(plaintext, kPlaintextMaxBytes, invalid);
  const Json& object = sealed::payloadObjectOr(outer);
  std::optional<std::vector<std::string>> texts = sealed::stringArray(sealed::member(object, "texts"));
  if (!texts) {
    const std::optional<std::string> one = sealed::firstString(object, {"text", "input"});
    // With no usable text the list is left empty, and the decision falls to validate() below.
    texts = one ? std::vector<std::string>{*one} : std::vector<std::string>{};
  }
  // Empty texts are dropped before validation, so ["a", "", "b"] becomes ["a", "b"] and positions
  // in the request can differ from those in the payload.
  std::erase_if(*texts, [](const std::string& t) { return t.empty(); });
  // The defaults apply only when none of the keys holds a string. An empty "target_lang" is still
  // a string, so it is passed on as it is and not replaced by "en".
  XPCTranslationRequest plain{
      std::string(taskID), std::move(*texts),
      sealed::firstString(object, {"source_lang", "source_language", "source"}).value_or(""),
      sealed::firstString(object, {"target_lang", "target_language", "target"}).value_or("en")};
  return sealed::validatedPlain(std::move(plain), invalid);
}

Json SealedXPCTranslationResponse::toJson() const { return record_mapping::encode(*this, mapTranslationResponse); }
SealedXPCTranslationResponse SealedXPCTranslationResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCTranslationResponse>(object, mapTranslationResponse);
}

}  // namespace tolvane
