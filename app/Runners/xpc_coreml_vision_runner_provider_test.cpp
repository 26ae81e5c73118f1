// An image-caption job from a signed assignment to its completion: the
// provider engine with the real router link against the local test
// coordinator, the caption runner in its registry, the signed model manifest
// from the coordinator, and the job run by the real service binary on the
// tiny generated vision-language model, staged and verified in the shared
// store on the way.
#include <gtest/gtest.h>

#include "app/Runners/xpc_coreml_vision_runner.h"
#include "app/Runners/xpc_mlx_vlm_runner_test_support.h"
#include "app/provider_end_to_end_test_support.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {
namespace xpc_coreml_vision_runner_provider_test {

namespace fs = std::filesystem;

class CaptionRunnerProviderTest : public ProviderEndToEndTest {
 protected:
  void SetUp() override {
    manifestRoutes_.signer().trustAsRouterKey();
    // The spawned service trusts the key that signs the model manifest.
    routerKeys_.emplace("TOLVANE_TEST_ROUTER_KEYS", manifestRoutes_.signer().routerKeyEnvironmentEntry());
    InstalledTinyVLM installed = installTinyVLM(store_);
    installed.entry["workload_id"] = XPCCoreMLVisionRunner::kWorkloadID;
    storeSnapshot_ = installed.storeSnapshot;
    manifestRoutes_.setPayload({{"models", json::Json::array({installed.entry})}});
    ProviderEndToEndTest::SetUp();
  }

  std::vector<RunnerEntry> runnerEntries() override {
    SignedManifest::Config config;
    config.executor = io_.get_executor();
    config.apiBase = coordinator_.baseUrl();
    config.clock = clock_;
    const SignedModelRunnerEnvironment env =
        tinyVLMEnvironment(computeServiceConnector(activator_, COMPUTE_SERVICE_PATH),
                           std::make_shared<SignedManifest>(std::move(config)), store_.dir().path());
    return {{XPCCoreMLVisionRunner::kWorkloadID,
             [env](asio::any_io_executor executor) { return std::make_shared<XPCCoreMLVisionRunner>(executor, env); }}};
  }

  OfferingTables offering() override {
    OfferingTables tables = testOffering();
    tables.offeredWorkloadIDs.insert(XPCCoreMLVisionRunner::kWorkloadID);
    tables.offeredModelIDsByWorkloadID[XPCCoreMLVisionRunner::kWorkloadID] = {kTinyVLMCatalogID};
    return tables;
  }

  SpawnedServiceStore store_{"caption-provider", "router-test-caption-provider"};
  ManifestRoutes manifestRoutes_{coordinator_};
  std::optional<files::testing::ScopedEnv> routerKeys_;
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  fs::path storeSnapshot_;
};

TEST_F(CaptionRunnerProviderTest, ASignedCaptionAssignmentCompletesWithTheModelsCaption) {
  startProvider();
  TaskAssignment task = makeAssignment("caption-e2e-1", XPCCoreMLVisionRunner::kWorkloadID);
  task.requirements.modelId = kTinyVLMCatalogID;
  const auto png = vlm::testing::png(12, 10, [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20), 40};
  });
  task.inlineInputJSON =
      json::Json{{"prompt", "   "}, {"max_tokens", 4000}, {"temperature", 0}, {"images_b64", {json::base64Encode(png)}}}
          .dump();
  router_.sendSigned("assign", task.toJson());
  ASSERT_TRUE(waitFrames("complete", 1, std::chrono::seconds(300)))
      << (router_.framesOfType("failed").empty() ? std::string("no terminal frame")
                                                 : router_.framesOfType("failed").back().dump());
  const json::Json complete = framesFor("complete", "caption-e2e-1").at(0);
  EXPECT_EQ(complete["payload"]["engine_used"], "coreml_vision:xpc_no_network");
  const auto result = nlohmann::json::parse(complete["payload"]["inline_result_json"].get<std::string>());
  EXPECT_EQ(complete["payload"]["metering"]["images"], 1);
  EXPECT_GT(complete["payload"]["metering"]["tokens_in"].get<double>(), 0);
  EXPECT_EQ(result["object"], "image.caption.result") << result.dump();
  EXPECT_TRUE(result["caption"].is_string()) << result.dump();
  EXPECT_TRUE(fs::is_directory(storeSnapshot_)) << "staged into the shared store";
}

TEST_F(CaptionRunnerProviderTest, SeventeenImagesAreRefusedBeforeTheService) {
  startProvider();
  TaskAssignment task = makeAssignment("caption-e2e-17", XPCCoreMLVisionRunner::kWorkloadID);
  task.requirements.modelId = kTinyVLMCatalogID;
  const auto png = vlm::testing::png(2, 2, [](int, int) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
  json::Json images = json::Json::array();
  for (int i = 0; i < 17; ++i) images.push_back(json::base64Encode(png));
  task.inlineInputJSON = json::Json{{"images_b64", images}}.dump();
  router_.sendSigned("assign", task.toJson());
  ASSERT_TRUE(waitFrames("failed", 1, std::chrono::seconds(300)));
  EXPECT_NE(router_.framesOfType("failed").back().dump().find("Image captioning accepts at most 16 images per task"),
            std::string::npos)
      << router_.framesOfType("failed").back().dump();
}

}  // namespace xpc_coreml_vision_runner_provider_test
}  // namespace tolvane::testing
