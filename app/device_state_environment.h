// Everything the provider engine reaches outside itself, injected so that
// tests run it on a virtual clock with fake runners and fake host probes, and
// the app shell hands it the real services. `withSystemDefaults()` fills every
// probe left empty with the real one of this machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/Models/served_catalog_refresher.h"
#include "app/Networking/task_scratch.h"
#include "app/Security/disk_encryption_status.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "app/Security/security_posture.h"
#include "app/api_client_records.h"
#include "app/capability_prober.h"
#include "app/enrollment_records.h"
#include "app/provider_execution_policy.h"
#include "app/provider_link.h"
#include "app/routine_manager.h"
#include "platform/exec/asio.h"
#include "platform/exec/clock.h"

namespace tolvane {

class APIClient;
class RunnerRegistry;
class LiveTelemetrySampler;

// The control-plane calls the engine makes: enrolment and the executor-key
// exchange. `over` binds them to the app's client.
struct ProviderControlPlane {
  std::function<asio::awaitable<EnrollResponse>(std::string token, CapabilityProfile capability)> enroll;
  std::function<asio::awaitable<SealedExecutorKeyEnrollResponse>(std::string token, std::string deviceId,
                                                                 SealedExecutorKeyRegistration registration)>
      registerKey;
  std::function<asio::awaitable<SealedExecutorKeyChallengeResponse>(std::string token, std::string keyId,
                                                                    std::string deviceId)>
      challengeKey;
  std::function<asio::awaitable<SealedExecutorKeyProofResponse>(std::string token, std::string keyId,
                                                                SealedExecutorKeyProofRequest proof)>
      proveKey;

  static ProviderControlPlane over(std::shared_ptr<const APIClient> client);
};

struct DeviceStateEnvironment {
  std::shared_ptr<exec::Clock> clock;
  std::shared_ptr<RunnerRegistry> runnerRegistry;
  std::shared_ptr<LiveTelemetrySampler> telemetrySampler;
  ProviderLinkFactory makeLink;
  // Empty: this machine's probes on `clock`.
  std::optional<CapabilityProber> prober;
  OfferingTables offering;

  // ---- Host state.
  std::function<FileVaultState(bool force)> fileVault;
  std::function<PostureReport()> posture;
  // The per-task scratch root and the temporary folder may hold customer data.
  std::function<bool()> storageEligible;
  std::function<bool()> isOnBattery;
  std::function<RunConditionVerdict(const RoutineConfig&, const std::optional<LiveTelemetry>&)> runConditions;
  // The shared, reference-counted keep-awake assertion.
  std::function<void(const std::string& reason)> keepAwakeAcquire;
  std::function<void()> keepAwakeRelease;
  std::function<void()> keepAwakeReleaseAll;
  // Where per-task scratch folders live; nothing when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> scratchRoot;

  // ---- App services.
  // A shared use of the model caches for one task; throws while a removal runs.
  std::function<std::shared_ptr<void>()> beginModelCacheUse;
  std::function<asio::awaitable<std::string>(std::string bytes, std::string contentType, std::string target)> upload;
  // The owner-facing text of a failure reason for the job history.
  std::function<std::string(const std::string& reason)> presentFailure;
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void(const std::string& modelId, bool idle)> prefetch;
  std::function<void(const std::optional<std::string>& enrollmentState)> noteEnrollmentState;
  // Persists "hasEnrolledOnThisMac".
  std::function<void(bool)> setHasEnrolled;

  // ---- Capability sources.
  std::function<asio::awaitable<std::vector<std::string>>()> readyToolWorkloads;  // empty on any failure
  std::set<std::string> toolGuestWorkloads;
  std::function<asio::awaitable<std::vector<std::string>>()> cachedModels;
  std::function<std::vector<std::string>()> resolvableModelIds;  // sorted
  // The owner's auto-download choice; nothing lets every resolvable id through.
  std::function<std::optional<std::set<std::string>>()> advertisedModelIds;
  // Expires elapsed lane disables and answers the lane generation.
  std::function<std::int64_t()> laneGeneration;
  // Calls the observer whenever the set of cached models may have changed,
  // as long as the returned handle is kept.
  std::function<std::shared_ptr<void>(std::function<void()> observer)> observeModelCache;

  // ---- Upkeep.
  std::function<asio::awaitable<ServedCatalogRefresher::Result>()> refreshServedCatalog;
  std::function<asio::awaitable<SealedExecutorKeyRegistration>()> keyRegistration;
  std::function<asio::awaitable<std::vector<std::uint8_t>>(std::vector<std::uint8_t> challenge)> keyProofSignature;

  // Fills every empty member with this machine's real service (the runner
  // registry and the link factory must be given).
  DeviceStateEnvironment withSystemDefaults(asio::any_io_executor executor) &&;

  // The names of the hooks left empty; a composition root leaves none.
  std::vector<std::string> unsetHooks() const;
};

}  // namespace tolvane
