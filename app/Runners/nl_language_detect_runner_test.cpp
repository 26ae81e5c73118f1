/*
 * Runs the detector in process on small inline inputs and checks the result record, the JSON
 * document and the reported progress, then its refusals. The word count and the sorted
 * serialisation of the shared text helpers are tested here as well.
 */
#include "app/Runners/nl_language_detect_runner.h"

#include <gtest/gtest.h>

#include "app/Runners/inprocess_runner_test_support.h"
#include "app/Runners/nl_runner_io.h"

namespace tolvane::testing {
namespace nl_language_detect_runner_test {

TaskAssignment assignment(const std::string& input) {
  TaskAssignment task;
  task.id = "langdetect-1";
  task.type = NLLangDetectRunner::kWorkloadID;
  task.inlineInputJSON = input;
  return task;
}

TEST(NLLangDetectRunnerTest, NamesEachTextsLanguageInASortedDocument) {
  asio::io_context io;
  NLLangDetectRunner runner(io.get_executor());
  const InProcessRun run = runInProcess(
      io, runner,
      assignment(R"({"texts":["The quick brown fox jumps over the lazy dog near the river bank today.", "",
                             "Le renard brun saute par-dessus le chien paresseux pr\u00e8s de la rivi\u00e8re."]})"),
      exec::TaskContext());
  // Stops here on failure, before the result is dereferenced; the runner's error is printed.
  ASSERT_TRUE(run.result) << run.error;
  EXPECT_EQ(run.result->engineUsed, "nl_langdetect");
  EXPECT_EQ(run.result->resultURI, "inline://result/langdetect-1");
  EXPECT_EQ(run.result->metering, (std::map<std::string, double>{{"texts", 2.0}})) << "the empty text is dropped";
  const std::string& text = *run.result->inlineResultJSON;
  // The runner inserts "object" before "engine", so finding "engine" first shows that the keys
  // were sorted on writing.
  EXPECT_LT(text.find("\"engine\""), text.find("\"object\"")) << "keys in ascending order: " << text;
  EXPECT_LT(text.find("\"object\""), text.find("\"results\""));
  EXPECT_EQ(run.document["object"], "nl.langdetect.result");
  ASSERT_EQ(run.document["results"].size(), 2u);
  EXPECT_EQ(run.document["results"][0]["language"], "en");
  EXPECT_EQ(run.document["results"][1]["language"], "fr");
  // The French text was third in the input but has index 1, because the empty one was removed
  // before numbering.
  EXPECT_EQ(run.document["results"][1]["index"], 1);
  EXPECT_LE(run.document["results"][0]["hypotheses"].size(), 3u);
  EXPECT_TRUE(reported(run, "Detecting language 2/2\u2026"));
  EXPECT_TRUE(reported(run, "Building response\u2026"));
}

TEST(NLLangDetectRunnerTest, RefusesWhatHasNoTextAndRunsOnlyWhenPrepared) {
  asio::io_context io;
  NLLangDetectRunner runner(io.get_executor());
  // Both entries are dropped and there is no single "text" to fall back on, so the reader refuses.
  EXPECT_EQ(runInProcess(io, runner, assignment(R"({"texts":["",""]})"), exec::TaskContext()).error,
            "Execution failed: input 'text' (or 'texts') is empty");
  // With no assignment to prepare, the run must end as notPrepared, not as an execution failure.
  EXPECT_EQ(runInProcess(io, runner, std::nullopt, exec::TaskContext()).kind, RunnerError::Kind::notPrepared);
}

TEST(NLRunnerIOTest, CountsWordTokensAndWritesSortedKeys) {
  // The four words are Hello, world, It's and 2025: the apostrophe does not split a word, and
  // punctuation adds none.
  EXPECT_EQ(NLRunnerIO::tokenCount("Hello, world! It's 2025."), 4u);
  EXPECT_EQ(NLRunnerIO::tokenCount("   "), 0u);
  // The inner object is given out of order too, so this covers sorting below the top level.
  EXPECT_EQ(NLRunnerIO::serialize(json::Json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}), R"({"a":{"c":3,"d":2},"b":1})");
}

}  // namespace nl_language_detect_runner_test
}  // namespace tolvane::testing
