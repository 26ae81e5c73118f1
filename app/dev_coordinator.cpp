#include "app/dev_coordinator.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "app/Models/generated_offering_policy.h"
#include "app/Networking/control_plane_environment.h"
#include "app/routine_manager.h"
#include "app/Security/model_artifact_hosts.h"
#include "platform/http/tls_settings.h"
#include "platform/posix/test_build_settings.h"
#include "platform/json/strict_json.h"

namespace tolvane {

DevCoordinator DevCoordinator::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string text;
  text.resize(kMaxBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxBytes) throw std::runtime_error(path + " is larger than 64 KiB");
  const json::Json object = json::parse(text);
  DevCoordinator dev;
  dev.apiBase = object.at("api_base").get<std::string>();
  dev.apiPort = object.at("api_port").get<std::uint16_t>();
  dev.routerURL = object.at("router_url").get<std::string>();
  dev.routerPort = object.at("router_port").get<std::uint16_t>();
  dev.certificateAuthorities = object.at("certificate_authorities").get<std::vector<std::string>>();
  dev.routerKeys = object.at("router_keys").get<std::string>();
  if (object.contains("email") != object.contains("password")) {
    throw std::runtime_error(path + " names an e-mail address without a password or the other way round");
  }
  if (object.contains("email")) {
    dev.email = object.at("email").get<std::string>();
    dev.password = object.at("password").get<std::string>();
  }
  if (object.contains("model_hub_port")) dev.modelHubPort = object.at("model_hub_port").get<std::uint16_t>();
  if (object.contains("test_offering")) {
    for (const auto& [workload, models] : object.at("test_offering").items()) {
      for (const auto& [model, profile] : models.items()) {
        const auto* pin = GeneratedOfferingPolicy::snapshotPin(model);
        if (!pin) throw std::runtime_error(path + " offers " + model + ", which has no pin");
        ModelResourceProfile measured;
        measured.revision = pin->revision;
        measured.minimumMemoryGB = profile.at("minimum_memory_gb").get<std::int64_t>();
        measured.minimumGPUCores = 1;
        measured.weightsBytes = profile.at("weights_bytes").get<std::int64_t>();
        measured.kvBytesPerToken = profile.at("kv_bytes_per_token").get<std::int64_t>();
        dev.testOffering.push_back({workload, model, measured});
      }
    }
  }
  return dev;
}

void DevCoordinator::use(ProviderHostOptions& options, std::shared_ptr<exec::Clock> clock) const {
  ControlPlaneEnvironment::setTestingOverride(
      ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", apiPort, routerPort});
  for (const auto& pem : certificateAuthorities) http::addTestingTrustAnchor(pem);
  ::setenv("TOLVANE_TEST_ROUTER_KEYS", routerKeys.c_str(), 1);
  ::setenv("TOLVANE_DEV_HOST_ALLOWLIST", "127.0.0.1", 0);
  // Model files come from the coordinator's hub under names that never resolve.
  if (modelHubPort) ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(*modelHubPort));
  options.apiBase = boost::urls::url(apiBase);
  options.routerURL = routerURL;
  // The local run's job; the shipped offering does not list it.
  options.extraOfferedWorkloads = {"cpu_bench"};
  // The compute service gates a job's memory on the same profiles: it learns
  // them from the environment it inherits.
  std::string profiles;
  for (const auto& offer : testOffering) {
    GeneratedOfferingPolicy::offerForTesting(offer.workload, {offer.model});
    GeneratedModelResourceProfiles::addForTesting(offer.model, offer.profile);
    profiles += (profiles.empty() ? "" : ";") + GeneratedModelResourceProfiles::encodeForTesting(offer.model, offer.profile);
  }
  if (!profiles.empty()) ::setenv(posix::testBuildSettingVariable(posix::TestBuildSetting::modelProfiles), profiles.c_str(), 1);
  // A development machine's disk is seldom encrypted, and the run follows a
  // build that keeps it busy: encryption and an idle owner are assumed. The
  // storage rule still applies to the folders the run gives (memory-backed
  // ones pass in test builds), and so do the owner's schedule, power and
  // thermal rules.
  options.environment.fileVault = [](bool) { return FileVaultState::on; };
  options.environment.runConditions = [clock = std::move(clock)](const RoutineConfig& config,
                                              const std::optional<LiveTelemetry>& telemetry) {
    LiveTelemetry idle = telemetry.value_or(LiveTelemetry{});
    idle.userIdleKnown = true;
    idle.userIdleSeconds = std::numeric_limits<double>::infinity();
    return RoutineManager::shouldAcceptWork(config, idle, *clock);
  };
}

}  // namespace tolvane
