/*
 * Runs the self-test command in-process against scripted runners and compares its printed lines
 * and exit status. The fixture's tables say what the runner of a workload id returns; `run` turns
 * them into the services the command takes, drives the coroutine to its end on the fixture's
 * io_context and returns the status with both streams. Runners handed out stay in lists, so a test
 * can check later how often they were torn down or that none was taken. The cancellation probe
 * drives the context with its own loop, and the last test looks at the installed services instead.
 */
#include "app/Runners/selftest_runners.h"

#include <cmath>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/Runners/fake_runner_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_mlx_vlm_runner.h"
#include "app/task_assignment.h"
#include "platform/exec/clock.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace selftest_runners_test {

namespace asio = boost::asio;
using testing::ScriptedRunner;

// The status stays -1 if the command never finishes or throws, so it cannot be mistaken for a pass
// with status 0.
struct Pass {
  int status = -1;
  std::string out;
  std::string err;
};

// Tests fill these members first and then call `run`, possibly several times. The lists and
// counters are not cleared between calls, so expectations on them cover the whole test so far.
class RunnerSelfTestTest : public ::testing::Test {
 protected:
  asio::io_context context_;
  // `run` never advances this clock, which is why the expected pass lines can say exactly 0ms.
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  // Outcome per workload id; ids without one have no runner.
  std::map<std::string, std::function<RunnerResult()>> outcomes_;
  // Holds the runners in the order they were taken and keeps them alive after the command has
  // dropped them, so that their teardown counts can still be read.
  std::vector<std::shared_ptr<ScriptedRunner>> made_;
  testing::TempDir dir_{"runner-self-test"};
  // Cached OCR mode: the verified-cache runner's outcome (none: the build has
  // no such runner) and the manifest's answer (text: unavailable).
  std::optional<std::function<RunnerResult()>> cachedOutcome_;
  std::vector<std::shared_ptr<ScriptedRunner>> cachedMade_;
  std::optional<std::string> manifestUnavailable_;
  // Counts requests for the manifest, so a test can show that a step failed before the manifest
  // was asked for.
  int manifestFetches_ = 0;
  // The terminal-outbox storage check: its status; none leaves it out.
  std::optional<int> terminalStorageStatus_;
  int terminalStorageRuns_ = 0;
  // Workload ids the system knows, runner or not.
  std::set<std::string> known_;

  // Runs the command once to completion. The services read the fixture's members when they are
  // called, so a test may replace an outcome between two calls and the next one sees it.
  Pass run(std::vector<std::string> arguments) {
    std::ostringstream out;
    std::ostringstream err;
    RunnerSelfTest::Services services;
    services.runners = [this](std::string id) -> asio::awaitable<std::shared_ptr<WorkloadRunner>> {
      const auto outcome = outcomes_.find(id);
      // A null runner is how a registry says it has none for the id; whether that is a failure or
      // "not available" then depends on `knownWorkload`.
      if (outcome == outcomes_.end()) co_return nullptr;
      auto runner = std::make_shared<ScriptedRunner>(context_.get_executor(), EngineClass::cpu);
      runner->outcomes.push_back(outcome->second);
      made_.push_back(runner);
      co_return runner;
    };
    // Left unset when there is no outcome, which stands for a build without this runner. That is a
    // different case from a source that is present and returns null.
    if (cachedOutcome_) {
      services.cachedVisionRunner = [this](std::string) -> asio::awaitable<std::shared_ptr<WorkloadRunner>> {
        auto runner = std::make_shared<ScriptedRunner>(context_.get_executor(), EngineClass::gpu);
        runner->outcomes.push_back(*cachedOutcome_);
        cachedMade_.push_back(runner);
        co_return runner;
      };
    }
    services.knownWorkload = [this](const std::string& id) { return known_.count(id) != 0; };
    // An empty optional means the manifest is usable; a text is the reason it is not.
    services.refreshServedCatalog = [this]() -> asio::awaitable<std::optional<std::string>> {
      ++manifestFetches_;
      co_return manifestUnavailable_;
    };
    // Like the cached runner, the check is left out unless a status is set, so that the command's
    // answer to a missing check can be tested.
    if (terminalStorageStatus_) {
      services.terminalDeliveryStorage = [this] {
        ++terminalStorageRuns_;
        return *terminalStorageStatus_;
      };
    }
    Pass pass;
    // The streams are used by reference while the coroutine runs, so they must live until
    // `context_.run()` has returned below.
    asio::co_spawn(context_, RunnerSelfTest::run(std::move(arguments), out, err, std::move(services), clock_),
                   [&](std::exception_ptr thrown, int status) {
                     // ASSERT leaves just this handler, not the test; the status then keeps its -1
                     // and the caller's status check fails too.
                     ASSERT_FALSE(thrown);
                     pass.status = status;
                   });
    context_.run();
    // A context that ran out of work is stopped, and a further `run()` on it would return at once.
    // Without the restart a second pass in the same test would never start.
    context_.restart();
    pass.out = out.str();
    pass.err = err.str();
    return pass;
  }

  // Binary mode keeps line breaks as given, which matters for byte limits. The temporary stream
  // closes at the end of its statement, so the content is on disk before the path is returned.
  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
};

// The default engine "e" serves tests whose check does not look at the engine the runner reports;
// the embedding and cached OCR tests pass a real one.
RunnerResult resultWith(const std::string& inlineJson, std::map<std::string, double> metering, std::string engine = "e") {
  RunnerResult result;
  result.engineUsed = std::move(engine);
  result.inlineResultJSON = inlineJson;
  result.metering = std::move(metering);
  return result;
}

TEST_F(RunnerSelfTestTest, PassingRuntimePrintsMeteringAndSummary) {
  outcomes_["nl_sentiment"] = [] {
    return resultWith(R"({"labels":[{"label":"positive"}]})", {{"texts", 1}, {"chars", 101}});
  };
  const auto pass = run({"--runtimes", "nl_sentiment"});
  EXPECT_EQ(pass.status, 0);
  // Metering prints sorted by key with two decimals, since it is a std::map: chars comes before
  // texts although the outcome lists texts first.
  EXPECT_EQ(pass.out,
            "selftest nl_sentiment: PASS 0ms metering[chars=101.00,texts=1.00] top_label=positive\n"
            "selftest: 1/1 passed\n");
  EXPECT_EQ(pass.err, "");
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0]->teardowns, 1);
}

// Covers five ways to fail, in the order of the list: a metered zero, JSON that parses but is no
// object, a runner error, no metering at all, and no runner. One failure does not stop the ones
// after it.
TEST_F(RunnerSelfTestTest, EachFailureIsOneLineAndCountsOnce) {
  outcomes_["nl_ner"] = [] { return resultWith(R"({"entities":[]})", {{"texts", 0}}); };
  outcomes_["nl_langdetect"] = [] { return resultWith("[1,2]", {{"texts", 1}}); };
  outcomes_["coreml_embed"] = []() -> RunnerResult { throw RunnerError::executionFailed("worker gone"); };
  outcomes_["avspeech_tts"] = [] { return resultWith(R"({"text":"ok"})", {}); };
  // An unknown id needs the image fixture, then has no runner.
  const auto pass =
      run({"--runtimes", "nl_ner,nl_langdetect,coreml_embed,avspeech_tts,createml_missing", "--image", file("i.png", "PNG")});
  // The escaped bytes are the UTF-8 form of the em dash in the printed line. A zero and an absent
  // metering give the same text; the key list at the end tells them apart.
  EXPECT_EQ(pass.out,
            "selftest nl_ner: FAIL metering missing/zero (bills $0) \xE2\x80\x94 keys [\"texts\"]\n"
            "selftest nl_langdetect: FAIL result is not inline JSON\n"
            "selftest coreml_embed: FAIL Execution failed: worker gone\n"
            "selftest avspeech_tts: FAIL metering missing/zero (bills $0) \xE2\x80\x94 keys []\n"
            "selftest createml_missing: FAIL no runner registered\n"
            "selftest: 0/5 passed\n")
      << pass.out;
  // The status is the number of failures, here five.
  EXPECT_EQ(pass.status, 5);
  // Four runners were made, as the last id has none. The one that threw is torn down just like the
  // ones that returned a result.
  for (const auto& runner : made_) EXPECT_EQ(runner->teardowns, 1);
}

// Ids that are known but have no runner count neither as passed nor as failed: three are asked for
// and the total says 1/1, with the other two named after it in the order of the list.
TEST_F(RunnerSelfTestTest, KnownWorkloadsThisBuildLacksAreListedApartFromFailures) {
  outcomes_["nl_langdetect"] = [] { return resultWith(R"({"language":"en"})", {{"texts", 1}}); };
  known_ = {"nl_langdetect", "nl_sentiment", "nl_ner"};
  const auto pass = run({"--runtimes", "nl_sentiment,nl_langdetect,nl_ner"});
  EXPECT_EQ(pass.out.substr(0, pass.out.find('\n') + 1), "selftest nl_sentiment: NOT AVAILABLE in this build\n");
  EXPECT_NE(pass.out.find("selftest nl_langdetect: PASS"), std::string::npos) << pass.out;
  EXPECT_NE(pass.out.find("selftest nl_ner: NOT AVAILABLE in this build\n"), std::string::npos);
  EXPECT_NE(pass.out.find("selftest: 1/1 passed; not available in this build: nl_sentiment, nl_ner\n"),
            std::string::npos)
      << pass.out;
  EXPECT_EQ(pass.status, 0) << "nothing failed";

  // A failure beside them still counts; an unknown id is a failure.
  outcomes_["nl_langdetect"] = []() -> RunnerResult { throw RunnerError::executionFailed("worker gone"); };
  // Two of the three ids count here, the runner that throws and the unknown id, hence 0/2 and
  // status 2. The image is there because an unknown id needs one before it gets as far as its own
  // line.
  const auto failed =
      run({"--runtimes", "nl_sentiment,nl_langdetect,no_such_runtime", "--image", file("i.png", "PNG")});
  EXPECT_NE(failed.out.find("selftest no_such_runtime: FAIL no runner registered\n"), std::string::npos);
  EXPECT_NE(failed.out.find("selftest: 0/2 passed; not available in this build: nl_sentiment\n"), std::string::npos)
      << failed.out;
  EXPECT_EQ(failed.status, 2);
}

// A list is run as written, without removing duplicates: three entries give three lines, three
// runners and a total of 2/3.
TEST_F(RunnerSelfTestTest, RepeatedRuntimesRunAgainAndTextThatIsNotJsonFailsWithTheParserError) {
  outcomes_["nl_sentiment"] = [] { return resultWith(R"({"labels":[{"label":"positive"}]})", {{"texts", 1}}); };
  outcomes_["nl_ner"] = [] { return resultWith("not json at all", {{"texts", 1}}); };
  const auto pass = run({"--runtimes", "nl_sentiment,nl_ner,nl_sentiment"});
  std::istringstream lines(pass.out);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 4u) << pass.out;
  EXPECT_EQ(seen[0], "selftest nl_sentiment: PASS 0ms metering[texts=1.00] top_label=positive");
  // Only the start is compared, as the rest of the line is the JSON library's own wording. Text
  // that does not parse gives this error, while the array "[1,2]" in the test above parses and is
  // refused as no inline JSON.
  EXPECT_TRUE(seen[1].starts_with("selftest nl_ner: FAIL [json.exception.parse_error")) << seen[1];
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_EQ(seen[3], "selftest: 2/3 passed");
  EXPECT_EQ(pass.status, 1);
  ASSERT_EQ(made_.size(), 3u) << "each run of a runtime takes its runner anew";
  // Lists are in run order, so index 1 is the runner of nl_ner.
  EXPECT_EQ(made_[0]->teardowns, 1);
  EXPECT_EQ(made_[1]->teardowns, 2) << "the unparsable result is torn down once more before its line";
}

// The default model and engine of the check are those in the JSON here; the engine reported by the
// runner is just "e" and plays no part. Asking twice shows that the repeated failure is counted
// twice.
TEST_F(RunnerSelfTestTest, ChatAnswerIsCheckedAgainstTheBuiltInFixture) {
  outcomes_["mlx_llm"] = [] {
    return resultWith(
        R"({"model":"qwen3-4b","engine":"mlx:xpc_no_network","choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"Ready."}}]})",
        {{"tokens_out", 2}});
  };
  auto pass = run({"--runtimes", "mlx_llm,mlx_llm"});
  EXPECT_EQ(pass.out,
            "selftest mlx_llm: FAIL built-in ready-answer fixture: answer mismatch\n"
            "selftest mlx_llm: FAIL built-in ready-answer fixture: answer mismatch\n"
            "selftest: 0/2 passed\n");
  EXPECT_EQ(pass.status, 2);

  // In a raw string the \n stays as two characters, a JSON escape that the parser turns into a
  // line break. The answer therefore ends in white space, which the check ignores, unlike the full
  // stop above.
  outcomes_["mlx_llm"] = [] {
    return resultWith(
        R"({"model":"qwen3-4b","engine":"mlx:xpc_no_network","choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"READY\n"}}]})",
        {{"tokens_out", 2}});
  };
  pass = run({"--runtimes", "mlx_llm"});
  EXPECT_EQ(pass.out,
            "selftest mlx_llm: PASS 0ms metering[tokens_out=2.00] answer=ready finish=stop engine=mlx:xpc_no_network\n"
            "selftest: 1/1 passed\n");
  EXPECT_EQ(pass.status, 0);
}

// Uses one document for both passes and changes just the engine the runner reports, so the second
// pass proves that the first failed for the engine and nothing else.
TEST_F(RunnerSelfTestTest, EmbeddingResultIsCheckedAgainstThePublicFixture) {
  // Four unit vectors: the duplicate equals the first, the related one lies close to it.
  const auto unit = [](std::size_t axis, double t) {
    std::vector<double> v(384, 0.0);
    v[axis] = std::cos(t);
    v[axis + 1] = std::sin(t);
    return v;
  };
  nlohmann::json data = nlohmann::json::array();
  // Against the first vector the second has similarity cos(0.3 - 0.1), about 0.98. The third uses
  // axes 2 and 3 and so has similarity 0, and the fourth is identical with similarity 1. The order
  // follows the four fixture texts.
  const std::vector<std::vector<double>> vectors = {unit(0, 0.1), unit(0, 0.3), unit(2, 0.5), unit(0, 0.1)};
  for (std::size_t i = 0; i < vectors.size(); ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  // The numbers must agree with each other and with the metering below: four entries for 4 texts,
  // 40 tokens in usage and in tokens_in, and 384 dimensions as the length of the vectors.
  const std::string document =
      nlohmann::json{{"object", "list"},
                     {"model", "minilm-l6-v2"},
                     {"data", data},
                     {"usage", {{"prompt_tokens", 40}, {"total_tokens", 40}}},
                     {"tolvane", {{"backend", "libtorch"}, {"model_id", "minilm-l6-v2"}, {"dimensions", 384}}}}
          .dump();
  outcomes_["llama_embed"] = [document] { return resultWith(document, {{"texts", 4}, {"tokens_in", 40}}, "llama_embed:other"); };
  auto pass = run({"--runtimes", "llama_embed"});
  EXPECT_EQ(pass.out,
            "selftest llama_embed: FAIL public embedding fixture: unexpected engine\n"
            "selftest: 0/1 passed\n");
  EXPECT_EQ(pass.status, 1);

  outcomes_["llama_embed"] = [document] {
    return resultWith(document, {{"texts", 4}, {"tokens_in", 40}}, "llama_embed:libtorch");
  };
  pass = run({"--runtimes", "llama_embed"});
  // The start and the end are compared and the summary between them is left open, so a change of
  // its wording does not break this test.
  EXPECT_TRUE(pass.out.starts_with("selftest llama_embed: PASS 0ms metering[texts=4.00,tokens_in=40.00]")) << pass.out;
  EXPECT_TRUE(pass.out.ends_with("selftest: 1/1 passed\n")) << pass.out;
  EXPECT_EQ(pass.status, 0);
}

// The match prints a line of its own before the pass line. A mismatch replaces both with one
// failure line, and the status becomes 1.
TEST_F(RunnerSelfTestTest, ReferenceTranscriptIsCheckedBeforeThePassLine) {
  // The content need not be real audio: the scripted runner returns its result without decoding
  // it, and the file just has to exist.
  const std::string audio = file("a.wav", "RIFF");
  const std::string reference = file("ref.txt", "hello world\n");
  outcomes_["whisper_ane"] = [] { return resultWith(R"({"text":"Hello, World!"})", {{"audio_seconds", 1.5}}); };
  auto pass = run({"--runtimes", "whisper_ane", "--audio", audio, "--expected-transcript", reference});
  // The reference ends in a line break and has neither capitals nor punctuation, and still
  // matches. The 13 in text[13] is the length of "Hello, World!" as received, not of the
  // reference.
  EXPECT_EQ(pass.out,
            "selftest whisper_ane: public speech fixture words match\n"
            "selftest whisper_ane: PASS 0ms metering[audio_seconds=1.50] text[13]\n"
            "selftest: 1/1 passed\n");
  EXPECT_EQ(pass.status, 0);

  outcomes_["whisper_ane"] = [] { return resultWith(R"({"text":"Hello there"})", {{"audio_seconds", 1.5}}); };
  pass = run({"--runtimes", "whisper_ane", "--audio", audio, "--expected-transcript", reference});
  EXPECT_EQ(pass.out,
            "selftest whisper_ane: FAIL public speech fixture transcript differs from expected words\n"
            "selftest: 0/1 passed\n");
  EXPECT_EQ(pass.status, 1);
}

// Reports `fraction` once, then works until cancelled.
class WorkingRunner : public WorkloadRunner {
 public:
  WorkingRunner(asio::any_io_executor executor, double fraction)
      : WorkloadRunner(executor), fraction_(fraction), work_(executor) {}
  int cancels = 0;

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment) override { co_return; }
  // Below 0.18 the runner returns a normal result right after its report, so nothing is left to
  // cancel. At 0.2 it goes on to wait and can end only through `doCancel`.
  asio::awaitable<RunnerResult> doExecute(Progress progress) override {
    progress(fraction_, std::nullopt);
    if (fraction_ >= 1.0 || fraction_ < 0.18) co_return resultWith("{}", {{"x", 1}});
    // An expiry at the end of time never comes, so real time cannot end the wait and let the test
    // pass by accident.
    work_.expires_at(asio::steady_timer::time_point::max());
    // as_tuple hands the cancelled wait back as a value instead of throwing Asio's own error, so
    // the code goes on to the line that throws the runner's cancellation error, the one the probe
    // looks for.
    co_await work_.async_wait(asio::as_tuple(asio::use_awaitable));
    throw RunnerError::cancelled();
  }
  asio::awaitable<void> doTeardown() override { co_return; }
  asio::awaitable<void> doCancel(std::string) override {
    ++cancels;
    // Cancelling a timer ends waits that are already pending and has no effect on later ones, so
    // the runner has to be waiting by the time this is called.
    work_.cancel();
    co_return;
  }
  EngineClass fixedEngineClass() const override { return EngineClass::cpu; }

 private:
  double fraction_;
  asio::steady_timer work_;
};

// With 0.2 the runner waits, is cancelled once and counts as a pass, printed without time or
// metering. With 0.1 it finishes by itself, and even a good result is a failure, because the probe
// asks for a stop by cancellation.
TEST_F(RunnerSelfTestTest, CancellationProbeStopsAStartedRunner) {
  struct Case {
    double fraction;
    std::string out;
    int status;
  };
  const std::vector<Case> cases{
      {0.2,
       "selftest mlx_llm: PASS assignment cancellation after worker-start signal\nselftest: 1/1 passed\n", 0},
      {0.1,
       "selftest mlx_llm: FAIL Execution failed: cancellation probe did not stop a started runner with "
       "CancellationError\nselftest: 0/1 passed\n",
       1},
  };
  // The fixture's `run` does not fit here: it would block on a runner that waits while the virtual
  // clock stands still.
  for (const auto& c : cases) {
    std::shared_ptr<WorkingRunner> runner;
    // Keeps the runner in the outer variable as well, so that its cancel count can be read after
    // the command is done.
    RunnerSelfTest::RunnerSource source = [&](std::string) -> asio::awaitable<std::shared_ptr<WorkloadRunner>> {
      runner = std::make_shared<WorkingRunner>(context_.get_executor(), c.fraction);
      co_return runner;
    };
    std::ostringstream out;
    std::ostringstream err;
    int status = -1;
    asio::co_spawn(context_,
                   RunnerSelfTest::run({"--runtimes", "mlx_llm", "--cancel-probe"}, out, err, source, clock_),
                   [&](std::exception_ptr thrown, int result) {
                     EXPECT_FALSE(thrown);
                     status = result;
                   });
    // Runs what is ready, moves virtual time on by a second and runs what that woke. `poll` never
    // blocks, and the restarts are needed because it leaves the context stopped when no work
    // remains. Ten rounds are the limit: a command that hangs leaves the status at -1 and fails
    // the check below instead of blocking the test.
    for (int step = 0; step < 10 && status < 0; ++step) {
      context_.restart();
      context_.poll();
      clock_->advance(std::chrono::seconds(1));
      context_.restart();
      context_.poll();
    }
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(status, c.status);
    if (c.fraction == 0.2) { EXPECT_EQ(runner->cancels, 1); }
  }
}

// A process status keeps its low eight bits on POSIX systems, so 256 failures returned as a plain
// count would come out as 0, a success. The large count is therefore reported as 125.
TEST_F(RunnerSelfTestTest, ManyFailuresNeverExitWithZero) {
  std::string list;
  // The list ends in a comma, and the total is still 256: an empty entry is not a runtime.
  for (int i = 0; i < 256; ++i) list += "nl_missing_" + std::to_string(i) + ",";
  // Unknown ids need an image fixture.
  const auto pass = run({"--runtimes", list, "--image", file("i.png", "PNG")});
  EXPECT_TRUE(pass.out.ends_with("selftest: 0/256 passed\n"));
  EXPECT_EQ(pass.status, 125);
}

// Combinations the command refuses before it takes a runner. The refusal goes to the output
// stream, unlike a missing fixture, which is reported on the error stream.
TEST_F(RunnerSelfTestTest, ArgumentRefusals) {
  const std::string transcript = file("t.txt", "hello world");
  const std::string blank = file("b.txt", " \n ");
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
    int status;
  };
  const std::string pilot =
      "selftest: Nerrin pilot checks require mlx_llm, qwen3-4b or qwen3.5-4b, and one engine expectation\n";
  const std::string cached =
      "selftest: cached image checks require --runtimes mlx_vlm, an eligible --model and a local --image\n";
  const std::string speech =
      "selftest: --expected-transcript requires explicit --runtimes whisper_ane and a bounded nonempty UTF-8 reference\n";
  // The first case leaves out --runtimes, since the transcript check wants whisper_ane named and
  // does not accept a default selection. The blank and the 16385-byte references sit on both sides
  // of the allowed size. Two engine expectations at once are refused like an unsupported model.
  // The last case, the cancellation probe, ends with 1 where the others end with 2.
  const std::vector<Case> cases{
      {{"--expected-transcript", transcript}, speech, 2},
      {{"--runtimes", "whisper_ane", "--expected-transcript", blank}, speech, 2},
      {{"--runtimes", "whisper_ane", "--expected-transcript", file("big.txt", std::string(16385, 'a'))}, speech, 2},
      {{"--runtimes", "mlx_llm", "--model", "qwen3-4b", "--expect-nerrin-pilot", "--probe-nerrin-fallback"}, pilot, 2},
      {{"--runtimes", "mlx_llm", "--model", "qwen3-8b", "--expect-nerrin-pilot"}, pilot, 2},
      {{"--runtimes", "llama_embed", "--model", "other"}, "selftest: llama_embed currently has a public fixture only for minilm-l6-v2\n", 2},
      {{"--runtimes", "mlx_rerank", "--model", "other"},
       "selftest: mlx_rerank currently has a public fixture only for qwen3-reranker-0.6b\n", 2},
      {{"--cached-vision", "--model", "glm-ocr", "--runtimes", "mlx_vlm"}, cached, 2},
      {{"--expect-nerrin-ocr", "--model", "glm-ocr", "--runtimes", "mlx_vlm"}, cached, 2},
      {{"--cancel-probe", "--runtimes", "vision_ocr"}, "selftest: --cancel-probe requires --runtimes mlx_llm or cached GLM-OCR\n", 1},
  };
  for (const auto& c : cases) {
    // Names the arguments in a failure, as the expected line is shared by several cases and would
    // not tell them apart.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto pass = run(c.arguments);
    EXPECT_EQ(pass.out, c.line);
    EXPECT_EQ(pass.status, c.status);
    // Holds across the loop, because the list is never cleared: no case so far took a runner.
    EXPECT_TRUE(made_.empty());
  }
}

// Which file is needed follows from the selected ids; an id the command does not know asks for an
// image. The first missing fixture ends the command with status 2 and nothing on the output
// stream.
TEST_F(RunnerSelfTestTest, NeededFixturesMustExistAndUnneededOnesAreNotRead) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  // A remote address does not stand in for the local audio file, a path that does not exist counts
  // as missing, and so does a switch at the end of the line without its value.
  const std::vector<Case> cases{
      {{"--runtimes", "unknown_id"}, "selftest: --image <path> is required for the selected runtimes and must exist\n"},
      {{"--runtimes", "vision_bgremove"}, "selftest: --subject <path> is required for the selected runtimes and must exist\n"},
      {{"--runtimes", "audio_classify", "--real-url", "https://x/a.wav"},
       "selftest: --audio <path> is required for the selected runtimes and must exist\n"},
      {{"--runtimes", "av_compose", "--video", "/nonexistent/v.mp4"},
       "selftest: --video <path> is required for the selected runtimes and must exist\n"},
      {{"--runtimes", "pdfkit_ops", "--pdf"}, "selftest: --pdf <path> is required for the selected runtimes and must exist\n"},
  };
  for (const auto& c : cases) {
    const auto pass = run(c.arguments);
    EXPECT_EQ(pass.err, c.err);
    EXPECT_EQ(pass.out, "");
    EXPECT_EQ(pass.status, 2);
  }
  // An image given for text runtimes only is never read.
  const auto pass = run({"--runtimes", ",,,", "--image", "/nonexistent"});
  EXPECT_EQ(pass.out, "selftest: 0/0 passed\n");
  EXPECT_EQ(pass.status, 0);
}

TEST_F(RunnerSelfTestTest, SyntheticAssignmentDecodesWithItsPayload) {
  // Parsing options and building an assignment need neither services nor a context, so this test
  // calls them directly.
  RunnerSelfTest::Options options = RunnerSelfTest::parseOptions({"--runtimes", "mlx_llm"});
  RunnerSelfTest::Fixtures fixtures;
  fixtures.video = "VklE";
  const auto chat = nlohmann::json::parse(RunnerSelfTest::assignmentJson("mlx_llm", fixtures, options, 1000.0));
  EXPECT_TRUE(chat["id"].get<std::string>().starts_with("selftest-mlx_llm-"));
  EXPECT_EQ(chat["id"].get<std::string>().size(), std::string("selftest-mlx_llm-").size() + 8);
  // The last argument is the current time, and the lease ends 300000 after it: 1000 + 300000 =
  // 301000.
  EXPECT_EQ(chat["lease_expires_at"].get<double>(), 301000.0);
  EXPECT_EQ(chat["priority"], "batch");
  // The input is a string that itself holds JSON, so it has to be parsed a second time.
  const auto chatInput = nlohmann::json::parse(chat["inline_input_json"].get<std::string>());
  EXPECT_EQ(chatInput["messages"][0]["content"], "Reply with the single word: ready");
  EXPECT_EQ(chatInput["top_k"], 20);
  // The temperature must stay an integer, written as 0 and not 0.0. A comparison by value would
  // not notice the difference, as 0 == 0.0 holds for JSON numbers too.
  EXPECT_TRUE(chatInput["temperature"].is_number_integer());

  const auto transcode = nlohmann::json::parse(RunnerSelfTest::assignmentJson("vt_transcode", fixtures, options, 0));
  const auto input = nlohmann::json::parse(transcode["inline_input_json"].get<std::string>());
  // The fixture text goes into the payload unchanged, so fixtures must already be encoded when
  // they are set. The comparison is of the whole object, so an added field fails as well.
  EXPECT_EQ(input, (nlohmann::json{{"payload", {{"input_b64", "VklE"}, {"output_format", "hevc"}}}}));
  EXPECT_TRUE(transcode["input_uri"].is_null());

  const auto embed = nlohmann::json::parse(RunnerSelfTest::assignmentJson("mlx_rerank", fixtures, options, 0));
  // No model was given in the options, so the requirement carries the default one, the same model
  // the rerank fixture names.
  EXPECT_EQ(embed["requirements"], (nlohmann::json{{"runtime", "mlx_rerank"}, {"model_id", "qwen3-reranker-0.6b"}}));

  // Reads the text back with the decoder for assignments, which shows that it has the fields that
  // decoder wants and is not merely valid JSON.
  const auto decoded = TaskAssignment::fromJson(json::parse(RunnerSelfTest::assignmentJson("createml_train", fixtures, options, 0)));
  EXPECT_EQ(decoded.type, "createml_train");
  EXPECT_EQ(decoded.attempt, 1);
}

TEST_F(RunnerSelfTestTest, TerminalDeliveryStorageHandsOverBeforeAnythingElse) {
  // Even arguments that would be refused, or need fixtures, play no part.
  terminalStorageStatus_ = 0;
  // The unknown id would need an image and the cached mode an eligible model, yet neither is
  // reported: the switch is handled before those checks. The command prints nothing itself and
  // returns the status of the check.
  auto pass = run({"--cached-vision", "--terminal-delivery-storage", "--runtimes", "unknown_id"});
  EXPECT_EQ(pass.status, 0);
  EXPECT_EQ(pass.out, "");
  EXPECT_EQ(pass.err, "");
  EXPECT_EQ(terminalStorageRuns_, 1);
  EXPECT_TRUE(made_.empty());

  terminalStorageStatus_ = 1;
  pass = run({"--terminal-delivery-storage"});
  EXPECT_EQ(pass.status, 1);
  EXPECT_EQ(terminalStorageRuns_, 2);

  // Without the check the switch still ends the pass, as a failure.
  terminalStorageStatus_.reset();
  // An empty selection would normally end as 0/0 with status 0, so the status of 1 can come only
  // from the missing check.
  pass = run({"--terminal-delivery-storage", "--runtimes", ",,"});
  EXPECT_EQ(pass.out, "terminal-storage: fail\n");
  EXPECT_EQ(pass.status, 1);
}

// Adds the arguments and results of cached OCR mode, where the runner comes from `cachedOutcome_`
// and not from `outcomes_`.
class RunnerSelfTestCachedOcrTest : public RunnerSelfTestTest {
 protected:
  std::vector<std::string> arguments() {
    return {"--runtimes", "mlx_vlm", "--model", "glm-ocr", "--cached-ocr", "--image", file("page.png", "PNG-BYTES")};
  }
  // Builds a result whose two engine names agree: the plain reported engine goes with the plain
  // name in the JSON, any other with the in-house name. The answer is pasted in without escaping,
  // so it must not contain quotes or backslashes. `evidence` is worked out in its own statement
  // because `engine` is moved from in the next one.
  static RunnerResult ocrResult(const std::string& answer, std::string engine = "mlx_vlm:xpc_no_network") {
    const std::string evidence = engine == "mlx_vlm:xpc_no_network" ? "mlx:xpc_no_network" : "nerrin:xpc_no_network";
    return resultWith(R"({"object":"vlm.result","model":"glm-ocr","engine":")" + evidence + R"(","answer":")" + answer + "\"}",
                      {{"images", 1}, {"tokens_in", 310}, {"tokens_out", 12}}, std::move(engine));
  }
};

TEST_F(RunnerSelfTestCachedOcrTest, PassPrintsTheResultAsReceivedThenThePassLine) {
  cachedOutcome_ = [] { return ocrResult("INVOICE 42"); };
  // A usable runner in the ordinary registry acts as a decoy: if the command took it, its answer
  // would show in the output.
  outcomes_["mlx_vlm"] = [] { return ocrResult("from the registry"); };
  const auto pass = run(arguments());
  // The first line repeats the result text as it arrived: parsing and dumping it again would sort
  // the keys and put answer first. The pass line ends in a space because this kind of result has
  // an empty summary.
  EXPECT_EQ(pass.out,
            "selftest-ocr-result: {\"object\":\"vlm.result\",\"model\":\"glm-ocr\",\"engine\":\"mlx:xpc_no_network\","
            "\"answer\":\"INVOICE 42\"}\n"
            "selftest mlx_vlm: PASS 0ms metering[images=1.00,tokens_in=310.00,tokens_out=12.00] \n"
            "selftest: 1/1 passed\n");
  EXPECT_EQ(pass.status, 0);
  EXPECT_EQ(manifestFetches_, 1);
  EXPECT_TRUE(made_.empty()) << "cached OCR never takes the registry's runner";
  ASSERT_EQ(cachedMade_.size(), 1u);
  EXPECT_EQ(cachedMade_[0]->teardowns, 1);

  // The in-house engine's evidence is required only when asked for, and then it must be there.
  cachedOutcome_ = [] { return ocrResult("INVOICE 42", "mlx_vlm:nerrin_xpc_no_network"); };
  auto withNerrin = arguments();
  withNerrin.push_back("--expect-nerrin-ocr");
  EXPECT_EQ(run(withNerrin).status, 0);
  // The same arguments with a plain result now fail, and the received result is not printed before
  // the failure line.
  cachedOutcome_ = [] { return ocrResult("INVOICE 42"); };
  const auto missingEvidence = run(withNerrin);
  EXPECT_EQ(missingEvidence.out,
            "selftest mlx_vlm: FAIL result lacked the requested model, image, answer or metered tokens\n"
            "selftest: 0/1 passed\n");
  EXPECT_EQ(missingEvidence.status, 1);
}

// Goes through the steps in the order the command takes them: image, manifest, runner, result. The
// counters and lists show that a failure at one step keeps the later ones from starting.
TEST_F(RunnerSelfTestCachedOcrTest, FailuresInOrderOfTheSteps) {
  // The image is read before the manifest is asked for.
  auto pass = run({"--runtimes", "mlx_vlm", "--model", "glm-ocr", "--cached-ocr"});
  EXPECT_EQ(pass.err, "selftest: --image <path> is required for the selected runtimes and must exist\n");
  EXPECT_EQ(pass.status, 2);
  EXPECT_EQ(manifestFetches_, 0);

  // No verified manifest: one line with its reason, before any runner.
  cachedOutcome_ = [] { return ocrResult("INVOICE 42"); };
  manifestUnavailable_ = "signed model manifest is unavailable (no_verified_document)";
  pass = run(arguments());
  // This failure ends the command without a total line, as no runtime was tried; the runner list
  // below stays empty for the same reason.
  EXPECT_EQ(pass.out, "selftest mlx_vlm: FAIL signed model manifest is unavailable (no_verified_document)\n");
  EXPECT_EQ(pass.err, "");
  EXPECT_EQ(pass.status, 1);
  EXPECT_TRUE(cachedMade_.empty());
  manifestUnavailable_.reset();

  // A blank answer fails the cached vision check.
  cachedOutcome_ = [] { return ocrResult("  "); };
  pass = run(arguments());
  EXPECT_EQ(pass.out,
            "selftest mlx_vlm: FAIL result lacked the requested model, image, answer or metered tokens\n"
            "selftest: 0/1 passed\n");
  EXPECT_EQ(pass.status, 1);

  // A build without a verified-cache runner has no runner for it.
  cachedOutcome_.reset();
  outcomes_["mlx_vlm"] = [] { return ocrResult("from the registry"); };
  pass = run(arguments());
  EXPECT_EQ(pass.out, "selftest mlx_vlm: FAIL no runner registered\nselftest: 0/1 passed\n");
  EXPECT_TRUE(made_.empty());
}

TEST_F(RunnerSelfTestCachedOcrTest, AssignmentAsksForTextRecognition) {
  const auto options = RunnerSelfTest::parseOptions(arguments());
  RunnerSelfTest::Fixtures fixtures;
  fixtures.image = "UE5H";
  const auto assignment = nlohmann::json::parse(RunnerSelfTest::assignmentJson("mlx_vlm", fixtures, options, 0));
  const auto input = nlohmann::json::parse(assignment["inline_input_json"].get<std::string>());
  // The inner braces around the image make an array with one element, the form the payload needs
  // even for a single image. The comparison is exact, so prompt, temperature and token limit are
  // fixed here too.
  EXPECT_EQ(input, (nlohmann::json{{"payload",
                                    {{"images_b64", {"UE5H"}},
                                     {"prompt", "Text Recognition:"},
                                     {"model", "glm-ocr"},
                                     {"temperature", 0},
                                     {"max_tokens", 4096}}}}));
  // The model is named in the payload and not in the requirements, unlike the rerank assignment,
  // which has a model_id there.
  EXPECT_EQ(assignment["requirements"], (nlohmann::json{{"runtime", "mlx_vlm"}}));
}

}  // namespace selftest_runners_test
}  // namespace tolvane

namespace tolvane {
namespace selftest_runners_test {

// The command's registry has the model runners the provider registers behind
// the signed model manifest, and cached OCR mode has its vision-language runner.
TEST(RunnerSelfTestInstalledServicesTest, TheModelRunnersAreRegisteredBehindTheSignedManifest) {
  asio::io_context context;
  const RunnerSelfTest::Services services =
      RunnerSelfTest::installedServices(context.get_executor(), exec::systemClock());
  // The context has to run before the future is read: there is one thread, and `get()` would
  // otherwise wait for a coroutine that nobody runs. `get()` also rethrows what the source threw,
  // so an error surfaces in the test. The restart allows the next call.
  const auto take = [&](const RunnerSelfTest::RunnerSource& source, std::string id) {
    auto future = asio::co_spawn(context, source(std::move(id)), asio::use_future);
    context.run();
    context.restart();
    return future.get();
  };
  for (const char* id : {"cpu_bench", "mlx_llm", "mlx_vlm", "llama_embed", "mlx_rerank"})
    EXPECT_TRUE(take(services.runners, id)) << id;
  EXPECT_FALSE(take(services.runners, "no_such_runtime"));
  // ASSERT and not EXPECT, because the next lines call this source and make no sense without it.
  ASSERT_TRUE(services.cachedVisionRunner);
  // The type is checked as well as the presence: any other runner under this id would not be the
  // vision-language one. The source has nothing for mlx_llm, although the general registry does.
  EXPECT_TRUE(std::dynamic_pointer_cast<XPCMLXVLMRunner>(take(services.cachedVisionRunner, "mlx_vlm")));
  EXPECT_FALSE(take(services.cachedVisionRunner, "mlx_llm"));
  // These two are checked for presence and not called, so the test neither refreshes the catalog
  // nor starts the storage check.
  EXPECT_TRUE(services.refreshServedCatalog);
  EXPECT_TRUE(services.terminalDeliveryStorage);
}

}  // namespace selftest_runners_test
}  // namespace tolvane
