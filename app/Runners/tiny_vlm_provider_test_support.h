// A provider end to end with one runner of the tiny vision-language model in
// its registry: the signed model manifest offering the model for the
// runner's workload from the local coordinator, the runner on the real
// service binary, and the model staged into the shared store on the way.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Runners/xpc_mlx_vlm_runner_test_support.h"
#include "app/provider_end_to_end_test_support.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "platform/files/scoped_env.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {

template <class Runner>
class TinyVLMProviderTest : public ProviderEndToEndTest {
 protected:
  // The workload's id keeps this test's store and signer apart from the others'.
  TinyVLMProviderTest()
      : store_(std::string(Runner::kWorkloadID) + "-provider",
               "router-test-" + std::string(Runner::kWorkloadID) + "-provider") {}

  void SetUp() override {
    manifestRoutes_.signer().trustAsRouterKey();
    // The spawned service trusts the key that signs the model manifest; set
    // after this process built its own trusted table.
    routerKeys_.emplace("TOLVANE_TEST_ROUTER_KEYS", manifestRoutes_.signer().routerKeyEnvironmentEntry());
    InstalledTinyVLM installed = installTinyVLM(store_);
    installed.entry["workload_id"] = Runner::kWorkloadID;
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
    return {{Runner::kWorkloadID,
             [env](asio::any_io_executor executor) { return std::make_shared<Runner>(executor, env); }}};
  }

  OfferingTables offering() override {
    OfferingTables tables = testOffering();
    tables.offeredWorkloadIDs.insert(Runner::kWorkloadID);
    tables.offeredModelIDsByWorkloadID[Runner::kWorkloadID] = {kTinyVLMCatalogID};
    return tables;
  }

  // An assignment of the runner's workload for the tiny model.
  TaskAssignment tinyVLMAssignment(const std::string& id) {
    TaskAssignment task = makeAssignment(id, Runner::kWorkloadID);
    task.requirements.modelId = kTinyVLMCatalogID;
    return task;
  }
  // The provider started and the router's assignment of the tiny model with
  // `input` completed (completes()).
  ::testing::AssertionResult completesAssignment(const std::string& id, const json::Json& input) {
    startProvider();
    TaskAssignment task = tinyVLMAssignment(id);
    task.inlineInputJSON = input.dump();
    router_.sendSigned("assign", task.toJson());
    return completes();
  }
  // One complete frame within 300 s; else the last failed frame, or that no
  // terminal frame came.
  ::testing::AssertionResult completes() {
    if (waitFrames("complete", 1, std::chrono::seconds(300))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (router_.framesOfType("failed").empty()
                                                 ? std::string("no terminal frame")
                                                 : router_.framesOfType("failed").back().dump());
  }

  SpawnedServiceStore store_;
  ManifestRoutes manifestRoutes_{coordinator_};
  std::optional<files::testing::ScopedEnv> routerKeys_;
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  std::filesystem::path storeSnapshot_;
};

}  // namespace tolvane::testing
