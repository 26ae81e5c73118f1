// LoRA fine-tuning from the coordinator's assignment to its committed
// result, plain and sealed: the provider host holds the coordinator's signed
// model manifest, advertises "mlx_finetune", stages the coordinator's small
// model (random 4-bit weights, byte-level tokenizer, chat template) from its
// model hub, verifies it, and trains the adapter in the real, sandboxed
// compute service.
//
// The task: every training text is one lower-case letter, "Q:" and the
// answer "Z" (then the end of text). The training loss the job reports must
// be below half of the loss the engine itself gives the same texts on the
// untrained model, and the engine, loading the returned adapter, must answer
// a chat "kQ:" with "Z" (which the untrained model does not).
#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_finetune_contract.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/provider_host_test_support.h"
#include "app/sealed_artifact_descriptor.h"
#include "compute-service/FineTune/finetune_test_support.h"
#include "engine/loading/load_model.h"
#include "engine/model_api/model.h"
#include "platform/crypto/p256.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/chat_jobs.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace finetune_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kWorkload[] = "mlx_finetune";
constexpr char kModelId[] = "phi-4-mini";
constexpr int kEndOfText = 2;
constexpr std::int64_t kIterations = 300;

std::vector<std::string> questions(int count, int first) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(std::string(1, static_cast<char>('a' + (first + i) % 26)) + "Q:Z");
  return texts;
}

json::Json trainingPayload() {
  return {{"examples", questions(12, 0)},
          {"validation_examples", questions(3, 14)},
          {"iterations", kIterations},
          {"learning_rate", 0.001},
          {"batch_size", 2},
          {"lora_layers", 2}};
}

std::unique_ptr<nerrin::Model> engine(const fs::path& model, const std::string& adapter = "") {
  nerrin::LoadOptions options;
  options.backend = "cpu";
  options.kv_cache = "f32";
  options.adapter = adapter;
  return nerrin::load_model(model.string(), options);
}

// The engine's mean next-token cross-entropy over the texts, each followed by
// the end of text: the loss training starts from.
double engineLoss(const fs::path& model, const std::vector<std::string>& texts) {
  const std::unique_ptr<nerrin::Model> m = engine(model);
  double total = 0;
  int counted = 0;
  for (const std::string& text : texts) {
    std::vector<int> tokens(text.begin(), text.end());
    tokens.push_back(kEndOfText);
    m->reset();
    const float* logits = m->prefill(tokens.data(), 1);
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const int vocab = m->vocab_size();
      const float top = *std::max_element(logits, logits + vocab);
      double sum = 0;
      for (int v = 0; v < vocab; ++v) sum += std::exp(static_cast<double>(logits[v] - top));
      total += std::log(sum) + top - logits[tokens[i]];
      ++counted;
      logits = m->decode(tokens[i]);
    }
  }
  return total / counted;
}

// The engine's greedy answer to a chat whose template joins the messages.
std::string chatAnswer(const fs::path& model, const std::string& prompt, const std::string& adapter = "") {
  const std::unique_ptr<nerrin::Model> m = engine(model, adapter);
  const std::vector<int> tokens(prompt.begin(), prompt.end());
  std::string answer;
  for (int token : m->generate(tokens, 4, nerrin::SamplingParams{}, true, nullptr, {})) {
    if (token == kEndOfText) break;
    answer.push_back(static_cast<char>(token));
  }
  return answer;
}

ControlPlaneAccount finetuneAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

class FineTuneJobEndToEndTest : public ProviderHostFixture {
 protected:
  FineTuneJobEndToEndTest() : ProviderHostFixture("finetune-e2e", finetuneAccount()) {}

  // The shipped offering leaves fine-tuning out; this test build offers it
  // for the one model the coordinator publishes.
  static void SetUpTestSuite() {
    ProviderHostFixture::SetUpTestSuite();
    GeneratedOfferingPolicy::offerForTesting(kWorkload, {kModelId});
  }

  void SetUp() override {
    ProviderHostFixture::SetUp();
    manifest_.signer().trustAsRouterKey();
    manifest_.setPayload({{"models", json::Json::array({entry_})}});
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(coordinator_.port()));
    ServedCatalogStore::shared().apply(json::Json::object());
  }

  void TearDown() override {
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  json::Json capability() {
    const auto frames = router_.framesOfType("capability");
    return frames.empty() ? json::Json::object() : frames.back()["payload"];
  }
  static bool lists(const json::Json& capability, const char* field) {
    const auto found = capability.find(field);
    return found != capability.end() && found->is_array() &&
           std::find(found->begin(), found->end(), json::Json(kWorkload)) != found->end();
  }

  // The adapter the job returned must teach the engine the answer.
  void expectTrained(const std::string& adapterBytes, double finalLoss) {
    const double initial = engineLoss(model(), questions(12, 0));
    EXPECT_LT(finalLoss, 0.5 * initial) << "the loss must fall to below half of " << initial;
    RecordProperty("initial_loss", std::to_string(initial));
    RecordProperty("final_training_loss", std::to_string(finalLoss));
    const fs::path adapter = dir_ / ("adapter-" + std::to_string(++adapters_) + ".safetensors");
    std::ofstream(adapter, std::ios::binary) << adapterBytes;
    EXPECT_NE(chatAnswer(model(), "kQ:").substr(0, 1), "Z") << "the untrained model does not know the answer";
    EXPECT_EQ(chatAnswer(model(), "kQ:", adapter.string()), "Z");
  }

  fs::path model() const { return dir_ / "coordinator-model"; }

  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  json::Json entry_ = [this] {
    finetune::writeTinyTrainableModel(model(), {.bits = 4, .groupSize = 32, .seed = 23});
    return publishSnapshot(model(), hub_, kModelId, kWorkload);
  }();
  int adapters_ = 0;
};

TEST_F(FineTuneJobEndToEndTest, APlainFineTuneTrainsAnAdapterThatTeachesTheEngineTheAnswer) {
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return lists(capability(), "runtimes"); }, 30s)) << capability().dump();

  TaskAssignment task = durableAssignment("finetune-1", kWorkload, "marketplace_standard");
  task.requirements.modelId = kModelId;
  task.inlineInputJSON = json::dump(trainingPayload());
  router_.sendSigned("assign", task.toJson());
  const auto frame = terminal("finetune-1", 600s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "mlx_finetune:xpc_no_network");
  const json::Json result = json::parse(payload.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(result["object"], "mlx.finetune.result");
  EXPECT_EQ(result["engine"], "mlx:xpc_no_network");
  EXPECT_EQ(result["model"], kModelId);
  EXPECT_EQ(result["iterations_requested"], kIterations);
  EXPECT_EQ(result["iterations_completed"], kIterations);
  EXPECT_EQ(result["training_examples"], 12);
  EXPECT_EQ(result["validation_examples"], 3);
  EXPECT_EQ(result["lora_layers"], 2);
  EXPECT_EQ(result["stopped_reason"], "iterations_complete");
  ASSERT_TRUE(result.contains("adapter_b64")) << result.dump();
  const std::vector<std::uint8_t> adapter = json::base64Decode(result["adapter_b64"].get<std::string>()).value();
  EXPECT_EQ(result["output_bytes"], adapter.size());
  EXPECT_GT(payload["metering"]["minutes"].get<double>(), 0.0);
  ASSERT_TRUE(result["final_training_loss"].is_number()) << result.dump();
  expectTrained(std::string(adapter.begin(), adapter.end()), result["final_training_loss"].get<double>());
  commit("finetune-1");
}

TEST_F(FineTuneJobEndToEndTest, ASealedFineTuneReturnsTheAdapterOnlyAsCiphertext) {
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return lists(capability(), "sealed_workloads"); }, 30s)) << capability().dump();
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const std::string taskId = "sealed-finetune-1";
  const crypto::Bytes taskKey = crypto::randomBytes(32);
  const json::Json controls = trainingPayload();
  SealedMLXFinetuneInputBundle::Payload bundle;
  bundle.modelID = kModelId;
  bundle.trainingExamples = controls["examples"].get<std::vector<std::string>>();
  bundle.validationExamples = controls["validation_examples"].get<std::vector<std::string>>();
  bundle.iterations = kIterations;
  bundle.learningRate = 0.001;
  bundle.batchSize = 2;
  bundle.loraLayerCount = 2;
  const std::string plaintext = SealedMLXFinetuneInputBundle::pack(bundle);
  constexpr std::int64_t kChunk = 4'194'304;
  const auto sealedInput = sealer.encryptInput(crypto::asBytes(plaintext), taskKey, taskId, kChunk);
  SealedExecutionManifest manifest =
      sealer.manifest(taskId, kWorkload, taskKey, sealedInput.descriptor, EnvelopeSigner::nowMs());
  manifest.modelID = kModelId;
  manifest.requiredTransport = "sealed_file";
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 8 * kChunk, kChunk};
  downloads_.serve("input-" + taskId, DownloadArtifact{200,
                                                       {{"Content-Type", "application/octet-stream"}},
                                                       std::string(sealedInput.bytes.begin(), sealedInput.bytes.end())});
  TaskAssignment task = durableAssignment(taskId, kWorkload, "sealed_marketplace");
  task.requirements.modelId = kModelId;
  task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                   coordinator_.baseUrl() + DownloadRoutes::path("input-" + taskId),
                                                   ResultUploads::url(coordinator_, taskId)};
  router_.sendSigned("assign", task.toJson());

  const auto frame = terminal(taskId, 600s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "mlx_finetune:sealed_xpc_file_v1");
  EXPECT_FALSE(payload.contains("inline_result_json"));
  const auto uploaded = uploads_.body(taskId);
  ASSERT_TRUE(uploaded);
  const std::string opened = openSealedOutput(sealer, taskKey, taskId, payload, *uploaded);
  const sealed::OutputBundleView view =
      sealed::unpackOutputBundle(opened, SealedMLXFinetuneOutputBundle::kMagic, SealedMLXFinetuneOutputBundle::kResultMaxBytes);
  const json::Json result = json::parse(std::string(view.resultJSON));
  EXPECT_EQ(result["object"], "mlx.finetune.result");
  EXPECT_EQ(result["iterations_completed"], kIterations);
  EXPECT_EQ(result["output_bytes"], view.file.size());
  EXPECT_EQ(result["content_type"], "application/octet-stream");
  // The service writes the result's keys in sorted order.
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << result.dump();
  ASSERT_TRUE(result["final_training_loss"].is_number()) << result.dump();
  expectTrained(std::string(view.file), result["final_training_loss"].get<double>());
  commit(taskId);
}

}  // namespace finetune_job
}  // namespace tolvane::testing
