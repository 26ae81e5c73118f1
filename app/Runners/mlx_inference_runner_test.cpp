/*
 * Runs whole chat jobs through the in-process runner against tiny model folders on disk, with the
 * catalogue and the download replaced by stubs. The folders are written once for the suite, and a
 * test picks one by setting model_, which the download stub reads when it is called. run() binds a
 * text collector and the cancel token to a task context, drives the job on io_, and returns the
 * result or error together with the reports and the streamed text. A loaded model stays in its
 * runner under one shared name, so a test that switches folders must also make a new runner. Time
 * comes from a virtual clock, so retry delays cost no real waiting.
 */
#include "app/Runners/mlx_inference_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/Runners/inprocess_runner_test_support.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/token_stream.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "engine/c_api/nerrin.h"
#include "engine/testing/tiny_model_directory.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace mlx_inference_runner_test {

namespace fs = std::filesystem;
using lm::testing::ChainModel;

// The stubbed configuration has this identifier whichever folder model_ selects. A runner that has
// loaded one folder would therefore find it resident again and not notice a later change of
// model_.
constexpr char kRepo[] = "tolvane-test/chain-chat";
// One user turn "Hi" renders as "<user>Hi<assistant>", and a tool named lookup puts
// "[tools:lookup;]" in front. Only role and content of a message are rendered, so an assistant
// turn's tool_calls leave no trace in the prompt.
constexpr char kTemplate[] =
    "{% if tools %}[tools:{% for t in tools %}{{ t.function.name }};{% endfor %}]{% endif %}"
    "{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}<assistant>";

// A clock on which every reading is 50 ms after the last: emissions due by
// time happen at every chunk, without a thread that moves the clock.
class SteppingClock final : public exec::Clock {
 public:
  exec::WallTime wallNow() const override { return inner_->wallNow(); }
  // Reading moves the time, although the method is const: inner_ points to a clock that is not
  // const. One step of 50 ms is below the runner's emission interval of 0.08 s, two steps are
  // above it.
  exec::MonotonicTime monotonicNow() const override {
    inner_->advance(std::chrono::milliseconds(50));
    return inner_->monotonicNow();
  }
  exec::BootTime bootNow() const override { return inner_->bootNow(); }
  // Deadlines are measured on the inner clock, the same time line that the readings push forward.
  asio::awaitable<exec::SleepResult> sleepUntil(exec::MonotonicTime deadline, exec::CancelToken token) override {
    return inner_->sleepUntil(deadline, std::move(token));
  }

 private:
  std::shared_ptr<exec::VirtualClock> inner_ = std::make_shared<exec::VirtualClock>();
};

// Members are rebuilt for each test, while the model folders behind dir_ are shared by the suite.
// Tests steer the stubs by changing members before a run, since the stubs look at them at call
// time.
class MLXInferenceRunnerTest : public ::testing::Test {
 protected:
  // The variants are copies of `chain` with one thing changed, so they share its template. Tests
  // must treat the folders as read-only, because later tests load the same ones.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("inprocess-llm");
    ChainModel chain;
    chain.pieces = {"Hel", "lo", " wo", "rld!"};
    chain.chatTemplate = kTemplate;
    lm::testing::writeChainModel((dir_->path() / "chain").string(), chain);
    ChainModel endless = chain;
    // This model repeats its pieces without reaching an end token, so a generation on it ends by
    // the token limit or by cancellation.
    endless.endless = true;
    lm::testing::writeChainModel((dir_->path() / "endless").string(), endless);
    ChainModel stops = chain;
    // The pieces are cut so that stop sequences cross their borders: "STOP" spans the second and
    // third piece, and "TO" takes the last letter of one and the first of the next.
    stops.pieces = {"ab", "ST", "OP", "cd"};
    lm::testing::writeChainModel((dir_->path() / "stops").string(), stops);
    ChainModel calls = chain;
    // The call is spread over three pieces, so it must be recognised across chunks. The 2.0 is
    // deliberate: the expected arguments carry it as the integer 2.
    calls.pieces = {"<tool_call>", R"({"name": "lookup", "arguments": {"city": "Oslo", "days": 2.0}})", "</tool_call>"};
    lm::testing::writeChainModel((dir_->path() / "calls").string(), calls);
    ChainModel spoken = calls;
    // The same call with plain text before it, for the case where a message has both content and
    // tool calls.
    spoken.pieces.insert(spoken.pieces.begin(), "Checking. ");
    lm::testing::writeChainModel((dir_->path() / "spoken").string(), spoken);
    // Random weights on the chain's tokenizer and template: an answer only
    // the engine itself can tell.
    lm::testing::writeChainModel((dir_->path() / "random").string(), chain);
    // This second write into the same folder must follow the chain's, so that the random weights
    // are the ones left there. The vocabulary is the first piece's id plus the four pieces, which
    // keeps the ids in step with the tokenizer.
    nerrin::testing::TinyDecoderSpec spec;
    spec.vocab_size = ChainModel::kFirstPiece + static_cast<int>(chain.pieces.size());
    // A fixed seed gives the same weights on each run. Another seed may end its answer sooner and
    // fail the check for at least 8 tokens in the greedy test.
    spec.seed = 7;
    nerrin::testing::write_tiny_decoder((dir_->path() / "random").string(), spec);
  }
  static void TearDownTestSuite() { delete dir_; }

  // The stubs capture the fixture, so a runner built from this environment must not outlive the
  // test. Each test keeps its runners as locals.
  InProcessModelEnvironment environment() {
    InProcessModelEnvironment e;
    e.configuration = [](const std::optional<std::string>&, const std::optional<std::string>&) {
      return MLXModelConfiguration{kRepo, std::string(40, 'c'), "What?"};
    };
    // A lambda coroutine reaches its captures through the closure object, so the std::function
    // holding it has to live until the awaited download ends. The arguments are taken by value for
    // the same reason: they must survive a suspension.
    e.download = [this](exec::TaskContext, MLXModelConfiguration configuration,
                        std::function<void(double)> progress) -> asio::awaitable<fs::path> {
      // Counted before the failure check, so downloads_ is the number of attempts, failed ones
      // included: two failures and a success make 3.
      ++downloads_;
      EXPECT_EQ(configuration.identifier, kRepo);
      if (failures_ > 0) {
        --failures_;
        throw std::runtime_error(failureText_);
      }
      // The two fractions test how progress is reported: 0.5 becomes "50%", and NaN becomes "0%"
      // instead of reaching the text.
      progress(0.5);
      progress(std::nan(""));
      co_return dir_->path() / model_;
    };
    // The backend is named instead of left at "auto", so the engine does not choose one by the
    // machine the tests run on.
    e.load.backend = "cpu";
    e.load.threads = 1;
    return e;
  }

  // The default id is fixed because expected values are built from it: the result's URI holds it
  // whole, and tool call ids hold its first 24 hex digits without the dashes.
  static TaskAssignment task(const nlohmann::json& payload, std::string id = "0a1b2c3d-4e5f-6789-abcd-ef0123456789") {
    TaskAssignment t;
    t.id = std::move(id);
    t.type = "mlx_llm";
    t.inlineInputJSON = payload.dump();
    return t;
  }

  struct Run : testing::InProcessRun {
    std::string streamed;
  };

  // One job on the runner, its streamed text collected.
  Run run(MLXInferenceRunner& runner, std::optional<TaskAssignment> assignment,
          std::function<void(testing::InProcessRun&)> onProgress = {}) {
    // The text callback below refers to this local and to the lock, so no text may be streamed
    // once run() has returned.
    Run out;
    std::mutex streamedLock;
    // The generation runs on a thread of its own, hence the lock around the collected text.
    // onText_ is called with the lock held and gets the whole text so far, not the latest piece;
    // it must not stream text itself, or it would lock the mutex twice.
    exec::TaskContext context = TokenStream::bind(exec::TaskContext(clock_, token_), [&](std::string_view text) {
      const std::lock_guard hold(streamedLock);
      out.streamed += text;
      if (onText_) onText_(out.streamed);
    });
    // Only the base part is assigned, which leaves the text already gathered in out.streamed
    // untouched. The last argument is null in tests that have switched to the stepping clock.
    static_cast<testing::InProcessRun&>(out) =
        testing::runInProcess(io_, runner, std::move(assignment), context, std::move(onProgress), virtual_.get());
    return out;
  }

  // Each call gives a runner with an empty model cache, so its first job goes through the download
  // stub again.
  std::shared_ptr<MLXInferenceRunner> runner() {
    return std::make_shared<MLXInferenceRunner>(io_.get_executor(), environment());
  }

  // The rendered prompt's length, as the engine is given it.
  static std::size_t promptTokens(const std::string& model, const std::vector<TokenizerBridge::Message>& messages) {
    // enable_thinking is false to match the jobs here, whose result reports thinking as
    // "disabled". The tokenizer is loaded separately from the runner's, so the count is an
    // independent check of "tokens_in".
    return TokenizerBridge::load(dir_->path() / model)
        .applyChatTemplate(messages, {}, {{"enable_thinking", false}})
        .size();
  }

  // Static because the suite's set-up and tear-down are static. It is null until the set-up has
  // run.
  static inline testing::TempDir* dir_ = nullptr;
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> virtual_ = std::make_shared<exec::VirtualClock>();
  // The same clock object as virtual_, seen through the interface the task context takes. It must
  // be declared after virtual_, since members are initialised in order of declaration. A test that
  // replaces it also sets virtual_ to null.
  std::shared_ptr<exec::Clock> clock_ = virtual_;
  // run() puts this token into the context of each job, so once cancelled it would cancel later
  // jobs of the same test too, until it is replaced.
  exec::CancelToken token_;
  std::function<void(const std::string&)> onText_;
  std::string model_ = "chain";
  int downloads_ = 0;
  // How many of the next download attempts throw failureText_; each failing attempt takes one off.
  int failures_ = 0;
  // The runner treats this default text as a transient failure and tries again. A text such as
  // "disk full" ends the load at the first attempt.
  std::string failureText_ = "The network connection was lost.";
};

TEST_F(MLXInferenceRunnerTest, AChatIsAnsweredAndTheModelStaysResidentForTheNextJob) {
  const std::shared_ptr<MLXInferenceRunner> r = runner();
  const Run first = run(*r, task({{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"temperature", 0}}));
  ASSERT_TRUE(first.result) << first.error;
  const nlohmann::json& doc = first.document;
  EXPECT_EQ(doc["object"], "chat.completion");
  EXPECT_EQ(doc["model"], kRepo);
  EXPECT_EQ(doc["engine"], "mlx");
  EXPECT_EQ(doc["thinking"], "disabled");
  EXPECT_EQ(doc["choices"][0]["index"], 0);
  // The whole object is compared, so a stray "tool_calls" key in a plain answer would fail here
  // too.
  EXPECT_EQ(doc["choices"][0]["message"], (nlohmann::json{{"role", "assistant"}, {"content", "Hello world!"}}));
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "stop");
  // Four pieces before the end token.
  const std::size_t prompt = promptTokens("chain", {{"user", "Hi"}});
  EXPECT_EQ(doc["usage"], (nlohmann::json{{"tokens_in", prompt}, {"tokens_out", 4}}));
  EXPECT_EQ(first.streamed, "Hello world!");
  EXPECT_EQ(first.result->engineUsed, "mlx_llm");
  EXPECT_EQ(first.result->resultURI, "inline://result/0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  EXPECT_EQ(first.result->metering,
            (std::map<std::string, double>{{"tokens_in", static_cast<double>(prompt)}, {"tokens_out", 4}}));
  EXPECT_EQ(first.progress.front(), (std::pair<double, std::optional<std::string>>{0.02, "Parsing request\u2026"}));
  EXPECT_TRUE(testing::reported(
      first, std::string("warming: Loading ") + kRepo + " (first load downloads from the HF hub)\u2026"));
  EXPECT_TRUE(testing::reported(first, std::string("warming: Downloading ") + kRepo + ": 50%"));
  EXPECT_TRUE(testing::reported(first, std::string("warming: Downloading ") + kRepo + ": 0%"));
  EXPECT_TRUE(testing::reported(first, std::string("Generating with ") + kRepo + "\u2026"));
  EXPECT_EQ(first.progress.back(), (std::pair<double, std::optional<std::string>>{1.0, std::nullopt}));
  // The job's cache limit holds until teardown sets it back.
  EXPECT_EQ(first.cacheLimitAtEnd, MLXInferenceRunner::kJobCacheLimitBytes);
  EXPECT_EQ(InProcessBufferCache::limit(), 0);

  // The same runner on purpose: the model of the first job must be found in its cache. This job
  // gives "prompt" instead of "messages".
  const Run second = run(*r, task({{"prompt", "Again"}, {"temperature", 0}}));
  ASSERT_TRUE(second.result) << second.error;
  EXPECT_EQ(downloads_, 1);
  EXPECT_TRUE(testing::reported(second, std::string("Model ") + kRepo + " already resident"));
  for (const auto& [fraction, message] : second.progress)
    EXPECT_FALSE(message && message->starts_with("warming:")) << *message;
}

// The answer of random weights, against the engine's own greedy generation of
// the same rendered prompt.
TEST_F(MLXInferenceRunnerTest, TheAnswerIsTheEnginesOwnGreedyGeneration) {
  model_ = "random";
  const std::shared_ptr<MLXInferenceRunner> r = runner();
  // The limit of 24 must equal the one given to the engine below, or the two answers could differ
  // in length alone.
  const Run got = run(*r, task({{"prompt", "Tell me"}, {"temperature", 0}, {"max_tokens", 24}}));
  ASSERT_TRUE(got.result) << got.error;

  const fs::path folder = dir_->path() / "random";
  const TokenizerBridge tokenizer = TokenizerBridge::load(folder);
  // A bare "prompt" is expected to reach the model as a single user turn, so the same turn is
  // rendered here.
  const std::vector<std::int32_t> prompt =
      tokenizer.applyChatTemplate({{"user", "Tell me"}}, {}, {{"enable_thinking", false}});
  const nerrin_load_options options{"cpu", 0, 0, 1};
  nerrin_model* model = nullptr;
  ASSERT_EQ(nerrin_model_load(folder.c_str(), &options, &model), 0) << nerrin_last_error();
  std::vector<std::int32_t> ids(24);
  std::int32_t count = 0;
  ASSERT_EQ(nerrin_generate_greedy(model, prompt.data(), static_cast<std::int32_t>(prompt.size()), 24, 0, ids.data(),
                                   &count, nullptr),
            0);
  nerrin_model_free(model);
  // The buffer was sized for the full 24 tokens; what lies beyond the count the engine returned is
  // not part of the answer.
  ids.resize(static_cast<std::size_t>(count));
  // The configuration's end of sequence (id 2) ends the answer.
  const auto end = std::find(ids.begin(), ids.end(), 2);
  // Must be taken before the erase, which invalidates `end`. When id 2 does not occur, `end` is
  // ids.end(), the erase removes nothing, and the answer counts as cut by the limit.
  const bool ended = end != ids.end();
  ids.erase(end, ids.end());

  const nlohmann::json& choice = got.document["choices"][0];
  ASSERT_GE(ids.size(), 8u) << "this seed's answer is too short to tell anything";
  EXPECT_EQ(choice["message"]["content"], tokenizer.decode(ids, true));
  EXPECT_EQ(got.document["usage"]["tokens_in"], prompt.size());
  EXPECT_EQ(got.document["usage"]["tokens_out"], ids.size());
  EXPECT_EQ(choice["finish_reason"], ended ? "stop" : "length");
}

TEST_F(MLXInferenceRunnerTest, FinishReasonFollowsTheTokenLimit) {
  model_ = "endless";
  const std::shared_ptr<MLXInferenceRunner> r = runner();
  // "max_tokens" below the floor of 16 is raised to it.
  const Run capped = run(*r, task({{"prompt", "Go"}, {"temperature", 0}, {"max_tokens", 4}}));
  ASSERT_TRUE(capped.result) << capped.error;
  EXPECT_EQ(capped.document["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(capped.document["usage"]["tokens_out"], 16);
  // Sixteen tokens over a cycle of four pieces give "Hello world!" four times.
  EXPECT_EQ(capped.document["choices"][0]["message"]["content"], "Hello world!Hello world!Hello world!Hello world!");
  // Every 16 chunks a report, scaled by the limit.
  EXPECT_TRUE(testing::reported(capped, "Generated 16 chunks\u2026"));
  for (const auto& [fraction, message] : capped.progress)
    if (message == "Generated 16 chunks\u2026") {
      // 16 chunks out of a limit of 16 is the full share of the generation, so the report stands
      // at 0.95, and 1.0 is left for the end of the job.
      EXPECT_DOUBLE_EQ(fraction, 0.95);
    }

  model_ = "chain";
  // The first runner still holds the endless model under the same name, so "chain" would not be
  // loaded by it.
  const std::shared_ptr<MLXInferenceRunner> fresh = runner();
  // A limit of 100 is above the floor and far beyond the four pieces, so the model's own end token
  // ends the answer.
  const Run short_ = run(*fresh, task({{"prompt", "Go"}, {"temperature", 0}, {"max_tokens", 100}}));
  ASSERT_TRUE(short_.result) << short_.error;
  EXPECT_EQ(short_.document["choices"][0]["finish_reason"], "stop");
}

// The text ends before the first stop sequence; what was streamed never shows
// a part of it, though the clock lets every chunk be emitted at once.
TEST_F(MLXInferenceRunnerTest, StopSequencesCutTheTextAndHoldBackTheirBeginnings) {
  model_ = "stops";
  clock_ = std::make_shared<SteppingClock>();
  // The stepping clock moves itself, so no virtual clock is handed to the job's driver.
  virtual_ = nullptr;
  const std::shared_ptr<MLXInferenceRunner> r = runner();
  struct Case {
    nlohmann::json stop;
    std::string text;
  };
  // The full text is "abSTOPcd". In the second case "TO" matches at offset 3 and "cd" at offset 6:
  // the earliest match in the text wins, not the first in the list, which leaves "abS".
  const Case cases[] = {
      {"STOP", "ab"},
      {nlohmann::json::array({"cd", "TO"}), "abS"},
      {nlohmann::json::array({"", "zz"}), "abSTOPcd"},  // empty dropped, "zz" never met
  };
  for (const Case& c : cases) {
    const Run got = run(*r, task({{"prompt", "Go"}, {"temperature", 0}, {"stop", c.stop}}));
    ASSERT_TRUE(got.result) << got.error;
    EXPECT_EQ(got.document["choices"][0]["message"]["content"], c.text) << c.stop;
    EXPECT_EQ(got.streamed, c.text) << c.stop;
    EXPECT_EQ(got.document["choices"][0]["finish_reason"], "stop") << c.stop;
  }
  // A stop ends reading before the runtime's summary: the generated count is
  // the tokenizer's count of the text kept.
  const Run got = run(*r, task({{"prompt", "Go"}, {"temperature", 0}, {"stop", "TO"}}));
  ASSERT_TRUE(got.result) << got.error;
  const TokenizerBridge tokenizer = TokenizerBridge::load(dir_->path() / "stops");
  // Three pieces, "ab", "ST" and "OP", had to be generated to see "TO", but the usage follows the
  // kept text "abS" and not that number.
  EXPECT_EQ(got.document["usage"]["tokens_out"], tokenizer.encode("abS", false).size());
  EXPECT_EQ(got.document["usage"]["tokens_in"], promptTokens("stops", {{"user", "Go"}}));
}

TEST_F(MLXInferenceRunnerTest, ToolCallsBecomeOpenAIToolCalls) {
  // The second tool has no name and must be dropped before the template sees the list, or
  // "[tools:...]" would show a second entry.
  const nlohmann::json tools = nlohmann::json::array(
      {{{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", nlohmann::json::object()}}}},
       {{"type", "function"}, {"function", {{"description", "nameless"}}}}});
  struct Case {
    const char* model;
    nlohmann::json content;
  };
  // Content is null when the model wrote nothing but the call; text before the call is kept as it
  // is, with its trailing space.
  for (const Case& c : {Case{"calls", nullptr}, Case{"spoken", "Checking. "}}) {
    model_ = c.model;
    const std::shared_ptr<MLXInferenceRunner> r = runner();
    const Run got = run(*r, task({{"messages",
                                   {{{"role", "user"}, {"content", "Weather?"}},
                                    {{"role", "assistant"},
                                     {"content", ""},
                                     {"tool_calls", {{{"id", "c1"}, {"function", {{"name", "lookup"}}}}}}},
                                    {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "sunny"}}}},
                                  {"tools", tools},
                                  {"temperature", 0}}));
    ASSERT_TRUE(got.result) << got.error;
    const nlohmann::json& choice = got.document["choices"][0];
    EXPECT_EQ(choice["finish_reason"], "tool_calls") << c.model;
    EXPECT_EQ(choice["message"]["content"], c.content) << c.model;
    // The id is "call_", the task id's first 24 hex digits, and the call's index, here 0. The
    // arguments are a string holding JSON, not an object.
    EXPECT_EQ(choice["message"]["tool_calls"],
              nlohmann::json::parse(R"([{"id":"call_0a1b2c3d4e5f6789abcdef01_0","type":"function",
                 "function":{"name":"lookup","arguments":"{\"city\":\"Oslo\",\"days\":2}"}}])"))
        << c.model;
    // The template saw the one named tool and the three turns.
    const TokenizerBridge tokenizer = TokenizerBridge::load(dir_->path() / c.model);
    // The assistant turn shows as a bare "<assistant>", because its content is empty and the
    // template does not render its tool calls. The final "<assistant>" is the opening of the
    // answer.
    const std::string rendered = "[tools:lookup;]<user>Weather?<assistant><tool>sunny<assistant>";
    EXPECT_EQ(got.document["usage"]["tokens_in"], tokenizer.encode(rendered, false).size()) << c.model;
  }
}

TEST_F(MLXInferenceRunnerTest, TransientDownloadFailuresAreTriedThreeTimes) {
  failures_ = 2;
  const std::shared_ptr<MLXInferenceRunner> r = runner();
  const auto before = virtual_->monotonicNow();
  const Run got = run(*r, task({{"prompt", "Hi"}, {"temperature", 0}}));
  ASSERT_TRUE(got.result) << got.error;
  EXPECT_EQ(downloads_, 3);
  EXPECT_TRUE(
      testing::reported(got, std::string("warming: Connection interrupted \u2014 retrying ") + kRepo + " (2/3)\u2026"));
  EXPECT_TRUE(
      testing::reported(got, std::string("warming: Connection interrupted \u2014 retrying ") + kRepo + " (3/3)\u2026"));
  // One second before the second attempt and two before the third, measured on the virtual clock.
  // Equality also shows that nothing else in the job moved that clock.
  EXPECT_EQ(virtual_->monotonicNow() - before, std::chrono::seconds(3));

  struct Case {
    int failures;
    std::string text;
    int downloads;
  };
  // Three failures use up the three attempts, and the last failure's text is reported. "disk full"
  // stops after one.
  const Case cases[] = {
      {3, "The network connection was lost.", 3}, {1, "disk full", 1},  // not transient: at once
  };
  for (const Case& c : cases) {
    model_ = "chain";
    downloads_ = 0;
    failures_ = c.failures;
    failureText_ = c.text;
    // The runner above already has the model resident and would not call the download stub, so the
    // failures would never occur.
    const std::shared_ptr<MLXInferenceRunner> fresh = runner();
    const Run failed = run(*fresh, task({{"prompt", "Hi"}}));
    EXPECT_EQ(failed.kind, RunnerError::Kind::modelLoadFailed) << c.text;
    EXPECT_EQ(failed.error, std::string("Model load failed: ") + kRepo + ": " + c.text);
    EXPECT_EQ(downloads_, c.downloads) << c.text;
  }
}

TEST_F(MLXInferenceRunnerTest, RefusalsCarryTheirTexts) {
  const std::shared_ptr<MLXInferenceRunner> r = runner();
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> modelID;
    RunnerError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {R"({"messages":[]})",
       {},
       RunnerError::Kind::executionFailed,
       "Execution failed: mlx_llm requires 'messages' ([{role, content}]) or 'prompt' (string) in the payload"},
      {"not json",
       {},
       RunnerError::Kind::executionFailed,
       "Execution failed: mlx_llm requires 'messages' ([{role, content}]) or 'prompt' (string) in the payload"},
      {R"({"prompt":"   "})",
       {},
       RunnerError::Kind::executionFailed,
       "Execution failed: mlx_llm requires 'messages' ([{role, content}]) or 'prompt' (string) in the payload"},
      {R"({"prompt":"Hi"})", "apple-foundation-3b", RunnerError::Kind::executionFailed,
       "Execution failed: The on-device foundation model is not served on Linux"},
  };
  for (const Case& c : cases) {
    // The payload made by task() is only a placeholder. The raw text replaces it, which allows
    // input that is not JSON at all.
    TaskAssignment t = task(nullptr);
    t.inlineInputJSON = c.input;
    t.requirements.modelId = c.modelID;
    const Run got = run(*r, t);
    EXPECT_EQ(got.kind, c.kind) << got.error;
    EXPECT_EQ(got.error, c.text);
    if (c.modelID) {
      // The foundation model is refused before the first report, so the job must leave no progress
      // behind.
      EXPECT_TRUE(got.progress.empty());
    }
  }
  EXPECT_EQ(downloads_, 0);

  // The real catalogue names what it does not know.
  InProcessModelEnvironment catalogue = environment();
  // With no function set, the runner asks the real catalogue. The download stub stays in place, so
  // nothing is fetched from the network.
  catalogue.configuration = nullptr;
  const auto withCatalogue = std::make_shared<MLXInferenceRunner>(io_.get_executor(), catalogue);
  TaskAssignment unknown = task({{"prompt", "Hi"}});
  unknown.requirements.modelId = "no-such-model";
  const Run missing = run(*withCatalogue, unknown);
  EXPECT_EQ(missing.kind, RunnerError::Kind::executionFailed);
  EXPECT_TRUE(missing.error.starts_with("Execution failed: Unknown llm model 'no-such-model'")) << missing.error;

  // A payload "model" naming another catalogue model than the requirement's
  // is refused; one that names nothing known is ignored.
  const std::vector<std::string> ids = MLXModelCatalog::ids(MLXModelKind::llm);
  // The conflict below needs two different catalogue models, one for the requirement and one for
  // the payload.
  ASSERT_GE(ids.size(), 2u);
  TaskAssignment conflicting = task({{"prompt", "Hi"}, {"model", ids[1]}});
  conflicting.requirements.modelId = ids[0];
  const Run conflict = run(*withCatalogue, conflicting);
  EXPECT_TRUE(conflict.error.starts_with("Execution failed: Conflicting model selection: model_id resolved to '"))
      << conflict.error;
  InProcessModelEnvironment none;
  TaskAssignment ignored = task({{"model", "no-such-hint"}});
  ignored.requirements.modelId = ids[0];
  // Only the configuration is resolved here and no model is loaded, so the default environment
  // with its real downloader can be used.
  EXPECT_EQ(MLXInferenceRunner::modelConfiguration(ignored, MediaRunnerIO::payload(ignored), none).identifier,
            MLXModelCatalog::entry(ids[0])->repo);

  // A folder the engine cannot load fails the load, untried again.
  model_ = "missing";
  // No folder of that name was written. The stubbed download still succeeds and returns the path,
  // so the failure comes from the load. The count of 1 below also shows that the catalogue
  // refusals above never got as far as a download.
  const Run unloadable = run(*runner(), task({{"prompt", "Hi"}}));
  EXPECT_EQ(unloadable.kind, RunnerError::Kind::modelLoadFailed) << unloadable.error;
  EXPECT_EQ(downloads_, 1);
}

TEST_F(MLXInferenceRunnerTest, CancelBeforeAndDuringGenerationFailsAsCancelled) {
  const std::shared_ptr<MLXInferenceRunner> r = runner();
  // Not prepared: a cancel forgets the task, as teardown does.
  const Run unprepared = run(*r, std::nullopt);
  EXPECT_EQ(unprepared.kind, RunnerError::Kind::notPrepared);
  bool prepared = false;
  const TaskAssignment assignment = task({{"prompt", "Hi"}});
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await r->prepare(assignment);
        co_await r->cancel(assignment.id);
        prepared = true;
      },
      asio::detached);
  // The earlier run() left the context stopped when its work ran out, and a stopped context
  // returns from run() at once. Without the restart the coroutine would not execute.
  io_.restart();
  io_.run();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(run(*r, std::nullopt).kind, RunnerError::Kind::notPrepared);

  // The job cancelled before its generation starts.
  const Run early = run(*r, task({{"prompt", "Hi"}, {"temperature", 0}}), [this](testing::InProcessRun& got) {
    // The job is cancelled from its own progress report, the last one before tokens are produced.
    // "Generated 16 chunks" does not match this prefix.
    if (got.progress.back().second && got.progress.back().second->starts_with("Generating")) token_.cancel();
  });
  EXPECT_EQ(early.kind, RunnerError::Kind::cancelled) << early.error;
  EXPECT_EQ(early.streamed, "");

  // During generation: an endless model stops at the first streamed text
  // instead of running to its 8,192-token limit.
  model_ = "endless";
  clock_ = std::make_shared<SteppingClock>();
  virtual_ = nullptr;
  // The token of the early case is already cancelled and would end this job before any text. It is
  // replaced before run() copies it into the context.
  token_ = exec::CancelToken();
  onText_ = [this](const std::string&) { token_.cancel(); };
  const std::shared_ptr<MLXInferenceRunner> endless = runner();
  const Run during = run(*endless, task({{"prompt", "Hi"}, {"temperature", 0}, {"max_tokens", 8192}}));
  EXPECT_EQ(during.kind, RunnerError::Kind::cancelled) << during.error;
  EXPECT_EQ(during.error, "Task cancelled");
  EXPECT_FALSE(during.streamed.empty());
  // "Hello world!" is 12 characters for four tokens, so the full 8,192 tokens would stream 24,576
  // characters. Fewer than 200 means the generation stopped within some 66 tokens, with slack for
  // what was under way when the cancel came.
  EXPECT_LT(during.streamed.size(), 200u);
}

}  // namespace mlx_inference_runner_test
}  // namespace tolvane
