#include "app/Execution/translation_contract.h"

#include "platform/unicode/unicode.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCTranslationContractError;

std::string_view errorDomain(XPCTranslationContractError) noexcept { return "XPCTranslationContractError"; }

std::string_view errorDescription(XPCTranslationContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "translation XPC request is malformed";
    case E::invalidTaskID: return "translation XPC request has an invalid task id";
    case E::invalidInput: return "translation XPC request has invalid text or language tags";
    case E::unavailableLanguagePack: return "translation requires an installed on-device language pack";
    case E::malformedResponse: return "translation worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kKeys[] = {"task_id", "texts", "source_language", "target_language"};
constexpr std::size_t kLanguageSubtags = 2;
}  // namespace

XPCTranslationRequest XPCTranslationRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCTranslationRequest>(data, kMaxBytes, {kKeys}, E::malformedRequest);
}

std::int64_t XPCTranslationRequest::characterCount() const {
  std::size_t total = 0;
  for (const std::string& t : texts) total += unicode::graphemeCount(t);
  return static_cast<std::int64_t>(total);
}

void XPCTranslationRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(E::invalidTaskID);
  if (texts.empty() || texts.size() > kMaxTexts) raise(E::invalidInput);
  for (const std::string& t : texts)
    if (t.empty()) raise(E::invalidInput);
  if (characterCount() > static_cast<std::int64_t>(kMaxCharacters)) raise(E::invalidInput);
  if (!sourceLanguage.empty() && !contracts::isLanguageTag(sourceLanguage, kLanguageSubtags)) raise(E::invalidInput);
  if (!contracts::isLanguageTag(targetLanguage, kLanguageSubtags)) raise(E::invalidInput);
}

Json XPCTranslationRequest::toJson() const {
  return Json{{"task_id", taskID}, {"texts", texts}, {"source_language", sourceLanguage}, {"target_language", targetLanguage}};
}

XPCTranslationRequest XPCTranslationRequest::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), contracts::requireStringList(o, "texts"),
          json::requireString(o, "source_language"), json::requireString(o, "target_language")};
}

void XPCTranslationResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !contracts::isValidInlineResult(inlineResultJSON, kResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || characterCount < 1 ||
      characterCount > static_cast<std::int64_t>(XPCTranslationRequest::kMaxCharacters))
    raise(E::malformedResponse);
}

Json XPCTranslationResponse::toJson() const {
  return Json{{"task_id", taskID},
              {"inline_result_json", inlineResultJSON},
              {"duration_seconds", durationSeconds},
              {"character_count", characterCount}};
}

XPCTranslationResponse XPCTranslationResponse::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "inline_result_json"),
          json::requireDouble(o, "duration_seconds"), json::requireInt<std::int64_t>(o, "character_count")};
}

}  // namespace tolvane
