// Image captioning from the coordinator's signed assignment to its committed
// result, through the provider host and its runner registry: the signed
// model manifest names the tiny generated vision-language model under the
// catalogue's "glm-ocr" pin, the runner stages it from the coordinator's
// model hub and verifies it, and the real, sandboxed compute service (its
// "vision" module) captions the image. Plain and sealed.
#include <gtest/gtest.h>

#include "app/Execution/vision_ocr_payload.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/model_hub_test_support.h"
#include "app/provider_host_test_support.h"
#include "app/sealed_job_test_support.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/tiny_vision_model_test_support.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/hub_snapshot.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace caption_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kWorkload[] = "coreml_vision";
constexpr char kModel[] = "glm-ocr";

// Lists the workload as sealed for this account, which the second half of the test relies on.
ControlPlaneAccount captionAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

// Writes the model to disk first, then takes the snapshot of that folder under the catalogue's
// repo and revision, so the served paths match what the runner requests for this pin. Returns the
// row that the signed manifest must carry for the same files.
json::Json publishTinyVisionModel(const fs::path& directory, ModelHubRoutes& hub) {
  vlm::testing::writeTinyVisionModel(directory.string());
  const MLXCatalogEntry pin = *MLXModelCatalog::entry(kModel);
  const HubSnapshot snapshot = HubSnapshot::fromFolder(directory, kModel, kWorkload, "MLXVLM", pin.repo, pin.revision);
  snapshot.serveOn(hub);
  return snapshot.manifestRow();
}

std::string png() {
  const auto bytes = vlm::testing::png(12, 10, [](int x, int y) {
    // With x up to 11 and y up to 9 the products reach 220 and 180, so they fit a byte; a larger
    // image would need a smaller factor.
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20), 40};
  });
  return std::string(bytes.begin(), bytes.end());
}

class CaptionRunnerJobEndToEndTest : public ProviderHostFixture {
 protected:
  CaptionRunnerJobEndToEndTest() : ProviderHostFixture("caption-e2e", captionAccount()) {}

  // The manifest and the offering are set up before the test starts the host.
  void SetUp() override {
    ProviderHostFixture::SetUp();
    serveModelsFromLocalHub(manifest_, json::Json::array({entry_}), coordinator_.port());
    // The build's offering does not list captioning; the test build offers it.
    GeneratedOfferingPolicy::offerForTesting(kWorkload, {kModel});
  }

  // The base teardown runs first, while the host override is still in place; clearing it
  // afterwards keeps it from reaching later tests in this process.
  void TearDown() override {
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  // Waits for the task's terminal frame and returns its payload, or nullopt after recording a
  // failure. It uses EXPECT because gtest's ASSERT macros need a void function; callers assert on
  // the result before reading it.
  std::optional<json::Json> completed(const std::string& taskId) {
    const auto frame = terminal(taskId, 300s);
    EXPECT_TRUE(frame) << "no terminal frame";
    if (frame) EXPECT_EQ((*frame)["type"], "complete") << frame->dump();
    if (!frame || (*frame)["type"] != "complete") return std::nullopt;
    return (*frame)["payload"];
  }

  // The members from here on initialise in declaration order, before SetUp runs: the service keys
  // need manifest_, and entry_ needs hub_, so neither may move above what it uses.
  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  // Assignments and the manifest are signed by different signers, so the service is given both
  // keys, joined by a comma.
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  json::Json entry_ = publishTinyVisionModel(dir_ / "coordinator-model", hub_);
};

TEST_F(CaptionRunnerJobEndToEndTest, APlainAndASealedCaptionComplete) {
  startOnAServingMachine({kWorkload});

  TaskAssignment plain = durableAssignment("caption-1", kWorkload, "marketplace_standard");
  plain.requirements.modelId = std::string(kModel);
  // The plain job carries its image inside the assignment, as base64 in a JSON string.
  plain.inlineInputJSON = json::dump(json::Json{{"image_b64", json::base64Encode(png())}, {"max_tokens", 16}});
  router_.sendSigned("assign", plain.toJson());
  const auto payload = completed("caption-1");
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["engine_used"], "coreml_vision:xpc_no_network");
  EXPECT_EQ((*payload)["metering"]["images"], 1);
  // The result is a JSON document stored as a string inside the payload, hence the second parse.
  const json::Json result = json::parse((*payload)["inline_result_json"].get<std::string>());
  EXPECT_EQ(result["object"], "image.caption.result");
  // A hit on the pinned revision's config.json shows that the model was fetched here and not taken
  // from a copy already on the machine.
  EXPECT_EQ(hub_.hits("/" + MLXModelCatalog::entry(kModel)->repo + "/resolve/" +
                      MLXModelCatalog::entry(kModel)->revision + "/config.json") > 0,
            true)
      << "staged from the coordinator's hub";
  commit("caption-1");

  // The input is sealed to the executor's key, which the control plane learns some time after the
  // host starts, so sealing has to wait for it.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const std::string image = png();
  // The sealed input uses a binary encoding that pairs the options with named files, so the image
  // goes in as raw bytes.
  const std::vector<std::uint8_t> plaintext = XPCVisionOCRPayload::encode(
      {{"model_id", kModel}, {"prompt", "Describe it."}, {"max_tokens", 16}, {"temperature", 0}},
      {{"a.png", std::vector<std::uint8_t>(image.begin(), image.end())}});
  const std::string taskId = "sealed-caption-1";
  const SealedJob job =
      sealedJob(sealer, crypto::ByteView(plaintext.data(), plaintext.size()),
                {taskId, kWorkload, 4'210'688, "input-" + taskId, std::string(kModel)}, coordinator_, downloads_);
  // A reference into job, which must outlive the decryption below.
  const crypto::Bytes& taskKey = job.taskKey;
  router_.sendSigned("assign", job.task.toJson());
  const auto sealedPayload = completed(taskId);
  ASSERT_TRUE(sealedPayload);
  // The suffix tells the two routes apart: the plain job above reports xpc_no_network.
  EXPECT_EQ((*sealedPayload)["engine_used"], "coreml_vision:sealed_xpc_file_v1");
  const auto uploaded = uploads_.body(taskId);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->find("image.caption.result"), std::string::npos) << "the app uploads ciphertext only";
  // The missing marker alone would also fit a wrong upload; opening it with the same sealer, task
  // key and task id shows that it is the caption result.
  const json::Json opened = json::parse(openSealedOutput(sealer, taskKey, taskId, *sealedPayload, *uploaded));
  EXPECT_EQ(opened["object"], "image.caption.result");
  commit(taskId);
}

}  // namespace caption_job
}  // namespace tolvane::testing
