// The embedding runner from an assignment to its result: the input rules at
// their limits, the model authorisation against the test coordinator's signed
// manifest, the reply checks, and one job through the real service binary.
#include "app/Runners/xpc_mlx_embed_runner.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/Runners/mlx_signed_model_runner_test_support.h"
#include "app/Runners/runner_error.h"
#include "compute-service/ArrayLibrary/tiny_text_encoder.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane {
namespace xpc_mlx_embed_runner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

// Has no "Execution failed:" prefix, unlike the runner's own refusals, because it is the text of
// the request's validation. It appears when the probe request is built and, for a bad idle time,
// when the real one is.
constexpr char kInputsMessage[] = "embedding request inputs were empty, oversized, or too numerous";

// The routes, the manifest entry and the executor used by the tests come from the base fixture.
// This class adds the model to write and payloads of exact sizes.
class XPCMLXEmbedRunnerTest : public testing::SignedModelKindFixture<XPCMLXEmbedRunner> {
 protected:
  // The callback writes a tiny encoder as the model's files, so the job through the real service
  // has something small to load.
  XPCMLXEmbedRunnerTest()
      : SignedModelKindFixture("mlx-embed-runner", "minilm-l6-v2",
                               [](const fs::path& model) { array::testing::writeTinyEncoder(model, true); }) {}

  // An inline payload of exactly `bytes` bytes: one text and padding in a key
  // the runner ignores.
  static std::string paddedPayload(std::size_t bytes) {
    // The head is 20 bytes and the tail 2, so 25,169,920 bytes need 25,169,898 of padding. Below
    // 22 bytes the unsigned subtraction would wrap.
    const std::string head = R"({"input":"a","pad":")";
    return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
  }
  // The total is count times bytes: 64 texts of 65,536 bytes make 4,194,304. Each of those stays
  // under the 98,304-byte limit for one text, so only the limit on the sum is tested.
  static std::string texts(std::size_t count, std::size_t bytes) {
    return Json{{"input", std::vector<std::string>(count, std::string(bytes, 't'))}}.dump();
  }
  // The same texts with the first one a byte longer.
  static std::string oneByteMore(const std::string& payload) {
    // The first text grows from 65,536 to 65,537 bytes, still well within the limit for one text,
    // so a refusal can only come from the sum.
    Json object = json::parse(payload);
    object["input"][0] = object["input"][0].get<std::string>() + "t";
    return object.dump();
  }
};

// The two runs depend on their order: the first loads the model into the service, and the second
// expects to find it resident.
TEST_F(XPCMLXEmbedRunnerTest, EmbedsThroughTheServiceFromInlineAndDownloadedInput) {
  const std::vector<std::string> inputs = {"The cat sits on the mat.", "A kitten rests on a rug.", "Stocks fell."};
  TaskAssignment task = assignment("embed-1", Json{{"input", inputs}, {"model", "minilm-l6-v2"}}.dump());
  // Comes back below as worker_resident_idle_s. The second task leaves it unset and gets 3600
  // instead.
  task.residentIdleSeconds = 90;
  const Run r = run(task, environment());
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->taskId, "embed-1");
  EXPECT_EQ(r.result->resultURI, "inline://result/embed-1");
  EXPECT_EQ(r.result->engineUsed, XPCMLXEmbedResponse::kEngineUsed);
  const Json document = json::parse(*r.result->inlineResultJSON);
  EXPECT_EQ(document["data"].size(), 3u);
  ASSERT_TRUE(r.result->metering);
  // The token count is taken from the document, which ties metering to the reported usage without
  // fixing what the tokenizer yields for these sentences.
  const std::map<std::string, double> metering = {
      {"texts", 3}, {"tokens_in", document["usage"]["prompt_tokens"].get<double>()}};
  EXPECT_EQ(*r.result->metering, metering);
  EXPECT_FALSE(r.result->sealedOutput);
  EXPECT_FALSE(r.result->executionEvidence);
  // The whole sequence is compared, so an added, missing or reordered report fails the test. The
  // closing 1.0 carries no text and is recorded as an empty string.
  const std::vector<std::pair<double, std::string>> progress = {
      {0.05, "Preparing signed embedding model\u2026"}, {0.2, "Running isolated embedding worker\u2026"}, {1.0, ""}};
  EXPECT_EQ(r.progress, progress);
  const std::map<std::string, std::int64_t> metrics = {{"worker_resident_hit", 0}, {"worker_resident_idle_s", 90}};
  EXPECT_EQ(workerMetrics(r), metrics) << "the runner records residency only";

  // The same texts from a downloaded file: the model stays resident, the file is removed.
  TaskAssignment downloaded = assignment("embed-2", std::nullopt);
  // The texts sit under "payload" here and at the top level in the first run, so equal results
  // also show that both forms are read alike.
  downloaded.inputURI = inputURL("embed-2-input", Json{{"payload", {{"input", inputs}}}}.dump());
  const Run d = run(downloaded, environment());
  ASSERT_TRUE(d.result) << d.error;
  // Only the rows are compared with the first run; they must be equal to the last digit.
  EXPECT_EQ(json::parse(*d.result->inlineResultJSON)["data"], document["data"]);
  EXPECT_EQ(d.metrics.at("worker_resident_hit"), 1);
  EXPECT_EQ(d.metrics.at("worker_resident_idle_s"), 3600) << "no idle time requested";
  EXPECT_TRUE(scratchHoldsNoFile());
}

TEST_F(XPCMLXEmbedRunnerTest, InputRulesAtTheirLimits) {
  // Input that passes its checks meets the unavailable manifest next.
  routes_.setBehaviour({.status = 503});
  // One text covers two refusals: JSON whose top level is not an object, and a payload over the
  // size cap.
  const std::string notBounded = "Execution failed: input_rejected: embedding payload is not a bounded JSON object";
  const std::string noText = "Execution failed: input_rejected: embedding input must be text or a text array";
  // An object under "payload" replaces the top level completely: when its input is bad, a good one
  // outside it does not help. A "payload" that is not an object is passed over and the top level
  // is read.
  const std::vector<InputCase> cases = {
      {"one string", R"({"input":"hello"})", testing::kManifestUnavailable},
      {"array of strings", R"({"input":["a","b"]})", testing::kManifestUnavailable},
      {"top-level array", R"(["a","b"])", notBounded},
      {"top-level string", R"("hello")", notBounded},
      {"no input at all", std::nullopt, "Execution failed: input_rejected: embedding input is missing"},
      {"empty array", R"({"input":[]})", kInputsMessage},
      {"empty text", R"({"input":[""]})", kInputsMessage},
      {"array with a number", R"({"input":["a",1]})", noText},
      {"input a number", R"({"input":3})", noText},
      {"input absent", R"({"texts":["a"]})", noText},
      {"inner payload wins", R"({"payload":{"input":["a"]},"input":5})", testing::kManifestUnavailable},
      {"inner payload only", R"({"payload":{"input":5},"input":["a"]})", noText},
      {"payload a string: top level read", R"({"payload":"x","input":["a"]})", testing::kManifestUnavailable},
      {"model of another id", R"({"input":"a","model":"bge-small-en"})",
       "Execution failed: input_rejected: embedding payload model does not match assignment"},
      {"model in the inner payload", R"({"payload":{"input":"a","model":"other"}})",
       "Execution failed: input_rejected: embedding payload model does not match assignment"},
      {"model a number: ignored", R"({"input":"a","model":7})", testing::kManifestUnavailable},
      {"256 texts", texts(256, 1), testing::kManifestUnavailable},
      {"257 texts", texts(257, 1), kInputsMessage},
      {"text of 98,304 bytes", texts(1, 98'304), testing::kManifestUnavailable},
      {"text of 98,305 bytes", texts(1, 98'305), kInputsMessage},
      {"texts of 4,194,304 bytes together", texts(64, 65'536), testing::kManifestUnavailable},
      {"texts of 4,194,305 bytes together", oneByteMore(texts(64, 65'536)), kInputsMessage},
      {"payload of 25,169,920 bytes", paddedPayload(25'169'920), testing::kManifestUnavailable},
      {"payload of 25,169,921 bytes", paddedPayload(25'169'921), notBounded},
  };
  expectInputChecked(cases);
  // Text that is not JSON: the parser's own error.
  const int before = routes_.requestCount();
  const Run r = run(assignment("not-json", "{input"), unreachableService());
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.error.find("input_rejected"), std::string::npos) << r.error;
  // An unchanged count shows that the job ended before it asked for a manifest.
  EXPECT_EQ(routes_.requestCount(), before);
}

TEST_F(XPCMLXEmbedRunnerTest, ADownloadedPayloadPastItsCapIsRefusedAndRemoved) {
  routes_.setBehaviour({.status = 503});
  // The pair straddles the cap: the first size gets as far as the unavailable manifest, and one
  // byte more is refused. The explicit types give the list a single element type, which the range
  // loop needs.
  for (const std::size_t bytes : {std::size_t{25'169'920}, std::size_t{25'169'921}}) {
    SCOPED_TRACE(bytes);
    TaskAssignment task = assignment("download-" + std::to_string(bytes), std::nullopt);
    task.inputURI = inputURL("cap-" + std::to_string(bytes), paddedPayload(bytes));
    const Run r = run(task, unreachableService());
    EXPECT_EQ(r.error, bytes == 25'169'920
                           ? std::string(testing::kManifestUnavailable)
                           : "Execution failed: input_rejected: embedding payload is not a bounded JSON object");
    // Checked for both sizes, since the downloaded file must go whether its content was accepted
    // or not.
    EXPECT_TRUE(scratchHoldsNoFile());
  }
}

TEST_F(XPCMLXEmbedRunnerTest, ModelAuthorisationFailuresWithTheirTexts) {
  const std::string noSnapshot = "Model load failed: embedding model lacks a signed executable snapshot";
  // The change function edits the task or the environment, and setUp edits what the coordinator
  // serves; either may be null. The request count shows how far the job came: 0 means refused
  // before any fetch, 1 at the first manifest, 2 after staging.
  struct Case {
    const char* name;
    std::function<void(TaskAssignment&, SignedModelRunnerEnvironment&)> change;
    std::function<void()> setUp;
    std::string error;
    int manifestRequests;
  };
  // The first four rows share one error and make no request: the model is ruled out from its id
  // and the served list alone.
  const std::vector<Case> cases = {
      {"no model id", [](TaskAssignment& t, auto&) { t.requirements.modelId.reset(); }, nullptr, noSnapshot, 0},
      {"a chat model", [](TaskAssignment& t, auto&) { t.requirements.modelId = "phi-4-mini"; }, nullptr, noSnapshot, 0},
      {"not in the catalogue", [](TaskAssignment& t, auto&) { t.requirements.modelId = "nope"; }, nullptr, noSnapshot,
       0},
      {"not served", [](TaskAssignment&, SignedModelRunnerEnvironment& e) { e.servedIDs = [] { return std::set<std::string>(); }; },
       nullptr, noSnapshot, 0},
      {"manifest unavailable", nullptr, [this] { routes_.setBehaviour({.status = 503}); }, testing::kManifestUnavailable, 1},
      {"revision differs from the pin", nullptr,
       [this] {
         // A copy is altered, so entry_ stays good for the rows that follow.
         Json other = entry_;
         other["supply"]["revision"] = std::string(40, 'c');
         serve(other);
       },
       "Model load failed: embedding snapshot differs from the compiled pin", 1},
      {"framework differs", nullptr,
       [this] {
         Json other = entry_;
         other["supply"]["framework"] = "MLXLLM";
         serve(other);
       },
       "Model load failed: embedding snapshot differs from the compiled pin", 1},
      // Passes the early check (the probe has none) and fails after staging.
      {"resident idle seconds above a day", [](TaskAssignment& t, auto&) { t.residentIdleSeconds = 86'401; }, nullptr,
       kInputsMessage, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row, which may have left a 503 answer or an altered manifest behind. It
    // must come before setUp, or it would erase this row's own change.
    routes_.setBehaviour({});
    serve(entry_);
    if (c.setUp) c.setUp();
    TaskAssignment task = assignment("auth-case", R"({"input":"a"})");
    SignedModelRunnerEnvironment env = unreachableService();
    if (c.change) c.change(task, env);
    // The counter runs on through all rows, so each row measures its own difference.
    const int before = routes_.requestCount();
    const Run r = run(task, env);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(routes_.requestCount() - before, c.manifestRequests);
  }
}

TEST_F(XPCMLXEmbedRunnerTest, AManifestThatChangesDuringStagingStopsTheJobBeforeItIsSent) {
  // Each manifest answer waits: the test swaps the payload while the first one does.
  routes_.setBehaviour({.delay = 300ms});
  const int before = routes_.requestCount();
  // The thread waits until the first request has been counted, then replaces the entry while that
  // answer is still delayed. The first fetch thus sees the old digest and the second the new one.
  std::thread swap([&] {
    while (routes_.requestCount() == before) std::this_thread::sleep_for(1ms);
    Json other = entry_;
    // Only the digest changes, and it keeps the 64 hex digits of a SHA-256, so the mismatch and
    // not the format is what stops the job.
    other["supply"]["tree_sha256"] = std::string(64, 'e');
    serve(other);
  });
  const Run r = run(assignment("changed", R"({"input":"a"})"), unreachableService());
  // Joined before the checks, since the thread works on the fixture's routes and on locals of this
  // test.
  swap.join();
  EXPECT_EQ(r.error, "Model load failed: embedding authorization changed before execution");
  // Two requests show that the first manifest was accepted and the second one stopped the job.
  EXPECT_EQ(routes_.requestCount() - before, 2);
}

TEST_F(XPCMLXEmbedRunnerTest, PrepareAndCancelRules) {
  const std::string refusal =
      "Execution failed: input_rejected: MLX embeddings require a standard, assignment-scoped task";
  // Each call makes a new runner, so a cancel in one case cannot affect the next. An empty string
  // means that prepare accepted the task.
  const auto refusedBy = [&](std::function<void(TaskAssignment&)> change, bool cancelFirst) {
    auto runner = std::make_shared<XPCMLXEmbedRunner>(io_.get_executor(), unreachableService());
    if (cancelFirst) await(runner->cancel("anything"));
    TaskAssignment task = assignment("rules", R"({"input":"a"})");
    if (change) change(task);
    try {
      await(runner->prepare(task));
    } catch (const RunnerError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusedBy([](TaskAssignment& t) { t.type = "mlx_rerank"; }, false), refusal);
  EXPECT_EQ(refusedBy([](TaskAssignment& t) { t.sealedExecution = SealedExecutionAssignment{"m", "i", "o"}; }, false),
            refusal);
  // The cancel names "anything" while the task is "rules": before prepare, a cancel for any id
  // makes the runner refuse.
  EXPECT_EQ(refusedBy(nullptr, true), refusal) << "a cancel before prepare";
  // The control case: the same task is accepted when nothing is changed, so the refusals above
  // come from their changes.
  EXPECT_EQ(refusedBy(nullptr, false), "");

  routes_.setBehaviour({.status = 503});
  // Another task's cancel changes nothing; this task's stops it before it starts.
  auto runner = std::make_shared<XPCMLXEmbedRunner>(io_.get_executor(), unreachableService());
  // Returns the error as text so that one runner can be tried again at each stage below.
  const auto tryExecute = [&] {
    try {
      await(runner->execute([](double, const std::optional<std::string>&) {}));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The same text is expected before prepare and after the matching cancel: to execute, a
  // cancelled job looks like one that was never prepared.
  EXPECT_EQ(tryExecute(), "Runner not prepared");
  await(runner->prepare(assignment("held", R"({"input":"a"})")));
  await(runner->cancel("other"));
  // Reaching the manifest proves that the task was still held after the cancel for "other".
  EXPECT_EQ(tryExecute(), testing::kManifestUnavailable);
  await(runner->cancel("held"));
  EXPECT_EQ(tryExecute(), "Runner not prepared");
  await(runner->teardown());
  await(runner->teardown());  // twice is harmless
}

TEST_F(XPCMLXEmbedRunnerTest, ACancelWhileConnectingEndsTheJobWithTheCancellationError) {
  // Declared empty because the connector captures it by reference and is itself needed to build
  // the runner. It is assigned before the job starts, so the connector finds it set.
  std::shared_ptr<XPCMLXEmbedRunner> runner;
  SignedModelRunnerEnvironment env = environment();
  // The cancel is awaited inside the opening, which runs on the runner's own
  // coroutine: blocking there would hold the strand the cancel needs.
  const auto open = testing::computeServiceConnector(activator_, COMPUTE_SERVICE_PATH);
  // Cancels first and then opens a real connection, so the job resumes with a working connection
  // and must notice the cancel itself.
  env.connect = [&runner, open]() -> asio::awaitable<std::shared_ptr<xpc::Connection>> {
    asio::awaitable<void> cancelling = runner->cancel("in-flight");
    co_await std::move(cancelling);
    asio::awaitable<std::shared_ptr<xpc::Connection>> opening = open();
    co_return co_await std::move(opening);
  };
  runner = std::make_shared<XPCMLXEmbedRunner>(io_.get_executor(), env);
  const Run r = runOn(runner, assignment("in-flight", R"({"input":"a"})"));
  EXPECT_EQ(r.error, exec::CancellationError().what());
  // 0.2 is the fraction reported with the start of the isolated worker, so the cancel took effect
  // after preparation and not before it.
  EXPECT_EQ(r.progress.back().first, 0.2) << "it ended after sending began";
}

TEST(XPCMLXEmbedRunnerReplyTest, RepliesFailingTheirChecksAreMalformed) {
  XPCMLXEmbedRequest request;
  request.taskID = "t-1";
  request.modelID = "minilm-l6-v2";
  request.signedManifestJSON = "m";
  // Two inputs, so a valid reply needs exactly two rows with indexes 0 and 1.
  request.inputs = {"a", "b"};
  // Builds a complete valid reply each time and then applies one change, so the cases do not
  // affect each other. Both vectors have length 1, as 0.36 + 0.64 = 1.
  const auto reply = [](const testing::ReplyChange& change) {
    Json document = {{"object", "list"},
                     {"model", "minilm-l6-v2"},
                     {"data",
                      {{{"object", "embedding"}, {"index", 0}, {"embedding", {0.6, 0.8}}},
                       {{"object", "embedding"}, {"index", 1}, {"embedding", {1.0, 0.0}}}}},
                     {"usage", {{"prompt_tokens", 6}, {"total_tokens", 6}}}};
    Json response = {{"task_id", "t-1"},         {"duration_seconds", 0.5}, {"engine_used", XPCMLXEmbedResponse::kEngineUsed},
                     {"token_count", 6},         {"resident_hit", false}};
    return testing::workerReply(std::move(response), std::move(document), change);
  };
  // The unchanged reply has to pass first; otherwise the cases below could fail for a reason other
  // than their own change.
  EXPECT_EQ(XPCMLXEmbedRunner::checkedReply(reply([](Json&, Json&) {}), request).tokenCount, 6);
  // The token cases change the count and the usage together, so the two still agree and only the
  // range can refuse them. The longer row {1, 0, 0} also keeps length 1, which leaves its number
  // of values as the only fault.
  const std::vector<testing::ReplyFault> cases = {
      {"another task", [](Json& r, Json&) { r["task_id"] = "t-2"; }},
      {"another engine", [](Json& r, Json&) { r["engine_used"] = "llama_embed:mlx_text_embedding"; }},
      {"no tokens", [](Json& r, Json& d) { r["token_count"] = 0; d["usage"] = {{"prompt_tokens", 0}, {"total_tokens", 0}}; }},
      {"tokens above 65,536",
       [](Json& r, Json& d) { r["token_count"] = 65'537; d["usage"] = {{"prompt_tokens", 65'537}, {"total_tokens", 65'537}}; }},
      {"rows of two lengths", [](Json&, Json& d) { d["data"][1]["embedding"] = {1.0, 0.0, 0.0}; }},
      {"one row short", [](Json&, Json& d) { d["data"].erase(1); }},
      {"rows out of order", [](Json&, Json& d) { std::swap(d["data"][0], d["data"][1]); }},
      {"usage differs", [](Json&, Json& d) { d["usage"]["total_tokens"] = 7; }},
      {"result not JSON", [](Json& r, Json&) { r["inline_result_json"] = "{data"; }},
      {"reply not an object", [](Json& r, Json&) { r = Json::array(); }},
  };
  // The size cap holds before any parsing: whitespace makes a valid reply long.
  testing::expectRepliesChecked(
      [&](const std::string& r) { return XPCMLXEmbedRunner::checkedReply(r, request); }, reply, cases,
      "isolated embedding worker returned a malformed response", XPCMLXEmbedRequest::kReplyMaxBytes);
}

}  // namespace xpc_mlx_embed_runner_test
}  // namespace tolvane
