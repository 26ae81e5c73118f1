// Translation words per second of the worker (English to Spanish, each text
// on its own, as a job translates them) against the `apertium eng-spa`
// command on the same texts, measured in the same run. "vs_apertium" is the
// worker's rate over the command run once per text, which gives each text the
// same isolation; "vs_batch" is its rate over the command given all texts as
// one input, which a job never does (one text's context would reach the next
// one's translation): the worker runs each program once for all texts too, so
// this is the rate of one long input.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "compute-service/Language/translation_worker.h"
#include "platform/exec/clock.h"
#include "platform/language/apertium_pairs.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/process/run_program.h"

namespace tolvane::language {
namespace {

const std::vector<std::string> kTexts = {
    "The children walked to school together on a bright and windy morning.",
    "Please remember to water the plants in the garden before you leave the house.",
    "Our train was delayed by an hour because of the snow on the line.",
    "She bought fresh bread, two kinds of cheese and a bottle of olive oil at the market.",
    "The museum opens at nine and closes early on public holidays.",
    "He has been learning to play the guitar for three years and now plays in a small band.",
    "We need to finish the report before the meeting on Thursday afternoon.",
    "The river runs through the old town and under seven stone bridges.",
    "If it rains tomorrow, we will stay at home and watch a film.",
    "The doctor told him to drink more water and to walk every day.",
    "My sister works in a hospital in the north of the city.",
    "They painted the kitchen yellow and put new shelves on the wall.",
    "The library has thousands of books, but most people come for the quiet rooms.",
    "A small dog followed us all the way from the beach to the hotel.",
    "The price of the tickets went up again this year.",
    "I would like a table for four people near the window, please.",
    "The farmers were happy because the summer was warm and the harvest was good.",
    "You can find the keys in the drawer next to the front door.",
    "The new bridge will connect the two parts of the valley.",
    "After dinner we sat outside and talked until midnight.",
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t words(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const std::string& text : texts) {
    std::istringstream in(text);
    for (std::string word; in >> word;) ++n;
  }
  return n;
}

double commandSeconds(const testing::TempDir& dir, const std::vector<std::string>& inputs) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string file = dir.file("text-" + std::to_string(i) + ".txt");
    const testing::ProgramRun run = testing::runProgram("/usr/bin/apertium", {"eng-spa", file});
    if (run.exitStatus != 0) throw std::runtime_error("apertium failed: " + run.err);
    benchmark::DoNotOptimize(run.out);
  }
  return seconds(std::chrono::steady_clock::now() - start);
}

void TranslationWordsPerSecond(benchmark::State& state) {
  if (!findApertiumPair(installedApertiumPairs(), "en", "es")) {
    state.SkipWithError("apertium-eng-spa is not installed");
    return;
  }
  testing::TempDir dir("translation-bench");
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    std::ofstream(dir / ("text-" + std::to_string(i) + ".txt"), std::ios::binary) << kTexts[i];
  std::string all;
  for (const std::string& text : kTexts) all += text + "\n";
  std::ofstream(dir / "all.txt", std::ios::binary) << all;
  const XPCTranslationRequest request{"bench", kTexts, "en", "es"};

  double worker = 0, command = 0, batch = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = SystemTranslationWorker::execute(
        request, apertiumModesDirectory(), [] {}, *exec::systemClock());
    benchmark::DoNotOptimize(result.inlineResultJSON);
    const double w = seconds(std::chrono::steady_clock::now() - start);
    worker += w;
    command += commandSeconds(dir, kTexts);
    const auto batchStart = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(testing::runProgram("/usr/bin/apertium", {"eng-spa", dir.file("all.txt")}).out);
    batch += seconds(std::chrono::steady_clock::now() - batchStart);
    state.SetIterationTime(w);
  }
  const double total = static_cast<double>(words(kTexts)) * static_cast<double>(state.iterations());
  state.counters["words"] = static_cast<double>(words(kTexts));
  state.counters["worker_words_per_s"] = total / worker;
  state.counters["apertium_words_per_s"] = total / command;
  state.counters["batch_words_per_s"] = total / batch;
  state.counters["vs_apertium"] = command / worker;
  state.counters["vs_batch"] = batch / worker;
}
BENCHMARK(TranslationWordsPerSecond)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tolvane::language

BENCHMARK_MAIN();
