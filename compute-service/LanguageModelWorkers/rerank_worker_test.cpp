/*
 * Runs executeRerank() end to end on a tiny model written to a temporary folder, with a virtual
 * clock and a real resident store. The fixture's environment replaces verification, copying and
 * loading with lambdas that count calls, so the tests can tell a resident hit from a fresh load
 * and a refusal from a late failure. One fixture's jobs share its store, so the order of jobs
 * inside a test matters.
 */
#include "compute-service/LanguageModelWorkers/rerank_worker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/Security/verified_model_store.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/resident_model_store.h"
#include "engine/testing/temp_dir.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane::lm {
namespace {

// The tree hash is computed from the file list alone, so descriptors for different frameworks
// still have the same hash.
ModelSnapshotDescriptor rerankDescriptor(std::string framework) {
  std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, 'c'), 10, {}, {}, {}, {}}};
  return ModelSnapshotDescriptor(std::move(framework), "tolvane/reranker", std::string(40, '0'), files,
                                 ModelSnapshotDescriptor::canonicalTreeSHA256(files));
}

// A tiny Qwen3-layout reranker whose tokenizer knows "yes" and "no".
struct RerankWorkerTest : ::testing::Test {
  exec::VirtualClock clock;
  nerrin::testing::TempDir model;
  ResidentModelStore resident;
  // Read when verify runs, not when the environment is built; a test changes it before starting
  // its job.
  std::string framework = "MLXRerank";
  int copies = 0;
  int loads = 0;

  void SetUp() override { testing::writeChainModel(model.path(), {.pieces = {"yes", "no"}, .qwen3 = true}); }

  // The lambdas capture the fixture, and the store and clock are held by reference, so the
  // environment must not outlive the test.
  RerankWorkerEnvironment environment() {
    return {[this](const XPCMLXRerankRequest&) { return rerankDescriptor(framework); },
            [this](const ModelSnapshotDescriptor&) {
              ++copies;
              return std::filesystem::path(model.path());  // removed by the clean-up like a private copy
            },
            [this](const std::filesystem::path& dir) {
              ++loads;
              return EngineModel::load(dir.string(), {.maxRows = 1});
            },
            resident, clock, {}};
  }

  XPCMLXRerankRequest request(std::optional<std::string> instruction = std::nullopt) {
    XPCMLXRerankRequest r;
    r.taskID = "5f0c7a2e-91b4-4d6e-8a3f-0b1c2d3e4f50";
    r.modelID = "reranker";
    // The replaced verify ignores the request, so this manifest is not what selects the
    // descriptor.
    r.signedManifestJSON = "{\"signed\":true}";
    r.query = "capital of Norway";
    r.documents = {"Oslo is the capital.", "Bananas are yellow.", "Norway has fjords."};
    r.instruction = std::move(instruction);
    return r;
  }
};

TEST_F(RerankWorkerTest, ScoresInDocumentOrderWithTheDefaultInstruction) {
  const XPCMLXRerankResponse plain = executeRerank(request(), true, environment());
  const nlohmann::json doc = nlohmann::json::parse(plain.inlineResultJSON);
  ASSERT_EQ(doc["results"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doc["results"][i]["index"], i);
    const double score = doc["results"][i]["relevance_score"];
    // The score is a probability, so only its range is checked; the random-free ordering of
    // documents is covered by the index check above.
    EXPECT_TRUE(score >= 0 && score <= 1);
  }
  EXPECT_EQ(plain.inlineResultJSON.substr(0, 46), R"({"object":"list","model":"reranker","results":)");
  EXPECT_NE(plain.inlineResultJSON.find(R"("usage":{"prompt_tokens":)"), std::string::npos);
  EXPECT_NE(plain.inlineResultJSON.find(R"("tolvane":{"backend":"mlx_rerank","model_id":"reranker","truncated_documents":0}})"),
            std::string::npos);
  EXPECT_EQ(plain.engineUsed, "mlx_rerank:mlx_llm");
  EXPECT_EQ(doc["usage"]["prompt_tokens"], plain.tokenCount);
  // The default instruction is the one scored when none is given.
  SetUp();
  // Same model id and tree hash as the first job, so the instruction is the only input that
  // differs and equal token counts show that the default was used.
  const XPCMLXRerankResponse spelled = executeRerank(request(kDefaultRerankInstruction), true, environment());
  EXPECT_EQ(spelled.tokenCount, plain.tokenCount);
  SetUp();
  const XPCMLXRerankResponse other = executeRerank(request("Find it"), true, environment());
  // "Find it" is shorter than the default instruction while query and documents are unchanged, so
  // the count must drop.
  EXPECT_LT(other.tokenCount, plain.tokenCount);
}

TEST_F(RerankWorkerTest, SecondJobIsAResidentHit) {
  EXPECT_EQ(executeRerank(request(), true, environment()).residentHit, false);
  EXPECT_EQ(executeRerank(request(), true, environment()).residentHit, true);
  // The load count confirms the flag: two jobs ran, but the loader was called once.
  EXPECT_EQ(loads, 1);
}

TEST_F(RerankWorkerTest, OtherFrameworkIsRefusedBeforeAnyCopy) {
  framework = "mlx";
  try {
    executeRerank(request(), true, environment());
    ADD_FAILURE() << "no error";
  } catch (const VerifiedModelStore::StoreError& e) {
    EXPECT_EQ(e.kind(), VerifiedModelStore::StoreError::Kind::modelUnavailable);
    EXPECT_STREQ(e.what(), "Requested verified model is unavailable");
  }
  // Zero copies and loads pin the order of steps: the framework check comes after verification but
  // before the store is touched or files are written.
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(loads, 0);
}

// A chat model resident under the chat key is not reused: it is evicted.
TEST_F(RerankWorkerTest, ChatModelUnderTheChatKeyIsEvicted) {
  bool evicted = false;
  resident.keep(EngineModel::load(model.path(), {.maxRows = 1}),
                ResidentModelStore::key("mlx_llm", "reranker", rerankDescriptor("MLXRerank").treeSHA256),
                [&] { evicted = true; });
  SetUp();
  // Model id and tree hash equal those of the kept model, so only the workload part, "mlx_llm"
  // against "mlx_rerank", separates the keys. The miss then evicts the chat model before loading.
  EXPECT_EQ(executeRerank(request(), true, environment()).residentHit, false);
  EXPECT_TRUE(evicted);
}

}  // namespace
}  // namespace tolvane::lm
