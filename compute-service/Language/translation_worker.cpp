/*
 * Translates the texts of one request with locally installed Apertium pairs and returns the result
 * as JSON. A first pass fixes a direction for each text and groups the text indices by mode; a
 * second runs one chain per mode and puts each output back at its text's index; the last step
 * writes the entries in request order. A failure in one text or chain ends the whole call, so no
 * partial result is returned.
 */
#include "compute-service/Language/translation_worker.h"

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "app/bundle_identity.h"
#include "compute-service/Language/apertium_translator.h"
#include "platform/language/language_identification.h"
#include "platform/exec/clock.h"
#include "platform/log/logger.h"
#include "platform/unicode/unicode.h"

namespace tolvane::language {
namespace {

using TranslationError = XPCTranslationContractError;

// Refuses both an empty answer and "und", since neither can name the source side of a pair.
std::string detectedLanguage(const std::string& text) {
  const IdentifiedLanguage identified = identifyLanguage(text);
  if (identified.language.empty() || identified.language == "und") contracts::raise(TranslationError::invalidInput);
  return identified.language;
}

}  // namespace

SystemTranslationWorker::Result SystemTranslationWorker::execute(const XPCTranslationRequest& request,
                                                                 const std::filesystem::path& modes,
                                                                 const std::function<void()>& throwIfCancelled,
                                                                 const exec::Clock& clock) {
  const auto start = clock.monotonicNow();
  const std::vector<ApertiumPair> installed = installedApertiumPairs(modes);

  // Every text's direction first, in order (the first that has none ends the call).
  std::vector<ApertiumPair> pairs;
  // Holds indices rather than texts so that outputs find their way back: if texts 0 and 2 share a
  // mode and text 1 has another, the groups are {0, 2} and {1}.
  std::map<std::string, std::vector<std::size_t>> textsByMode;
  for (std::size_t i = 0; i < request.texts.size(); ++i) {
    throwIfCancelled();
    const std::string& text = request.texts[i];
    const std::string source = request.sourceLanguage.empty() ? detectedLanguage(text) : request.sourceLanguage;
    const std::optional<ApertiumPair> pair = findApertiumPair(installed, source, request.targetLanguage);
    if (!pair) contracts::raise(TranslationError::unavailableLanguagePack);
    pairs.push_back(*pair);
    textsByMode[pair->mode].push_back(i);
  }
  // Then one chain run per direction.
  std::vector<std::string> translated(request.texts.size());
  for (const auto& [mode, indices] : textsByMode) {
    std::vector<std::string> texts;
    for (const std::size_t i : indices) texts.push_back(request.texts[i]);
    std::vector<std::string> out;
    try {
      // The indices of a group share one mode, so the first one's pair serves for the whole group.
      const ApertiumTranslator chain = ApertiumTranslator::load(pairs[indices.front()], modes, kChainDeadline, clock);
      // Apertium's output grows little beyond its input; the bound is the result's.
      out = chain.translateAll(texts, XPCTranslationResponse::kResultMaxBytes, throwIfCancelled);
    } catch (const ApertiumError& error) {
      static const log::Logger logger(kComputeServiceBundleIdentifier, "translation");
      logger.error("{}", error.what());
      contracts::raise(TranslationError::unavailableLanguagePack);
    }
    // Output k belongs to the k-th text of the group, so translateAll must return one output per
    // input in the same order; for the group {0, 2}, out[1] lands in translated[2].
    for (std::size_t k = 0; k < indices.size(); ++k) translated[indices[k]] = std::move(out[k]);
  }

  nlohmann::ordered_json translations = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < request.texts.size(); ++i) {
    if (translated[i].empty()) contracts::raise(TranslationError::malformedResponse);
    translations.push_back({{"source_language", pairs[i].source}, {"translated_text", std::move(translated[i])}});
  }

  nlohmann::ordered_json document;
  document["object"] = kObject;
  document["engine"] = kEngine;
  document["target_language"] = request.targetLanguage;
  // Copied rather than moved, because the two top-level fields below read the first entry again.
  // at(0) throws on an empty array, so the request must hold at least one text.
  document["translations"] = translations;
  document["source_language"] = translations.at(0)["source_language"];
  document["translated_text"] = translations.at(0)["translated_text"];
  document["usage"] = {{"characters", request.characterCount()}};
  std::string json;
  try {
    // Strict mode throws on invalid UTF-8 in a translation instead of replacing it.
    json = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    contracts::raise(TranslationError::malformedResponse);
  }
  if (json.size() > XPCTranslationResponse::kResultMaxBytes) contracts::raise(TranslationError::malformedResponse);
  return {std::move(json), std::chrono::duration<double>(clock.monotonicNow() - start).count()};
}

}  // namespace tolvane::language
