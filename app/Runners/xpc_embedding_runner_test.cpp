// The on-device embedding runner from an assignment to its result through the
// real, sandboxed service binary with a small word-vector file: plain (inline
// and downloaded input) and sealed (ciphertext downloaded from and uploaded to
// the local test coordinator), the input shapes and limits, and cancellation.
#include "app/Runners/xpc_embedding_runner.h"

#include <bit>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Execution/sealed_task_key.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Security/manifest_server_test_support.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/crypto/random.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/scoped_env.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace xpc_embedding_runner_test {

namespace fs = std::filesystem;
using json::Json;

// "hello" along the first axis, "world" along the second.
void writeTwoWordVectors(const fs::path& path) {
  // The header line gives two words of two components each; a record is then the word, a space,
  // its raw floats and a newline.
  std::string bytes = "2 2\n";
  for (const auto& [word, a, b] : {std::tuple{"hello", 3.0f, 0.0f}, std::tuple{"world", 0.0f, 4.0f}}) {
    bytes += std::string(word) + " ";
    for (float v : {a, b}) {
      // The low byte goes out first, so the file is little-endian on whatever host builds it: 3.0f
      // has the bits 0x40400000 and is written as 00 00 40 40.
      const auto bits = std::bit_cast<std::uint32_t>(v);
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    bytes += "\n";
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete on disk when the function returns. Binary mode keeps the float bytes from being
  // changed as if they were text.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives a test one service store, one activator for the real service binary, and routes on the
// local server for downloads and uploads. Runners built here share one scratch directory, which
// lets a test check afterwards that no input file was left behind.
class XPCEmbeddingRunnerTest : public testing::ManifestServerFixture {
 protected:
  // The members are built before SetUp runs, so the environment variable already names en.bin
  // while the file does not exist yet. Writing it here puts it in place before a test body can
  // reach the service.
  void SetUp() override {
    ManifestServerFixture::SetUp();
    writeTwoWordVectors(store_.dir() / "en.bin");
  }

  // Without a connector the runner talks to the real binary through activator_; a test that must
  // stop short of the service passes unreachable() instead.
  std::shared_ptr<XPCEmbeddingRunner> runner(ComputeServiceConnector connect = {}) {
    if (!connect) connect = testing::computeServiceConnector(activator_, COMPUTE_SERVICE_PATH);
    return std::make_shared<XPCEmbeddingRunner>(io_.get_executor(), std::move(connect),
                                                testing::localDownload(scratch_));
  }
  // A job that gets as far as this connector ends with the error "service reached", which the
  // tests read as proof that the checks before it let the input through.
  static ComputeServiceConnector unreachable() { return testing::unreachableService(); }

  using Run = testing::RunnerRun;
  Run run(const std::shared_ptr<XPCEmbeddingRunner>& r, TaskAssignment task) {
    return testing::runRunnerJob(io_, r, std::move(task));
  }

  // With nullopt the task carries no inline input; the test then sets inputURI itself or expects
  // the refusal for a task that has neither.
  static TaskAssignment plain(const std::string& id, std::optional<std::string> inlineJSON) {
    return testing::inlineTask("coreml_embed", std::move(inlineJSON), id);
  }
  std::string serve(const std::string& id, std::string body, const std::string& type) {
    downloads_.serve(id, testing::DownloadArtifact{200, {{"Content-Type", type}}, std::move(body)});
    return server_.baseUrl() + testing::DownloadRoutes::path(id);
  }

  // Goes through the same activator_ as the default runner, so that jobs are sealed to the key of
  // the service that later has to open them.
  crypto::P256PublicKey executorKey() { return testing::sealedExecutorKey(activator_, COMPUTE_SERVICE_PATH); }

  // A sealed job the way the coordinator seals it; `input` replaces the
  // served ciphertext, `manifestBytes` pads the signed manifest.
  testing::SealedRunnerJob sealedJob(const std::string& id, const testing::TestSealer& sealer,
                                     std::optional<std::string> input = {}, std::size_t manifestBytes = 0) {
    // The second text is "hello" alone, which lets the sealed test expect the same vector as the
    // plain one. The two output sizes differ by 16 bytes, the same margin that the runner's sealed
    // input cap has over 1 MiB.
    return testing::sealRunnerJob(
        sealer, server_, downloads_,
        {.id = id,
         .workload = "coreml_embed",
         .plaintext = R"(["world hello", "hello"])",
         .requiredTransport = "memory_messages",
         .output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 16'777'232, 16'777'216},
         .inputChunkBytes = 1'048'576,
         .manifestBytes = manifestBytes,
         .servedBody = std::move(input)});
  }
  // A missing upload and an empty one both read as "", so an empty result here means that no
  // ciphertext arrived.
  std::string uploaded(const std::string& id) { return uploads_.body(id).value_or(""); }
  bool scratchHoldsNoFile() const { return testing::holdsNoFile(scratch_); }

  // Members are initialized in the order of declaration, and vectors_, activator_ and scratch_
  // take their paths from store_.dir(); store_ therefore has to stay first.
  testing::SpawnedServiceStore store_{"embedding-runner", "router-test-embedding-runner"};
  files::testing::ScopedEnv vectors_{"TOLVANE_TEST_WORD_VECTORS", (store_.dir() / "en.bin").string()};
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  testing::DownloadRoutes downloads_{server_};
  fs::path scratch_ = store_.dir() / "tasks";
  testing::ResultUploads uploads_{server_};
};

TEST_F(XPCEmbeddingRunnerTest, PlainJobsFromInlineAndDownloadedInput) {
  const Run r = run(runner(), plain("plain-1", R"({"input":["world hello","hello"]})"));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->resultURI, "inline://result/plain-1");
  EXPECT_EQ(r.result->engineUsed, "coreml_embed:natural_language");
  const Json document = json::parse(*r.result->inlineResultJSON);
  // The file stores [3, 0] for "hello", yet the reply must hold [1, 0]: the test pins a vector of
  // unit length, not the raw values.
  EXPECT_EQ(document["data"][1]["embedding"], json::parse("[1.0,0.0]"));
  ASSERT_TRUE(r.result->metering);
  EXPECT_EQ(r.result->metering->count("tokens_in"), 1u);
  EXPECT_FALSE(r.result->sealedOutput);
  // The whole sequence is compared, so an added, missing or reordered step fails the test. The
  // closing 1.0 has no text.
  const std::vector<std::pair<double, std::string>> progress = {
      {0.05, "Loading inputs\u2026"}, {0.15, "Starting isolated embedding worker\u2026"}, {1.0, ""}};
  EXPECT_EQ(r.progress, progress);

  // The downloaded payload is one JSON string equal to the first text of plain-1, so its only
  // vector must match the first vector of that reply.
  TaskAssignment downloaded = plain("plain-2", std::nullopt);
  downloaded.inputURI = serve("plain-2-input", R"("world hello")", "application/json");
  const Run d = run(runner(), downloaded);
  ASSERT_TRUE(d.result) << d.error;
  EXPECT_EQ(json::parse(*d.result->inlineResultJSON)["data"][0], document["data"][0]);
  EXPECT_TRUE(scratchHoldsNoFile());

  TaskAssignment notText = plain("plain-3", std::nullopt);
  // The byte 0xFF cannot occur in UTF-8. The unreachable connector shows that the refusal comes
  // before the service is contacted, and the check below that the fetched file is removed on this
  // failure too.
  notText.inputURI = serve("plain-3-input", "[\"\xff\"]", "application/json");
  EXPECT_EQ(run(runner(unreachable()), notText).error, "Execution failed: fetched input_uri payload is not UTF-8");
  EXPECT_TRUE(scratchHoldsNoFile());
  EXPECT_EQ(run(runner(unreachable()), plain("plain-4", std::nullopt)).error,
            "Execution failed: No input provided (neither inline_input_json nor input_uri)");
}

TEST(XPCEmbeddingRunnerInputTest, TheFirstMatchingShapeGivesTheTexts) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* payload;
    Texts texts;
  };
  // A shape that does not fit is passed over instead of ending the search: with "payload"."input"
  // equal to 3, the outer "input" still supplies "b". An empty list does match and gives no texts;
  // refusing it is left to the request limits tested further down.
  const std::vector<Case> cases = {
      {R"(["a","b"])", {"a", "b"}},
      {R"("one")", {"one"}},
      {R"({"payload":{"input":["a"]},"input":["b"]})", {"a"}},
      {R"({"payload":{"input":"a"},"input":["b"]})", {"a"}},
      {R"({"payload":{"input":3},"input":["b"]})", {"b"}},
      {R"({"payload":{"other":1},"input":"b"})", {"b"}},
      {R"({"input":["a","b"],"payload":"p"})", {"a", "b"}},
      {R"({"payload":"p"})", {"p"}},
      {R"([])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(XPCEmbeddingRunner::textsOf(c.payload), c.texts) << c.payload;
  // A list counts only when it holds texts, so [1,2] is refused, as is an object whose only
  // candidate is a number.
  for (const char* unrecognised : {R"({"input":3})", R"([1,2])", R"(7)", R"({"payload":{"input":1}})", "null"}) {
    try {
      XPCEmbeddingRunner::textsOf(unrecognised);
      ADD_FAILURE() << unrecognised;
    } catch (const RunnerError& e) {
      EXPECT_STREQ(e.what(), "Execution failed: input_rejected: embedding input shape is unrecognized") << unrecognised;
    }
  }
  try {
    XPCEmbeddingRunner::textsOf("{input");
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    // Only the prefix is compared, because the parser's own description follows it.
    EXPECT_TRUE(std::string(e.what()).starts_with("Execution failed: Failed to parse embedding input: ")) << e.what();
  }
}

TEST_F(XPCEmbeddingRunnerTest, RequestLimitsHoldBeforeAnythingIsSent) {
  const auto texts = [](std::size_t count, std::size_t bytes) {
    return Json{{"input", std::vector<std::string>(count, std::string(bytes, 't'))}}.dump();
  };
  const std::string empty = "input_rejected: embedding input must contain non-empty text values";
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  // The pairs sit on either side of a limit. In the last case the count is exactly at its limit
  // and each text is far below 8,192 bytes, but 2,048 × 600 = 1,228,800 bytes is more than
  // 1,048,576, so only the total can refuse it. Too many texts give the same message as an empty
  // text.
  const std::vector<Case> cases = {
      {"no texts", R"({"input":[]})", empty},
      {"an empty text", R"({"input":["a",""]})", empty},
      {"2,048 texts", texts(2'048, 1), "service reached"},
      {"2,049 texts", texts(2'049, 1), empty},
      {"a text of 8,192 bytes", texts(1, 8'192), "service reached"},
      {"a text of 8,193 bytes", texts(1, 8'193), "input_rejected: one embedding input exceeds the 8 KiB worker limit"},
      {"2,048 texts of 600 bytes", texts(2'048, 600), "input_rejected: embedding input exceeds the 1 MiB worker limit"},
  };
  // The errors are compared whole and carry no "Execution failed: " prefix, unlike the refusals of
  // an unknown shape.
  for (const Case& c : cases) EXPECT_EQ(run(runner(unreachable()), plain("limits", c.payload)).error, c.error) << c.name;
}

TEST_F(XPCEmbeddingRunnerTest, SealedJobUploadsCiphertextThatOpensToTheVectors) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", store_.signer());
  const testing::SealedRunnerJob job = sealedJob("sealed-1", sealer);
  const Run r = run(runner(), job.task);
  ASSERT_TRUE(testing::sealedResultAs(r, "bridge://result-sealed-1", "coreml_embed:sealed_xpc_v1", "application/json"));
  // Three tokens: two words in "world hello" and one in "hello".
  EXPECT_EQ(r.result->metering, (std::map<std::string, double>{{"tokens_in", 3}}));
  const std::vector<std::pair<double, std::string>> progress = {{0.05, "Fetching sealed input\u2026"},
                                                                {0.2, "Starting sealed embedding worker\u2026"},
                                                                {0.85, "Uploading sealed result\u2026"},
                                                                {1.0, ""}};
  EXPECT_EQ(r.progress, progress);
  const std::string ciphertext = uploaded("sealed-1");
  // The test opens the upload with the sealer that made the job; the runner itself handled only
  // ciphertext.
  const std::string opened = testing::openSealedUpload(sealer, job, *r.result, ciphertext);
  EXPECT_EQ(json::parse(std::string(opened.begin(), opened.end()))["data"][1]["embedding"], json::parse("[1.0,0.0]"));
  EXPECT_TRUE(scratchHoldsNoFile());
}

TEST_F(XPCEmbeddingRunnerTest, SealedAssignmentsAndCapsRefusedBeforeTheService) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", store_.signer());
  const std::string malformed = "Execution failed: Malformed sealed embedding assignment";
  struct Case {
    const char* name;
    std::function<void(TaskAssignment&)> change;
    // No value serves the real ciphertext, while an empty string serves an empty body; the two are
    // different cases.
    std::optional<std::string> input;
    std::size_t manifestBytes;
    std::string error;  // "service": reaches the service, which cannot open it
  };
  // The cases at a cap use filler bytes as ciphertext, so they pass the runner's size checks and
  // then fail in the service. One byte more must fail earlier.
  const std::vector<Case> cases = {
      {"inline input too", [](TaskAssignment& t) { t.inlineInputJSON = "[]"; }, {}, 0, malformed},
      {"another type", [](TaskAssignment& t) { t.type = "llama_embed"; }, {}, 0, malformed},
      {"empty output URL", [](TaskAssignment& t) { t.sealedExecution->outputPutURL.clear(); }, {}, 0, malformed},
      {"empty manifest", [](TaskAssignment& t) { t.sealedExecution->signedManifestJSON.clear(); }, {}, 0, malformed},
      {"manifest of 65,536 bytes", nullptr, std::string(1'000, 'c'), 65'536, "service"},
      {"manifest of 65,537 bytes", nullptr, {}, 65'537, "Execution failed: Sealed embedding manifest exceeds its cap"},
      {"ciphertext of 1,048,592 bytes", nullptr, std::string(1'048'592, 'c'), 0, "service"},
      // The download's own cap for sealed input is the same: it refuses first.
      {"ciphertext of 1,048,593 bytes", nullptr, std::string(1'048'593, 'c'), 0, "download"},
      {"empty ciphertext", nullptr, std::string(), 0, "download"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SealedRunnerJob job = sealedJob("refused-" + std::to_string(++n), sealer, c.input, c.manifestBytes);
    // The change is made after sealing, so the signed manifest still describes the unchanged job.
    // An empty function means no change.
    if (c.change) c.change(job.task);
    const Run r = run(runner(), job.task);
    EXPECT_FALSE(r.result);
    // The runner reports 0.2 when it starts the sealed worker, so this step in the record tells a
    // failure in the service from one before it.
    const bool reachedService =
        std::any_of(r.progress.begin(), r.progress.end(), [](const auto& p) { return p.first == 0.2; });
    // For these two outcomes the exact error is left open; the test only requires that it came
    // from the right stage and is not the runner's own cap message.
    if (c.error == "service" || c.error == "download") {
      EXPECT_EQ(reachedService, c.error == "service") << r.error;
      EXPECT_EQ(r.error.find("exceeds its cap"), std::string::npos) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
      EXPECT_FALSE(reachedService);
    }
    EXPECT_TRUE(uploaded(job.task.id).empty());
    EXPECT_TRUE(scratchHoldsNoFile());
  }
}

TEST_F(XPCEmbeddingRunnerTest, ACancelledTaskIsRefusedUntilItsTeardown) {
  // One runner serves the whole test, because the cancelled ids and the held task are state of
  // that object.
  auto r = runner(unreachable());
  // The cancel arrives before the runner holds any task, so it has to be remembered by id for
  // prepare to refuse it.
  await(r->cancel("waiting"));
  EXPECT_THROW(await(r->prepare(plain("waiting", "[\"a\"]"))), exec::CancellationError);
  await(r->teardown());
  // Forgotten after its teardown: the same id runs again (to the unreachable service).
  EXPECT_EQ(run(r, plain("waiting", "[\"a\"]")).error, "service reached");
  // Another task's cancel does not touch the held one.
  await(r->prepare(plain("held", "[\"a\"]")));
  await(r->cancel("other"));
  try {
    await(r->execute([](double, const std::optional<std::string>&) {}));
    ADD_FAILURE() << "the service is unreachable";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "service reached");
  }
  // The cancel now names the held task, so the same execute call that got through to the connector
  // above stops with a cancellation.
  await(r->cancel("held"));
  EXPECT_THROW(await(r->execute([](double, const std::optional<std::string>&) {})), exec::CancellationError);
  await(r->teardown());
  // After the teardown no task is held, and execute fails with a RunnerError instead of a
  // cancellation.
  EXPECT_THROW(await(r->execute([](double, const std::optional<std::string>&) {})), RunnerError);
}

}  // namespace xpc_embedding_runner_test
}  // namespace tolvane
