// The rerank runner from an assignment to its result: the input rules at
// their limits, the reply checks, and one job through the real service
// binary on a tiny reranker. The preparation it shares with the embedding
// runner is tested there; here only its own texts.
#include "app/Runners/xpc_mlx_rerank_runner.h"

#include <gtest/gtest.h>

#include "app/Runners/mlx_signed_model_runner_test_support.h"
#include "app/Runners/runner_error.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"

namespace tolvane {
namespace xpc_mlx_rerank_runner_test {

namespace fs = std::filesystem;
using json::Json;

// Expected where the JSON types are right but a length or count is out of bounds. An instruction
// of bad length ends in this text too.
constexpr char kInputsMessage[] = "input_rejected: rerank query or documents were empty, oversized, or too numerous";

class XPCMLXRerankRunnerTest : public testing::SignedModelKindFixture<XPCMLXRerankRunner> {
 protected:
  // The callback writes the tiny model into the directory the fixture hands it. Qwen3 rerankers
  // judge a document by the tokens "yes" and "no", so its small vocabulary has to hold both.
  XPCMLXRerankRunnerTest()
      : SignedModelKindFixture("mlx-rerank-runner", "qwen3-reranker-0.6b", [](const fs::path& model) {
          lm::testing::writeChainModel(model.string(), {.pieces = {"yes", "no"}, .qwen3 = true});
        }) {}

  // The same document is repeated, so payload("q", 2, 3) holds ["ddd","ddd"]. A count of 0 gives
  // an empty array and a size of 0 gives empty documents, which is how the lower limits are
  // reached.
  static std::string payload(const std::string& query, std::size_t documents, std::size_t documentBytes) {
    return Json{{"query", query}, {"documents", std::vector<std::string>(documents, std::string(documentBytes, 'd'))}}
        .dump();
  }
  // A payload of exactly `bytes` bytes, padded in a key the runner ignores.
  static std::string paddedPayload(std::size_t bytes) {
    // The head is 38 bytes and the closing quote and brace are 2, so 6,295,552 bytes take
    // 6,295,512 padding characters. The size asked for must be at least 40, or the unsigned
    // subtraction wraps round.
    const std::string head = R"({"query":"q","documents":["d"],"pad":")";
    return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
  }
};

TEST_F(XPCMLXRerankRunnerTest, ScoresSevenDocumentsThroughTheService) {
  std::vector<std::string> documents;
  for (int i = 0; i < 7; ++i) documents.push_back("Document number " + std::to_string(i) + ".");
  // The request sits under a "payload" key here, while the other tests pass the bare object; both
  // shapes are expected to be read. The null instruction must count as absent and not stop the
  // job.
  TaskAssignment task = assignment(
      "rerank-1", Json{{"payload", {{"query", "Which document?"}, {"documents", documents}, {"instruction", nullptr}}}}
                      .dump());
  // With no idle time asked for, the residency metrics checked at the end must both be 0.
  task.residentIdleSeconds = 0;
  const Run r = run(task, environment());
  // This has to be an ASSERT, because the lines after it dereference the result; on failure it
  // prints the job's error.
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->resultURI, "inline://result/rerank-1");
  EXPECT_EQ(r.result->engineUsed, "mlx_rerank:mlx_llm");
  const Json document = json::parse(*r.result->inlineResultJSON);
  // The size is asserted first because the loop indexes all seven entries.
  ASSERT_EQ(document["results"].size(), 7u);
  // Results follow the order of the documents sent, not their scores, so a caller can match them
  // by position.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(document["results"][i]["index"], i) << "in document order";
  // One pair is metered for each document. The token count is taken from the reply's own usage, so
  // the test ties metering to usage without fixing what the tiny tokenizer yields.
  const std::map<std::string, double> metering = {
      {"pairs", 7}, {"tokens_in", document["usage"]["prompt_tokens"].get<double>()}};
  EXPECT_EQ(r.result->metering, metering);
  // The whole list is compared, so an added, missing or reordered progress step fails the test.
  const std::vector<std::pair<double, std::string>> progress = {
      {0.05, "Preparing signed rerank model\u2026"}, {0.2, "Running isolated rerank worker\u2026"}, {1.0, ""}};
  EXPECT_EQ(r.progress, progress);
  // Comparing whole maps means that an extra metric fails as well as a wrong value.
  const std::map<std::string, std::int64_t> metrics = {{"worker_resident_hit", 0}, {"worker_resident_idle_s", 0}};
  EXPECT_EQ(workerMetrics(r), metrics) << "the runner records residency only";
}

TEST_F(XPCMLXRerankRunnerTest, InputRulesAtTheirLimits) {
  // With the routes answering 503, an input that passes its checks goes on to fail at the
  // manifest. kManifestUnavailable therefore means "input accepted" in the table below, and any
  // other text is a refusal of the input itself.
  routes_.setBehaviour({.status = 503});
  // A missing field and a field of the wrong type share this one text, for the query and the
  // documents alike.
  const std::string needs = "Execution failed: input_rejected: rerank input needs a text query and a text documents array";
  const std::string notBounded = "Execution failed: input_rejected: rerank payload is not a bounded JSON object";
  // Most limits come as a pair, the last accepted value and the first refused one: 1,024 and 1,025
  // instruction bytes, 4,096 and 4,097 query bytes, 100 and 101 documents, 16,384 and 16,385
  // document bytes. A null instruction passes where an empty one is refused, and a query of white
  // space counts as empty. The payload limit is tried with padding, so the query and documents
  // stay small and only the total size can be the cause.
  const std::vector<InputCase> cases = {
      {"query and documents", payload("q", 2, 3), testing::kManifestUnavailable},
      {"no input", std::nullopt, "Execution failed: input_rejected: rerank input is missing"},
      {"top-level array", R"([{"query":"q"}])", notBounded},
      {"query missing", R"({"documents":["d"]})", needs},
      {"query a number", R"({"query":1,"documents":["d"]})", needs},
      {"documents a string", R"({"query":"q","documents":"d"})", needs},
      {"documents with a number", R"({"query":"q","documents":["d",2]})", needs},
      {"instruction null", R"({"query":"q","documents":["d"],"instruction":null})", testing::kManifestUnavailable},
      {"instruction text", R"({"query":"q","documents":["d"],"instruction":"Find answers"})", testing::kManifestUnavailable},
      {"instruction empty", R"({"query":"q","documents":["d"],"instruction":""})", kInputsMessage},
      {"instruction a number", R"({"query":"q","documents":["d"],"instruction":3})",
       "Execution failed: input_rejected: rerank instruction must be text"},
      {"instruction of 1,024 bytes", Json{{"query", "q"}, {"documents", {"d"}}, {"instruction", std::string(1'024, 'i')}}.dump(),
       testing::kManifestUnavailable},
      {"instruction of 1,025 bytes", Json{{"query", "q"}, {"documents", {"d"}}, {"instruction", std::string(1'025, 'i')}}.dump(),
       kInputsMessage},
      {"query of spaces and newlines", payload(" \n \n", 1, 1), kInputsMessage},
      {"query of 4,096 bytes", payload(std::string(4'096, 'q'), 1, 1), testing::kManifestUnavailable},
      {"query of 4,097 bytes", payload(std::string(4'097, 'q'), 1, 1), kInputsMessage},
      {"100 documents", payload("q", 100, 1), testing::kManifestUnavailable},
      {"101 documents", payload("q", 101, 1), kInputsMessage},
      {"no documents", payload("q", 0, 1), kInputsMessage},
      {"an empty document", payload("q", 1, 0), kInputsMessage},
      {"document of 16,384 bytes", payload("q", 1, 16'384), testing::kManifestUnavailable},
      {"document of 16,385 bytes", payload("q", 1, 16'385), kInputsMessage},
      {"model of another id", R"({"query":"q","documents":["d"],"model":"bge-reranker"})",
       "Execution failed: input_rejected: rerank payload model does not match assignment"},
      {"payload of 6,295,552 bytes", paddedPayload(6'295'552), testing::kManifestUnavailable},
      {"payload of 6,295,553 bytes", paddedPayload(6'295'553), notBounded},
  };
  expectInputChecked(cases);
}

// The service is unreachable throughout, so each expected error has to arise before the worker
// would be needed.
TEST_F(XPCMLXRerankRunnerTest, PreparationTextsAreTheRerankOnes) {
  auto runner = std::make_shared<XPCMLXRerankRunner>(io_.get_executor(), unreachableService());
  TaskAssignment embed = assignment("typed", payload("q", 1, 1));
  // The type is changed after the assignment is built, so the rest of the task stays valid and the
  // type alone causes the refusal.
  embed.type = "llama_embed";
  // The inner catch checks the text and throws again so that EXPECT_THROW can check the type.
  // Without the second throw the outer check would see no exception.
  EXPECT_THROW(
      {
        try {
          await(runner->prepare(embed));
        } catch (const RunnerError& e) {
          EXPECT_STREQ(e.what(),
                       "Execution failed: input_rejected: MLX reranking requires a standard, assignment-scoped task");
          throw;
        }
      },
      RunnerError);
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::function<void()> setUp;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an embedding model", "minilm-l6-v2", nullptr, "Model load failed: rerank model lacks a signed executable snapshot"},
      {"pin differs", "qwen3-reranker-0.6b",
       [this] {
         // A copy is changed, so entry_ keeps the right pin for later rounds.
         Json other = entry_;
         other["supply"]["repo"] = "Qwen/Other";
         serve(other);
       },
       "Model load failed: rerank snapshot differs from the compiled pin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round first serves the correct entry again, which undoes what an earlier case's setUp
    // served. A case without a setUp runs against that entry.
    serve(entry_);
    if (c.setUp) c.setUp();
    TaskAssignment task = assignment("prep", payload("q", 1, 1));
    task.requirements.modelId = c.model;
    EXPECT_EQ(run(task, unreachableService()).error, c.error);
  }
}

// checkedReply needs only the reply text and the request it answers, so no service or fixture is
// used. The request fixes what a reply must match: the task, the model and two documents.
TEST(XPCMLXRerankRunnerReplyTest, RepliesFailingTheirChecksAreMalformed) {
  XPCMLXRerankRequest request;
  request.taskID = "t-1";
  request.modelID = "qwen3-reranker-0.6b";
  request.signedManifestJSON = "m";
  request.query = "q";
  request.documents = {"a", "b"};
  // Each call builds a fresh valid reply and passes the change along, so a case differs from a
  // good reply by that change alone.
  const auto reply = [](const testing::ReplyChange& change) {
    Json document = {{"object", "list"},
                     {"model", "qwen3-reranker-0.6b"},
                     {"results", {{{"index", 0}, {"relevance_score", 0.2}}, {{"index", 1}, {"relevance_score", 0.9}}}},
                     {"usage", {{"prompt_tokens", 9}, {"total_tokens", 9}}},
                     {"tolvane", {{"truncated_documents", 0}}}};
    Json response = {{"task_id", "t-1"}, {"duration_seconds", 0.5}, {"engine_used", "mlx_rerank:mlx_llm"},
                     {"token_count", 9}};
    return testing::workerReply(std::move(response), std::move(document), change);
  };
  // The unchanged reply must pass first; otherwise the refusals below would prove nothing about
  // their changes.
  EXPECT_EQ(XPCMLXRerankRunner::checkedReply(reply([](Json&, Json&) {}), request).tokenCount, 9);
  // Several cases sit just past a limit: a score of 1.0000001, 3 truncated documents out of 2, and
  // 102,401 tokens. The token case sets token_count and both usage fields alike, so the counts
  // still agree and only the cap is broken. Swapping the results puts index 1 first, which breaks
  // document order while leaving both entries valid.
  const std::vector<testing::ReplyFault> cases = {
      {"sorted by score", [](Json&, Json& d) { std::swap(d["results"][0], d["results"][1]); }},
      {"score above 1", [](Json&, Json& d) { d["results"][1]["relevance_score"] = 1.0000001; }},
      {"score below 0", [](Json&, Json& d) { d["results"][0]["relevance_score"] = -0.1; }},
      {"no tolvane object", [](Json&, Json& d) { d.erase("tolvane"); }},
      {"more truncated than documents", [](Json&, Json& d) { d["tolvane"]["truncated_documents"] = 3; }},
      {"another engine", [](Json& r, Json&) { r["engine_used"] = "mlx_rerank:other"; }},
      {"tokens above 102,400",
       [](Json& r, Json& d) { r["token_count"] = 102'401; d["usage"] = {{"prompt_tokens", 102'401}, {"total_tokens", 102'401}}; }},
      {"another model", [](Json&, Json& d) { d["model"] = "other"; }},
  };
  // 2 MiB is the cap here; the embedding runner accepts more.
  testing::expectRepliesChecked(
      [&](const std::string& r) { return XPCMLXRerankRunner::checkedReply(r, request); }, reply, cases,
      "isolated rerank worker returned a malformed response", XPCMLXRerankRequest::kReplyMaxBytes);
}

}  // namespace xpc_mlx_rerank_runner_test
}  // namespace tolvane
