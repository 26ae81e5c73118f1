/*
 * Runs the in-process embedding runner from prepare to result on a tiny vector file, so that the
 * expected numbers can be worked out by hand. The fixture writes the file to a temporary folder
 * and drives the coroutines on its own io_context. Its execute helper catches a failure as text
 * and records the progress reports, which lets a test compare results, messages and progress
 * alike. The tests cover the result document, accepted and refused input shapes, a missing vector
 * file, and how long a runner keeps its task.
 */
#include "app/Runners/coreml_embedding_runner.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/run_until_complete.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace coreml_embedding_runner_test {

namespace fs = std::filesystem;

// A word2vec binary file of three two-dimensional words.
fs::path writeVectors(const fs::path& folder) {
  // Writes each float's bits lowest byte first, whatever the host's byte order: 3.0f is 0x40400000
  // and becomes 00 00 40 40. The result is a std::string because it holds zero bytes, which would
  // end a C string early.
  auto floats = [](float a, float b) {
    std::string out;
    for (float v : {a, b}) {
      const auto bits = std::bit_cast<std::uint32_t>(v);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
  };
  const fs::path path = folder / "en.bin";
  // "3 2" gives the number of words and the dimension, and must match the rows that follow. The
  // stream is a temporary, so the file is flushed and closed at the end of the statement, before a
  // test opens it.
  std::ofstream(path, std::ios::binary) << "3 2\n"
                                        << "hello " << floats(3.0f, 0.0f) << "\n"
                                        << "world " << floats(0.0f, 4.0f) << "\n"
                                        << "cat " << floats(-1.0f, 0.0f) << "\n";
  return path;
}

class CoreMLEmbeddingRunnerTest : public ::testing::Test {
 protected:
  // After a run either `result` is set or `error` holds the exception's text. `progress` keeps the
  // reports made before a failure too.
  struct Run {
    std::optional<RunnerResult> result;
    std::string error;
    std::vector<std::pair<double, std::optional<std::string>>> progress;
  };

  // Passing nullopt makes a task with no input at all, which differs from an empty string.
  static TaskAssignment task(const std::string& id, std::optional<std::string> inlineJSON) {
    return testing::inlineTask("coreml_embed", std::move(inlineJSON), id);
  }

  std::shared_ptr<CoreMLEmbeddingRunner> runner(std::optional<fs::path> vectors = {}) {
    return std::make_shared<CoreMLEmbeddingRunner>(io_.get_executor(), vectors ? *vectors : vectors_);
  }

  // Leaves the runner as it is, so a test can call this repeatedly on one runner to see whether
  // the task is still there.
  Run execute(CoreMLEmbeddingRunner& r) {
    Run run;
    try {
      run.result = exec::runUntilComplete(
          io_, r.execute([&](double f, const std::optional<std::string>& m) { run.progress.emplace_back(f, m); }));
    } catch (const std::exception& e) {
      run.error = e.what();
    }
    return run;
  }

  // Each call makes a new runner, so no case inherits a task from the one before. An exception
  // from prepare is not caught here and fails the test.
  Run prepareAndExecute(const TaskAssignment& t, std::optional<fs::path> vectors = {}) {
    auto r = runner(vectors);
    exec::runUntilComplete(io_, r->prepare(t));
    return execute(*r);
  }

  // The order of these members matters: `vectors_` is initialised by writing into `dir_`, so the
  // folder must be declared first.
  asio::io_context io_;
  testing::TempDir dir_{"inprocess-embedding"};
  fs::path vectors_ = writeVectors(dir_.path());
};

TEST_F(CoreMLEmbeddingRunnerTest, MeansOfKnownWordsNormalisedWithTheFallbackFactsInTheDocument) {
  // "Hello, WORLD!" is hello + world over two: (1.5, 2) normalised is (0.6, 0.8).
  // "cat dog" knows only cat: (-1, 0), two tokens. "dog" knows nothing: zeros, one token.
  const Run run = prepareAndExecute(task("t-1", R"({"input":["Hello, WORLD!","cat   dog","dog"]})"));
  ASSERT_TRUE(run.result) << run.error;
  const RunnerResult& result = *run.result;
  EXPECT_EQ(result.taskId, "t-1");
  EXPECT_EQ(result.resultURI, "inline://result/t-1");
  EXPECT_EQ(result.engineUsed, "coreml_embed:natural_language");
  // Unknown words count as tokens as well: 2 + 2 + 1 = 5.
  EXPECT_EQ(result.metering, (std::map<std::string, double>{{"tokens_in", 5.0}}));
  EXPECT_FALSE(result.sealedOutput);
  // Parsed as ordered_json because the plain json type would sort the keys and hide the order
  // being checked.
  const auto document = nlohmann::ordered_json::parse(*result.inlineResultJSON);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"object", "data", "model", "usage", "tolvane"}));
  EXPECT_EQ(document["object"], "list");
  EXPECT_EQ(document["model"], "apple-nl-en-300d");
  EXPECT_EQ(document["usage"], nlohmann::ordered_json::parse(R"({"prompt_tokens":5,"total_tokens":5})"));
  EXPECT_EQ(document["tolvane"],
            nlohmann::ordered_json::parse(R"({"backend":"natural_language","model_id":"apple-nl-en-300d",
              "dimensions":2,"compute_units":"system_decided",
              "fallback_reason":"preferred_coreml_unavailable_or_invalid"})"));
  const std::vector<std::vector<double>> expected = {{0.6, 0.8}, {-1.0, 0.0}, {0.0, 0.0}};
  // Stops the test on a wrong count, as the loop below indexes one row for each expected vector.
  ASSERT_EQ(document["data"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& row = document["data"][i];
    EXPECT_EQ(row["object"], "embedding");
    EXPECT_EQ(row["index"], i);
    ASSERT_EQ(row["embedding"].size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(row["embedding"][k].get<double>(), expected[i][k], 1e-12);
  }
  // The backend's own scale maps onto 0.3 .. 0.9; it counts texts in the plural.
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.front(), (std::pair<double, std::optional<std::string>>{0.05, "Loading inputs\u2026"}));
  EXPECT_EQ(run.progress.back(), (std::pair<double, std::optional<std::string>>{1.0, std::nullopt}));
  const auto counting = std::find_if(run.progress.begin(), run.progress.end(),
                                     [](const auto& p) { return p.second && p.second->starts_with("Embedding "); });
  ASSERT_NE(counting, run.progress.end());
  // The backend's first report is 0.05 on its own scale: 0.3 + 0.6 * 0.05 = 0.33.
  EXPECT_NEAR(counting->first, 0.33, 1e-12);
  EXPECT_EQ(*counting->second, "Embedding 3 inputs\u2026");
  // Progress may repeat a value but must not step back.
  EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}

TEST_F(CoreMLEmbeddingRunnerTest, InputShapesAndTheirRefusals) {
  struct Case {
    std::optional<std::string> input;
    std::size_t texts;  // 0: refused with `error`
    std::string error;
  };
  const std::string shape =
      "Execution failed: input_rejected: inline_input_json shape unrecognized - expected array of strings, single "
      "string, or an envelope with payload.input.";
  // An empty array has a valid shape and is refused later, by the check on the number of texts. An
  // empty string is present but cannot be parsed, while nullopt means no input was given, so the
  // two fail with different messages.
  const std::vector<Case> cases = {
      {R"("one text")", 1, ""},
      {R"({"payload":{"input":["a","b"]}})", 2, ""},
      {R"({"payload":"a"})", 1, ""},
      {R"({"input":"a"})", 1, ""},
      {R"(["", "x"])", 2, ""},  // an empty string is a text
      {R"({"input":5})", 0, shape},
      {R"([1,2])", 0, shape},
      {R"([])", 0, "Execution failed: input_rejected: No input texts to embed"},
      {"", 0, "Execution failed: Failed to parse inline_input_json: "},
      {std::string("\"\xff\""), 0, "Execution failed: input payload is not UTF-8"},
      {std::nullopt, 0, "Execution failed: No input provided (neither inline_input_json nor input_uri)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.value_or("(none)"));
    const Run run = prepareAndExecute(task("t-shape", c.input));
    if (c.texts == 0) {
      EXPECT_FALSE(run.result);
      // Only the start is compared, because a parse failure ends in the JSON library's own words.
      EXPECT_TRUE(run.error.starts_with(c.error)) << run.error;
    } else {
      ASSERT_TRUE(run.result) << run.error;
      EXPECT_EQ(nlohmann::json::parse(*run.result->inlineResultJSON)["data"].size(), c.texts);
    }
  }
}

TEST_F(CoreMLEmbeddingRunnerTest, WithoutTheSystemWordVectorsTheJobIsUnavailable) {
  // The input is valid, so the missing file is the only thing left that can fail.
  const Run run = prepareAndExecute(task("t-none", R"(["hello"])"), dir_.path() / "missing.bin");
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.error, "NLEmbedding(.english) unavailable on this host");
}

TEST_F(CoreMLEmbeddingRunnerTest, CancelAndTeardownForgetTheTaskAndExecuteKeepsIt) {
  auto r = runner();
  EXPECT_EQ(execute(*r).error, "Runner not prepared");
  exec::runUntilComplete(io_, r->prepare(task("t-life", R"(["hello"])")));
  ASSERT_TRUE(execute(*r).result);
  const Run again = execute(*r);
  ASSERT_TRUE(again.result) << "execute does not clear the task";
  // With one text the last four reports are the counting message, that text done, "Building
  // response…" and 1.0, so the message sits fourth from the end. It also shows the singular form.
  EXPECT_EQ(*again.progress[again.progress.size() - 4].second, "Embedding 1 input\u2026");
  exec::runUntilComplete(io_, r->cancel("another-task"));
  EXPECT_EQ(execute(*r).error, "Runner not prepared") << "the task id is not compared";
  // Prepared again, so that the next refusal can only come from teardown.
  exec::runUntilComplete(io_, r->prepare(task("t-life", R"(["hello"])")));
  exec::runUntilComplete(io_, r->teardown());
  EXPECT_EQ(execute(*r).error, "Runner not prepared");
  // The engine class is fixed, so it can be asked for even when no task is held.
  EXPECT_EQ(exec::runUntilComplete(io_, r->engineClass()), EngineClass::ane);
}

}  // namespace coreml_embedding_runner_test
}  // namespace tolvane
