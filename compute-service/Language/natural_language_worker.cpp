/*
 * Runs language identification over a request's texts and returns one JSON document with one entry
 * per text. Validation comes first, then a single loop builds the entries in input order, and then
 * the document is serialised, checked against the size limit and wrapped in a response with timing
 * and usage figures. No state is kept between calls.
 */
#include "compute-service/Language/natural_language_worker.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/language/language_identification.h"
#include "platform/exec/clock.h"
#include "platform/unicode/unicode.h"

namespace tolvane::language {

XPCNaturalLanguageResponse SystemNaturalLanguageWorker::executeLanguageDetection(
    const XPCNaturalLanguageRequest& request, const std::function<void()>& throwIfCancelled, const exec::Clock& clock) {
  request.validate();
  // Taken after validation, so the reported duration covers identification and serialisation but
  // not the contract checks.
  const auto start = clock.monotonicNow();

  // nlohmann::json keeps its keys sorted, at every level.
  nlohmann::json results = nlohmann::json::array();
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    throwIfCancelled();
    const std::string& text = request.inputs[i];
    // CLD2 reads valid UTF-8 only; anything else has no language.
    const IdentifiedLanguage identified =
        unicode::isValidUtf8(text) ? identifyLanguage(text) : IdentifiedLanguage{"und", {}};
    nlohmann::json hypotheses = nlohmann::json::array();
    // At most three guesses are reported, in the order the identifier gives them. Text that is not
    // valid UTF-8 has none, so its entry carries "und" and an empty array.
    for (std::size_t h = 0; h < identified.hypotheses.size() && h < kMaxHypotheses; ++h)
      hypotheses.push_back(
          {{"language", identified.hypotheses[h].language}, {"confidence", identified.hypotheses[h].confidence}});
    results.push_back({{"index", i}, {"language", identified.language}, {"hypotheses", std::move(hypotheses)}});
  }
  const std::int64_t count = static_cast<std::int64_t>(request.inputs.size());
  const nlohmann::json document = {{"object", kDetectionObject},
                                   {"engine", kEngine},
                                   {"results", std::move(results)},
                                   {"usage", {{"texts", count}}}};
  std::string json;
  try {
    json = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    contracts::raise(XPCNaturalLanguageContractError::resultTooLarge);
  }
  // Measured in bytes on the finished JSON; a result of exactly the limit still passes.
  if (json.size() > XPCNaturalLanguageResponse::kResultMaxBytes)
    contracts::raise(XPCNaturalLanguageContractError::resultTooLarge);

  XPCNaturalLanguageResponse response;
  response.taskID = request.taskID;
  response.inlineResultJSON = std::move(json);
  response.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();
  response.engineUsed = XPCNaturalLanguageResponse::kLanguageDetectionEngine;
  response.textCount = count;
  response.metering = {{"texts", static_cast<double>(count)}};
  return response;
}

}  // namespace tolvane::language
