#include "compute-service/Language/translation_worker.h"

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "compute-service/Language/apertium_translator.h"
#include "compute-service/Language/language_identification.h"
#include "platform/exec/clock.h"
#include "app/bundle_identity.h"
#include "platform/log/logger.h"
#include "platform/unicode/unicode.h"

namespace tolvane::language {
namespace {

using TranslationError = XPCTranslationContractError;

std::string detectedLanguage(const std::string& text) {
  const IdentifiedLanguage identified = identifyLanguage(text);
  if (identified.language.empty() || identified.language == "und") contracts::raise(TranslationError::invalidInput);
  return identified.language;
}

}  // namespace

SystemTranslationWorker::Result SystemTranslationWorker::execute(const XPCTranslationRequest& request,
                                                                 const std::filesystem::path& modes,
                                                                 const std::function<void()>& throwIfCancelled) {
  const exec::Clock& clock = *exec::systemClock();
  const auto start = clock.monotonicNow();
  const std::vector<ApertiumPair> installed = installedApertiumPairs(modes);
  std::map<std::string, ApertiumTranslator> chains;  // by mode, loaded once per call

  nlohmann::ordered_json translations = nlohmann::ordered_json::array();
  for (const std::string& text : request.texts) {
    throwIfCancelled();
    const std::string source = request.sourceLanguage.empty() ? detectedLanguage(text) : request.sourceLanguage;
    const std::optional<ApertiumPair> pair = findApertiumPair(installed, source, request.targetLanguage);
    if (!pair) contracts::raise(TranslationError::unavailableLanguagePack);
    std::string translated;
    try {
      auto chain = chains.find(pair->mode);
      if (chain == chains.end())
        chain = chains.emplace(pair->mode, ApertiumTranslator::load(*pair, modes, kTextDeadline)).first;
      // Apertium's output grows little beyond its input; the bound is the result's.
      translated = chain->second.translate(text, XPCTranslationResponse::kResultMaxBytes, throwIfCancelled);
    } catch (const ApertiumError& error) {
      static const log::Logger logger(kComputeServiceBundleIdentifier, "translation");
      logger.error("{}", error.what());
      contracts::raise(TranslationError::unavailableLanguagePack);
    }
    if (translated.empty()) contracts::raise(TranslationError::malformedResponse);
    translations.push_back({{"source_language", pair->source}, {"translated_text", std::move(translated)}});
  }

  nlohmann::ordered_json document;
  document["object"] = kObject;
  document["engine"] = kEngine;
  document["target_language"] = request.targetLanguage;
  document["translations"] = translations;
  document["source_language"] = translations.at(0)["source_language"];
  document["translated_text"] = translations.at(0)["translated_text"];
  document["usage"] = {{"characters", request.characterCount()}};
  std::string json;
  try {
    json = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    contracts::raise(TranslationError::malformedResponse);
  }
  if (json.size() > XPCTranslationResponse::kResultMaxBytes) contracts::raise(TranslationError::malformedResponse);
  return {std::move(json), std::chrono::duration<double>(clock.monotonicNow() - start).count()};
}

}  // namespace tolvane::language
