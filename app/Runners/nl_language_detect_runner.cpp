/*
 * Reads the texts of the prepared task, identifies each one's language in turn and returns the
 * answers as one inline JSON document. Progress runs from reading through one step per text to the
 * finished response. The number of texts kept drives the progress fractions, the usage entry and
 * the metering alike.
 */
#include "app/Runners/nl_language_detect_runner.h"

#include <chrono>

#include "app/Runners/nl_runner_io.h"
#include "platform/language/language_identification.h"

namespace tolvane {
namespace {

constexpr std::size_t kMaxHypotheses = 3;

}  // namespace

asio::awaitable<RunnerResult> NLLangDetectRunner::doExecute(Progress progress) {
  const TaskAssignment task = preparedTask();
  const exec::Clock& clock = executionContext().clock();
  const auto started = clock.monotonicNow();
  progress(0.05, std::string("Reading text\u2026"));
  // Throws when no non-empty text is left, so the division by the number of texts below never
  // meets zero.
  const std::vector<std::string> texts = NLRunnerIO::texts(task);
  json::Json results = json::Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // With two texts the fractions are 0.1 and 0.525; the loop stays below 0.95, leaving room for
    // the closing steps.
    progress(0.1 + 0.85 * static_cast<double>(i) / static_cast<double>(texts.size()),
             "Detecting language " + std::to_string(i + 1) + "/" + std::to_string(texts.size()) + "\u2026");
    const language::IdentifiedLanguage identified = language::identifyLanguage(texts[i]);
    json::Json hypotheses = json::Json::array();
    for (std::size_t h = 0; h < identified.hypotheses.size() && h < kMaxHypotheses; ++h) {
      hypotheses.push_back(
          {{"language", identified.hypotheses[h].language}, {"confidence", identified.hypotheses[h].confidence}});
    }
    // The index counts the kept texts: for "a", "", "b" in "texts", "b" gets index 1.
    results.push_back({{"index", i}, {"language", identified.language}, {"hypotheses", std::move(hypotheses)}});
  }
  progress(0.97, std::string("Building response\u2026"));
  const json::Json document = {{"object", "nl.langdetect.result"},
                               {"engine", kEngine},
                               {"results", std::move(results)},
                               {"usage", {{"texts", texts.size()}}}};
  RunnerResult result;
  result.inlineResultJSON = NLRunnerIO::serialize(document);
  progress(1.0, std::nullopt);
  result.taskId = task.id;
  result.resultURI = "inline://result/" + task.id;
  result.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - started).count();
  result.engineUsed = kWorkloadID;
  result.metering = std::map<std::string, double>{{"texts", static_cast<double>(texts.size())}};
  co_return result;
}

}  // namespace tolvane
