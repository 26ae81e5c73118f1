// Sentence embeddings on a small word-vector file: the worker's arithmetic and
// limits, and both job methods over real connections to an in-process service.
#include "compute-service/Handlers/sentence_embedding_handlers.h"
#include "compute-service/BuiltinWorkers/sentence_embedding_worker.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/Handlers/job_table.h"
#include "compute-service/compute_service_test_support.h"
#include "compute-service/sealed_executor_key_store.h"
#include "platform/crypto/random.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::handlers {
namespace {

using Vectors = std::vector<std::pair<std::string, std::vector<float>>>;

// Builds a word-vector file from a table. The word count in the header comes from `words`, but the
// dimension is the caller's: each vector passed in must have exactly `dimension` components, or
// the header and the records disagree.
void writeVectors(const std::filesystem::path& path, std::uint32_t dimension, const Vectors& words) {
  std::string bytes = std::to_string(words.size()) + " " + std::to_string(dimension) + "\n";
  for (const auto& [word, vector] : words) {
    bytes += word + " ";
    for (float v : vector) {
      const auto bits = std::bit_cast<std::uint32_t>(v);
      // Writes each float low byte first, independent of the host's byte order.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    bytes += "\n";
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

// The fixed task ID lets a test check that the worker returns the ID it was given.
XPCEmbeddingRequest request(std::vector<std::string> inputs) {
  return XPCEmbeddingRequest{"embed-task-1", std::move(inputs)};
}

// Cancellation is signalled by throwing from this callback, so an empty function lets the work run
// to its end.
const auto kNeverCancelled = [] {};

class SystemEmbeddingWorkerTest : public ::testing::Test {
 protected:
  // "hello" and "cat" lie on the same axis with opposite signs, so a lost sign would show, while
  // "world" lies on the other axis. Lengths other than 1 make a missing scaling step visible.
  void SetUp() override {
    writeVectors(vectors_, 2, {{"hello", {3, 0}}, {"world", {0, 4}}, {"cat", {-2, 0}}});
  }
  testing::TempDir dir_{"word-vectors"};
  // Built from `dir_`, so it must stay declared after it. Tests overwrite this file when they need
  // other vectors.
  std::filesystem::path vectors_ = dir_ / "en.bin";
};

TEST_F(SystemEmbeddingWorkerTest, AveragesKnownWordsAndScalesToUnitLength) {
  // "Hello, WORLD!": mean (1.5, 2), length 2.5. "cat zebra": zebra is unknown
  // but still a token. "!!!" has no words: a zero vector. "zebra": no known word.
  const auto response = SystemEmbeddingWorker::execute(request({"Hello, WORLD!", "cat zebra", "!!!", "zebra yak"}),
                                                       vectors_, kNeverCancelled, *exec::systemClock());
  EXPECT_EQ(response.taskId, "embed-task-1");
  EXPECT_EQ(response.engineUsed, "coreml_embed:natural_language");
  // 2 + 2 + 0 + 2: unknown words count, punctuation alone does not.
  EXPECT_EQ(response.tokenCount, 6);
  EXPECT_GE(response.durationSeconds, 0);
  const std::string expected =
      R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.6,0.8]},)"
      R"({"object":"embedding","index":1,"embedding":[-1.0,0.0]},)"
      R"({"object":"embedding","index":2,"embedding":[0.0,0.0]},)"
      R"({"object":"embedding","index":3,"embedding":[0.0,0.0]}],)"
      R"("model":"apple-nl-en-300d","usage":{"prompt_tokens":6,"total_tokens":6},)"
      R"("tolvane":{"backend":"natural_language","model_id":"apple-nl-en-300d","dimensions":2,)"
      R"("compute_units":"system_decided","fallback_reason":"preferred_coreml_unavailable_or_invalid"}})";
  // Comparing the text rather than parsed JSON also fixes the order of the keys and the number
  // format, such as -1.0 instead of -1.
  EXPECT_EQ(response.inlineResultJSON, expected);
}

// Tests both sides of the size limit with the largest dimension that passes and the next one. The
// refusal must come from the estimate, before any input is embedded.
TEST_F(SystemEmbeddingWorkerTest, RefusesAResultOverItsLimitBeforeEmbedding) {
  // 4096 + 2048 x (32d + 128) passes 25,165,824 bytes from d = 380 on.
  EXPECT_EQ(SystemEmbeddingWorker::estimatedResultBytes(2'048, 379), 25'104'384u);
  // 32 x 380 + 128 = 12,288 bytes for each input, and 2,048 of them make exactly 25,165,824. The
  // fixed 4,096 bytes are what push the estimate over the limit.
  EXPECT_EQ(SystemEmbeddingWorker::estimatedResultBytes(2'048, 380), 25'169'920u);
  const std::vector<std::string> inputs(2'048, "hello");
  for (const std::uint32_t d : {379u, 380u}) {
    // Replaces the fixture's file, since the dimension is read from the file and not from the
    // request.
    writeVectors(vectors_, d, {{"hello", std::vector<float>(d, 1.0f)}});
    int embedded = 0;
    // The cancellation callback doubles as a counter: the worker calls it once for each input, so
    // the count shows how many inputs were started.
    const auto count = [&] { ++embedded; };
    if (d == 379) {
      EXPECT_NO_THROW(SystemEmbeddingWorker::execute(request(inputs), vectors_, count, *exec::systemClock()));
      EXPECT_EQ(embedded, 2'048);
    } else {
      // Caught by hand instead of with EXPECT_THROW, because the domain and code of the error are
      // checked as well.
      try {
        SystemEmbeddingWorker::execute(request(inputs), vectors_, count, *exec::systemClock());
        ADD_FAILURE() << "d = 380 passed";
      } catch (const contracts::ContractError& e) {
        EXPECT_EQ(e.domain(), "XPCEmbeddingContractError");
        EXPECT_EQ(e.code(), static_cast<int>(XPCEmbeddingContractError::resultTooLarge));
      }
      // Zero shows that the limit was applied before the loop over the inputs began.
      EXPECT_EQ(embedded, 0);
    }
  }
}

// Goes through the worker's failures in turn: no vector file, an invalid request, cancellation and
// a result that cannot be encoded. The first and last are the worker's own errors and differ by
// their code.
TEST_F(SystemEmbeddingWorkerTest, ErrorsOfTheWorker) {
  // No word vectors on this machine.
  try {
    // This path lies in the test's own directory and is never written, so the file is sure to be
    // missing.
    SystemEmbeddingWorker::execute(request({"hello"}), dir_ / "absent.bin", kNeverCancelled, *exec::systemClock());
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), "TolvaneComputeService.SystemEmbeddingWorker.WorkerError");
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.description(), "NLEmbedding(.english) unavailable in isolated worker");
  }
  // A request that breaks its contract.
  EXPECT_THROW(SystemEmbeddingWorker::execute(request({""}), vectors_, kNeverCancelled, *exec::systemClock()),
               contracts::ContractError);
  // Cancelled before the first input.
  EXPECT_THROW(SystemEmbeddingWorker::execute(
                   request({"hello"}), vectors_, [] { throw exec::CancellationError(); }, *exec::systemClock()),
               exec::CancellationError);
  // A non-finite component is not written as null.
  writeVectors(vectors_, 2, {{"hello", {std::numeric_limits<float>::infinity(), 1}}});
  // The file now holds only "hello" with an infinite first component, which carries through the
  // average into the result.
  try {
    SystemEmbeddingWorker::execute(request({"hello"}), vectors_, kNeverCancelled, *exec::systemClock());
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.description(), "isolated embedding worker could not encode its result");
  }
}

// Adds the service's job table to the worker's fixture, so the same vectors can be used through
// both job methods.
class SentenceEmbeddingHandlersTest : public SystemEmbeddingWorkerTest {
 protected:
  std::shared_ptr<const ComputeService::JobTable> jobs(const std::filesystem::path& vectors) const {
    // Works on a copy of the service's table: the two embedding entries are replaced to read the
    // test's file, while the other methods and the shared table stay as they are.
    auto table = std::make_shared<ComputeService::JobTable>(*computeServiceJobTable());
    (*table)["executeEmbedding:reply:"] = plainHandler(sentenceEmbeddingKind(vectors));
    (*table)["executeSealedEmbedding:reply:"] = sealedHandler(sealedSentenceEmbeddingKind(vectors));
    return table;
  }
  testing::FrameEnvironment environment_;
};

// Follows a plain request through the connection and back, checking that the worker's figures
// survive the encoding on both sides.
TEST_F(SentenceEmbeddingHandlersTest, PlainEmbeddingAnswersTheWorkersResponse) {
  testing::FrameSession session(jobs(vectors_));
  const auto outcome =
      session.call("executeEmbedding:reply:", testing::FrameSession::request(request({"hello world"}).encode()));
  // Stops the test here on a refusal, since the lines below read the reply's text. The domain and
  // code are printed to show which error came back.
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  const auto response = XPCEmbeddingResponse::fromJson(json::parse(outcome.text()));
  EXPECT_EQ(response.engineUsed, "coreml_embed:natural_language");
  EXPECT_EQ(response.tokenCount, 2);
  // A text search, so the vector must appear exactly as the worker writes it, without spaces.
  EXPECT_NE(response.inlineResultJSON.find(R"("embedding":[0.6,0.8])"), std::string::npos);
}

// Checks that an error's domain and code reach the caller unchanged in kind, whichever stage
// refuses the job.
TEST_F(SentenceEmbeddingHandlersTest, PlainRefusals) {
  struct Case {
    const char* name;
    std::string body;
    bool vectorsPresent;
    std::string domain;
    int code;
  };
  // Each case fails one stage later: the body cannot be parsed, then the parsed request breaks its
  // contract on the empty second text, then a valid request meets a missing vector file.
  const Case cases[] = {
      {"not JSON", "{", true, "TolvaneComputeService.ComputeServiceError", 1},
      {"contract broken", request({"hello", ""}).encode(), true, "XPCEmbeddingContractError", 1},
      {"no word vectors", request({"hello"}).encode(), false,
       "TolvaneComputeService.SystemEmbeddingWorker.WorkerError", 0},
  };
  for (const Case& c : cases) {
    // Each case gets its own session, because the vector path is fixed when the job table is
    // built.
    testing::FrameSession session(jobs(c.vectorsPresent ? vectors_ : dir_ / "absent.bin"));
    const auto outcome = session.call("executeEmbedding:reply:", testing::FrameSession::request(c.body));
    EXPECT_FALSE(outcome.message) << c.name;
    EXPECT_EQ(outcome.domain, c.domain) << c.name;
    EXPECT_EQ(outcome.code, c.code) << c.name;
  }
}

// Seals a request, sends it through the connection and opens the answer with the same data key.
TEST_F(SentenceEmbeddingHandlersTest, SealedEmbeddingAnswersOnlyTheCoordinatorOpens) {
  // The service runs in this process, so the sealer can take the public key straight from the key
  // store instead of asking for it over the connection.
  testing::TestSealer sealer(SealedExecutorKeyStore::loadOrCreatePrivateKey().publicKey());
  // Needed before the call, because the manifest below is signed by this signer.
  sealer.signer().trustAsRouterKey();
  const crypto::Bytes dek = crypto::randomBytes(32);
  const std::string taskID = "sealed-embed-1";
  // Here the texts sit under an "input" key of an object.
  const std::string plaintext = R"({"input":["Hello world","cat"]})";
  const auto input = sealer.encryptInput(crypto::asBytes(plaintext), dek, taskID, 1'048'576);
  SealedExecutionManifest manifest =
      sealer.manifest(taskID, "coreml_embed", dek, input.descriptor, testing::EnvelopeSigner::nowMs());
  manifest.requiredTransport = "memory_messages";
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 16'777'232, 16'777'216};
  SealedXPCEmbeddingRequest sealedRequest;
  sealedRequest.signedManifestJSON = sealer.sign(manifest.toJson());
  sealedRequest.inputCiphertext = std::string(input.bytes.begin(), input.bytes.end());
  testing::FrameSession session(jobs(vectors_));
  const auto outcome =
      session.call("executeSealedEmbedding:reply:", testing::FrameSession::request(sealedRequest.encode()));
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  const auto response = SealedXPCEmbeddingResponse::fromJson(json::parse(outcome.text()));
  EXPECT_EQ(response.taskID, taskID);
  EXPECT_EQ(response.engineUsed, "coreml_embed:sealed_xpc_v1");
  // Two tokens from "Hello world" and one from "cat".
  EXPECT_EQ(response.tokenCount, 3);
  EXPECT_EQ(outcome.text().find("0.6"), std::string::npos) << "no plaintext in the reply";
  // Opening needs the same data key, task ID and attempt number that the manifest was made with.
  const auto opened = sealer.decryptOutput(crypto::asBytes(response.outputCiphertext), response.outputDescriptor, dek,
                                           taskID, manifest.attempt);
  const auto doc = json::parse(std::string(opened.begin(), opened.end()));
  EXPECT_EQ(doc["data"][0]["embedding"], nlohmann::json::parse("[0.6,0.8]"));
  // "cat" is (-2, 0), which divided by its length 2 keeps its sign.
  EXPECT_EQ(doc["data"][1]["embedding"], nlohmann::json::parse("[-1.0,0.0]"));
}

}  // namespace
}  // namespace tolvane::handlers
