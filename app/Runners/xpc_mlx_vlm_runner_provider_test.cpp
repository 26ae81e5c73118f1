// A vision-language job from a signed assignment to its completion: the
// provider engine with the real router link against the local test
// coordinator, the real runner in its registry, the signed model manifest
// from the coordinator and the job run by the real service binary on a tiny
// generated model.
#include <gtest/gtest.h>

#include "app/Runners/xpc_mlx_vlm_runner.h"
#include "app/Runners/xpc_mlx_vlm_runner_test_support.h"
#include "app/provider_end_to_end_test_support.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {
namespace xpc_mlx_vlm_runner_provider_test {

namespace fs = std::filesystem;

class XPCMLXVLMRunnerProviderTest : public ProviderEndToEndTest {
 protected:
  void SetUp() override {
    manifestRoutes_.signer().trustAsRouterKey();
    // The spawned service trusts the key that signs the model manifest; set
    // after this process built its own trusted table.
    routerKeys_.emplace("TOLVANE_TEST_ROUTER_KEYS", manifestRoutes_.signer().routerKeyEnvironmentEntry());
    const InstalledTinyVLM installed = installTinyVLM(store_);
    storeSnapshot_ = installed.storeSnapshot;
    manifestRoutes_.setPayload({{"models", json::Json::array({installed.entry})}});
    ProviderEndToEndTest::SetUp();
  }

  std::vector<RunnerEntry> runnerEntries() override {
    SignedManifest::Config config;
    config.executor = io_.get_executor();
    config.apiBase = coordinator_.baseUrl();
    config.clock = clock_;
    const SignedModelRunnerEnvironment env = tinyVLMEnvironment(
        computeServiceConnector(activator_, COMPUTE_SERVICE_PATH),
        std::make_shared<SignedManifest>(std::move(config)), store_.dir().path());
    return {{XPCMLXVLMRunner::kWorkloadID, [env](asio::any_io_executor executor) {
               return std::make_shared<XPCMLXVLMRunner>(executor, env);
             }}};
  }

  OfferingTables offering() override {
    OfferingTables tables = testOffering();
    tables.offeredWorkloadIDs.insert("mlx_vlm");
    tables.offeredModelIDsByWorkloadID["mlx_vlm"] = {kTinyVLMCatalogID};
    return tables;
  }

  SpawnedServiceStore store_{"vlm-provider", "router-test-vlm-provider"};
  ManifestRoutes manifestRoutes_{coordinator_};
  std::optional<files::testing::ScopedEnv> routerKeys_;
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  fs::path storeSnapshot_;
};

TEST_F(XPCMLXVLMRunnerProviderTest, ASignedVisionLanguageAssignmentCompletesWithTheModelsAnswer) {
  startProvider();
  TaskAssignment task = makeAssignment("vlm-e2e-1", "mlx_vlm");
  task.requirements.modelId = kTinyVLMCatalogID;
  const auto png = vlm::testing::png(12, 10, [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20), 40};
  });
  task.inlineInputJSON =
      json::Json{{"prompt", "Read the page."}, {"max_tokens", 16}, {"temperature", 0}, {"image_b64", json::base64Encode(png)}}
          .dump();
  router_.sendSigned("assign", task.toJson());
  ASSERT_TRUE(waitFrames("complete", 1, std::chrono::seconds(300)))
      << (router_.framesOfType("failed").empty() ? std::string("no terminal frame")
                                                 : router_.framesOfType("failed").back().dump());
  const json::Json complete = framesFor("complete", "vlm-e2e-1").at(0);
  EXPECT_EQ(complete["payload"]["engine_used"], "mlx_vlm:xpc_no_network");
  const auto result = nlohmann::json::parse(complete["payload"]["inline_result_json"].get<std::string>());
  EXPECT_EQ(result["object"], "vlm.result");
  EXPECT_EQ(complete["payload"]["metering"]["images"], 1);
  EXPECT_TRUE(fs::is_directory(storeSnapshot_)) << "staged into the shared store";
}

}  // namespace xpc_mlx_vlm_runner_provider_test
}  // namespace tolvane::testing
