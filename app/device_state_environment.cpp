#include "app/device_state_environment.h"

#include <filesystem>
#include <stdexcept>

#include "app/Capability/lane_availability.h"
#include "platform/defaults/defaults.h"
#include "app/Capability/live_telemetry_sampler.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_cache_notice.h"
#include "app/Networking/artifact_upload.h"
#include "app/api_client.h"
#include "app/error_presenter.h"
#include "platform/dbus/power_assertion.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane {

ProviderControlPlane ProviderControlPlane::over(std::shared_ptr<const APIClient> client) {
  ProviderControlPlane plane;
  plane.enroll = [client](std::string token, CapabilityProfile capability) {
    return client->enroll(std::move(token), std::move(capability));
  };
  plane.registerKey = [client](std::string token, std::string deviceId, SealedExecutorKeyRegistration registration) {
    return client->registerSealedExecutorKey(std::move(token), std::move(deviceId), std::move(registration));
  };
  plane.challengeKey = [client](std::string token, std::string keyId, std::string deviceId) {
    return client->challengeSealedExecutorKey(std::move(token), std::move(keyId), std::move(deviceId));
  };
  plane.proveKey = [client](std::string token, std::string keyId, SealedExecutorKeyProofRequest proof) {
    return client->proveSealedExecutorKey(std::move(token), std::move(keyId), std::move(proof));
  };
  return plane;
}

DeviceStateEnvironment DeviceStateEnvironment::withSystemDefaults(asio::any_io_executor) && {
  DeviceStateEnvironment env = std::move(*this);
  if (!env.clock) throw std::invalid_argument("DeviceStateEnvironment: a clock is required");
  if (!env.prober) env.prober.emplace(CapabilityProber::HostProbes::system(env.clock));
  if (!env.telemetrySampler) {
    env.telemetrySampler =
        std::make_shared<LiveTelemetrySampler>(LiveTelemetrySampler::HostProbes::system(env.clock), env.clock);
  }
  if (!env.fileVault) {
    auto status = std::make_shared<FileVaultStatus>(env.clock);
    env.fileVault = [status](bool force) { return status->state(force); };
  }
  if (!env.posture) {
    auto posture = std::make_shared<SecurityPosture>(env.clock);
    env.posture = [posture] { return posture->report(false); };
  }
  if (!env.storageEligible) {
    env.storageEligible = [] {
      try {
        TaskScratch::assertDefaultStorageEligible();
        SensitiveStoragePolicy::validateCustomerWritableDirectory(std::filesystem::temp_directory_path());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
  }
  if (!env.isOnBattery) env.isOnBattery = [] { return RoutineManager::isOnBattery(); };
  if (!env.runConditions) {
    auto clock = env.clock;
    env.runConditions = [clock](const RoutineConfig& config, const std::optional<LiveTelemetry>& telemetry) {
      return RoutineManager::shouldAcceptWork(config, telemetry, *clock);
    };
  }
  if (!env.keepAwakeAcquire) env.keepAwakeAcquire = [](const std::string& reason) { PowerAssertion::shared().acquire(reason); };
  if (!env.keepAwakeRelease) env.keepAwakeRelease = [] { PowerAssertion::shared().release(); };
  if (!env.keepAwakeReleaseAll) env.keepAwakeReleaseAll = [] { PowerAssertion::shared().releaseAll(); };
  if (!env.scratchRoot) env.scratchRoot = []() -> std::optional<std::filesystem::path> { return TaskScratch::rootDir(); };
  if (!env.laneGeneration) {
    auto lanes = std::make_shared<LaneAvailability>(defaults::Defaults::standard(), env.clock);
    env.laneGeneration = [lanes] {
      lanes->expireElapsed();
      return static_cast<std::int64_t>(lanes->generation());
    };
  }
  if (!env.upload) {
    env.upload = [](std::string bytes, std::string contentType, std::string target) {
      return ArtifactUpload::upload(std::move(bytes), std::move(contentType), std::move(target));
    };
  }
  // The same gate the models page and the reset remove under.
  if (!env.beginModelCacheUse) env.beginModelCacheUse = [] { return std::shared_ptr<void>(ModelCacheAccess::shared().beginUse()); };
  if (!env.presentFailure) env.presentFailure = [](const std::string& reason) { return ErrorPresenter::present(reason).message; };
  if (!env.resolvableModelIds) env.resolvableModelIds = [] { return CapabilityProber::resolvableModelIds(); };
  if (!env.advertisedModelIds) {
    // The resolvable ids the owner did not turn off for auto-download.
    env.advertisedModelIds = [resolvable = env.resolvableModelIds]() -> std::optional<std::set<std::string>> {
      const std::vector<std::string> kept = ModelAutoDownloadPolicy::shared().advertisedModelIDs(resolvable());
      return std::set<std::string>(kept.begin(), kept.end());
    };
  }
  if (!env.observeModelCache) {
    env.observeModelCache = [](std::function<void()> observer) { return ModelCacheNotice::shared().observe(std::move(observer)); };
  }
  return env;
}

std::vector<std::string> DeviceStateEnvironment::unsetHooks() const {
  std::vector<std::string> unset;
  const auto check = [&unset](bool set, const char* name) {
    if (!set) unset.emplace_back(name);
  };
  check(clock != nullptr, "clock");
  check(runnerRegistry != nullptr, "runnerRegistry");
  check(telemetrySampler != nullptr, "telemetrySampler");
  check(static_cast<bool>(makeLink), "makeLink");
  check(prober.has_value(), "prober");
  check(!offering.offeredWorkloadIDs.empty(), "offering");
  check(static_cast<bool>(fileVault), "fileVault");
  check(static_cast<bool>(posture), "posture");
  check(static_cast<bool>(storageEligible), "storageEligible");
  check(static_cast<bool>(isOnBattery), "isOnBattery");
  check(static_cast<bool>(runConditions), "runConditions");
  check(static_cast<bool>(keepAwakeAcquire), "keepAwakeAcquire");
  check(static_cast<bool>(keepAwakeRelease), "keepAwakeRelease");
  check(static_cast<bool>(keepAwakeReleaseAll), "keepAwakeReleaseAll");
  check(static_cast<bool>(scratchRoot), "scratchRoot");
  check(static_cast<bool>(beginModelCacheUse), "beginModelCacheUse");
  check(static_cast<bool>(upload), "upload");
  check(static_cast<bool>(presentFailure), "presentFailure");
  check(static_cast<bool>(notify), "notify");
  check(static_cast<bool>(prefetch), "prefetch");
  check(static_cast<bool>(noteEnrollmentState), "noteEnrollmentState");
  check(static_cast<bool>(setHasEnrolled), "setHasEnrolled");
  check(static_cast<bool>(readyToolWorkloads), "readyToolWorkloads");
  check(!toolGuestWorkloads.empty(), "toolGuestWorkloads");
  check(static_cast<bool>(cachedModels), "cachedModels");
  check(static_cast<bool>(resolvableModelIds), "resolvableModelIds");
  check(static_cast<bool>(advertisedModelIds), "advertisedModelIds");
  check(static_cast<bool>(laneGeneration), "laneGeneration");
  check(static_cast<bool>(observeModelCache), "observeModelCache");
  check(static_cast<bool>(refreshServedCatalog), "refreshServedCatalog");
  check(static_cast<bool>(keyRegistration), "keyRegistration");
  check(static_cast<bool>(keyProofSignature), "keyProofSignature");
  return unset;
}

}  // namespace tolvane
