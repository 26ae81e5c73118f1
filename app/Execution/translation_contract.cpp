/*
 * Turns translation requests and responses into JSON and back, and enforces their limits. Each
 * record has one mapping that names its keys, and both directions use it, so the written and the
 * accepted form cannot drift apart. Incoming request bytes enter through decode(), which applies
 * the size cap and reports bad structure as malformedRequest; validate() then judges the values.
 */
#include "app/Execution/translation_contract.h"

#include "platform/unicode/unicode.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using TranslationError = XPCTranslationContractError;

std::string_view errorDomain(XPCTranslationContractError) noexcept { return "XPCTranslationContractError"; }

// With no default case, a compiler can warn when a new enumerator has no sentence. The return
// after the switch covers values outside the enumeration.
std::string_view errorDescription(XPCTranslationContractError e) noexcept {
  switch (e) {
    case TranslationError::malformedRequest: return "translation XPC request is malformed";
    case TranslationError::invalidTaskID: return "translation XPC request has an invalid task id";
    case TranslationError::invalidInput: return "translation XPC request has invalid text or language tags";
    case TranslationError::unavailableLanguagePack: return "translation requires an installed on-device language pack";
    case TranslationError::malformedResponse: return "translation worker returned an invalid response";
  }
  return {};
}

namespace {
// Subtags allowed after the primary language: "zh-Hans-CN" has two and passes, "zh-Hans-CN-xx" has
// three and fails.
constexpr std::size_t kLanguageSubtags = 2;

// The order of these calls is the key order of the encoded text. source_language is required even
// when it is empty, so leaving the key out makes the request malformed.
constexpr auto mapTranslationRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("texts", r.texts);
  io.required("source_language", r.sourceLanguage);
  io.required("target_language", r.targetLanguage);
};

constexpr auto mapTranslationResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("character_count", r.characterCount);
};
}  // namespace

XPCTranslationRequest XPCTranslationRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCTranslationRequest>(data, kMaxBytes, mapTranslationRequest, TranslationError::malformedRequest);
}

// Counts grapheme clusters, text by text: "e" with a combining accent is one, so that text
// together with "ab" gives 3.
std::int64_t XPCTranslationRequest::characterCount() const {
  std::size_t total = 0;
  for (const std::string& t : texts) total += unicode::graphemeCount(t);
  return static_cast<std::int64_t>(total);
}

// The first broken rule decides the error: a bad task id is reported even if the texts are missing
// as well.
void XPCTranslationRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(TranslationError::invalidTaskID);
  if (texts.empty() || texts.size() > kMaxTexts) raise(TranslationError::invalidInput);
  for (const std::string& t : texts)
    if (t.empty()) raise(TranslationError::invalidInput);
  if (characterCount() > static_cast<std::int64_t>(kMaxCharacters)) raise(TranslationError::invalidInput);
  // Only the source may be empty; the target must always be a language tag.
  if (!sourceLanguage.empty() && !contracts::isLanguageTag(sourceLanguage, kLanguageSubtags)) raise(TranslationError::invalidInput);
  if (!contracts::isLanguageTag(targetLanguage, kLanguageSubtags)) raise(TranslationError::invalidInput);
}

Json XPCTranslationRequest::toJson() const { return record_mapping::encode(*this, mapTranslationRequest); }

XPCTranslationRequest XPCTranslationRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCTranslationRequest>(object, mapTranslationRequest);
}

// Every violation gives the same error. The count starts at 1 because a valid request has at least
// one non-empty text, and it ends at the request's own limit.
void XPCTranslationResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !contracts::isValidInlineResult(inlineResultJSON, kResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || characterCount < 1 ||
      characterCount > static_cast<std::int64_t>(XPCTranslationRequest::kMaxCharacters))
    raise(TranslationError::malformedResponse);
}

Json XPCTranslationResponse::toJson() const { return record_mapping::encode(*this, mapTranslationResponse); }

XPCTranslationResponse XPCTranslationResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCTranslationResponse>(object, mapTranslationResponse);
}

}  // namespace tolvane
