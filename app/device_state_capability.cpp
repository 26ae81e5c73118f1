// The advertised capability (built, compared on its routing fields and
// republished), the debounced model-cache republish, the hourly served
// catalogue refresh and the 12-hour executor-key proof.
#include <algorithm>
#include <chrono>

#include "app/Models/generated_offering_policy.h"
#include "app/Runners/runner_registry.h"
#include "app/Security/sealed_executor_key_proof.h"
#include "app/device_state.h"
#include "app/device_state_errors.h"
#include "platform/exec/sleep.h"

namespace tolvane {
namespace {

// Counted from the latest change, since each change restarts the wait: changes at 0 s and 3 s lead
// to one publish at 8 s.
constexpr auto kModelCacheDebounce = std::chrono::seconds(5);
constexpr auto kServedCatalogInterval = std::chrono::seconds(3600);
// 12 hours of 3,600 seconds.
constexpr auto kSealedKeyProofInterval = std::chrono::seconds(43'200);

// Applied to the sealed, XPC, isolated and runtime lists alike, so what the registry supports is
// advertised only if the offering policy names it too.
bool offered(const std::string& id) {
  return GeneratedOfferingPolicy::offeredWorkloadIDs().count(id) != 0 ||
         GeneratedOfferingPolicy::reviewedAuxiliaryRuntimeIDs().count(id) != 0;
}

// Parts beyond the limit are dropped without a mark: five parts with a limit of 3 give the first
// three, with separators only between them.
std::string joined(const std::vector<std::string>& parts, std::size_t limit, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Only these fields decide routing; a change elsewhere alone publishes nothing.
bool routingFieldsDiffer(const CapabilityProfile& a, const CapabilityProfile& b) {
  // Changes in free disk space, memory or the concurrency advert are not compared, so they travel
  // only with a change in one of these fields. A new field that affects routing has to be added
  // here or its change is not sent.
  return a.runtimes != b.runtimes || a.sealedWorkloads != b.sealedWorkloads ||
         a.sealedExecutionPolicyVersion != b.sealedExecutionPolicyVersion || a.xpcWorkloads != b.xpcWorkloads ||
         a.isolatedVMWorkloads != b.isolatedVMWorkloads || a.loadedModels != b.loadedModels ||
         a.catalogModelIds != b.catalogModelIds;
}

// Fills in what does not depend on the runner registry. It is used both for the provisional
// profile and for the published one, so the two agree on these fields.
CapabilityProfile hardwareProfile(const HardwareSnapshot& hw, std::vector<std::string> catalogIds) {
  CapabilityProfile profile;
  profile.chip = hw.chip;
  profile.cpu = hw.cpu;
  profile.gpu = hw.gpu;
  profile.ane = hw.ane;
  profile.media = hw.media;
  profile.memoryGB = hw.memoryGB;
  profile.os = hw.os;
  profile.xcodeVersions = hw.xcodeVersions;
  profile.freeDiskGB = hw.freeDiskGB;
  profile.catalogModelIds = std::move(catalogIds);
  // These three flags do not depend on the hardware: each profile carries them as true.
  profile.verifiedModelCacheOnlyV1 = true;
  profile.mlxColdQualificationV1 = true;
  profile.stagingV1 = true;
  return profile;
}

}  // namespace

std::vector<std::string> DeviceState::catalogModelIds() const {
  std::vector<std::string> ids = env_.resolvableModelIds ? env_.resolvableModelIds() : std::vector<std::string>{};
  if (env_.advertisedModelIds) {
    // An absent set means no restriction, while a set that is present but empty removes each id.
    if (auto allowed = env_.advertisedModelIds()) {
      std::erase_if(ids, [&](const std::string& id) { return allowed->count(id) == 0; });
    }
  }
  return ids;
}

// Works in two passes: the registry answers against the provisional profile, then the lists go
// into a profile made from a fresh snapshot. The awaits in between can take time, so values from
// the first pass may be out of date.
asio::awaitable<CapabilityProfile> DeviceState::buildCapability(bool withSealed) {
  // The registry sees a provisional profile: hardware and catalogue only.
  const CapabilityProfile provisional = hardwareProfile(env_.prober->snapshot(), catalogModelIds());
  const RunnerRegistry& registry = *env_.runnerRegistry;

  std::vector<std::string> sealed;
  if (withSealed) {
    for (const auto& id : registry.sealedWorkloadIds(provisional)) {
      // A sealed workload needs three things: support from the registry, a place in the set
      // accepted by the last key proof, and an offering. Before the first successful proof that
      // set adds nothing.
      if (sealedEnabledWorkloads_.count(id) != 0 && offered(id)) sealed.push_back(id);
    }
  }
  std::vector<std::string> xpc;
  for (const auto& id : registry.xpcWorkloadIds(provisional)) {
    if (offered(id)) xpc.push_back(id);
  }
  // Has to be filled before the runtimes below, which look tool guests up in it.
  std::vector<std::string> isolated;
  if (env_.readyToolWorkloads) {
    std::vector<std::string> ready = co_await env_.readyToolWorkloads();
    for (const auto& id : ready) {
      if (offered(id)) isolated.push_back(id);
    }
  }
  std::vector<std::string> runtimes;
  for (const auto& id : registry.advertisedRuntimeIds(provisional)) {
    if (!offered(id)) continue;
    // A runtime that needs a tool guest is advertised only while that guest is ready; other
    // runtimes need no such check.
    const bool toolGuest = env_.toolGuestWorkloads.count(id) != 0;
    if (!toolGuest || std::find(isolated.begin(), isolated.end(), id) != isolated.end()) runtimes.push_back(id);
  }
  // Stays absent when no cached model is kept, so the profile never carries an empty list here.
  std::optional<std::vector<std::string>> loaded;
  if (env_.cachedModels) {
    std::vector<std::string> cached = co_await env_.cachedModels();
    const std::vector<std::string> resolvable =
        env_.resolvableModelIds ? env_.resolvableModelIds() : std::vector<std::string>{};
    std::vector<std::string> kept;
    for (const auto& id : cached) {
      // binary_search needs the resolvable ids in ascending order; with an unsorted list, cached
      // models could be left out.
      if (std::binary_search(resolvable.begin(), resolvable.end(), id)) kept.push_back(id);
    }
    if (!kept.empty()) loaded = std::move(kept);
  }

  // The published profile reflects the machine at the time of the publish.
  const HardwareSnapshot hw = env_.prober->snapshot();
  CapabilityProfile profile = hardwareProfile(hw, catalogModelIds());
  profile.runtimes = runtimes;
  profile.sealedWorkloads = sealed;
  profile.xpcWorkloads = xpc;
  profile.isolatedVMWorkloads = isolated;
  // The policy version goes out only together with at least one sealed workload.
  if (!sealed.empty()) profile.sealedExecutionPolicyVersion = std::string(CapabilityProfile::kSealedExecutionPolicyVersion);
  profile.loadedModels = loaded;
  // Computed from the filtered runtimes and the same snapshot as the profile, so the advert
  // matches what is published beside it.
  profile.concurrencyV1 = ChatBatchPolicy::ConcurrencyAdvert::offer(runtimes, hw.memoryGB);
  co_return profile;
}

asio::awaitable<void> DeviceState::republishCapability() { co_await isolated(republishOnStrand()); }

asio::awaitable<void> DeviceState::republishOnStrand() {
  CapabilityProfile profile = co_await buildCapability(true);
  // The first build is always published because nothing is stored yet. When the routing fields are
  // equal, the stored profile stays as it was, so its other fields can lag behind the machine.
  if (capability_ && !routingFieldsDiffer(*capability_, profile)) co_return;
  // Stored even without a link, so the capability is known before there is a connection to send it
  // over.
  capability_ = profile;
  if (auto link = heartbeat_) co_await link->updateCapability(std::move(profile));
}

// A debounce: each change cancels the waiting republish and starts a new one, so a burst of cache
// changes ends in one build.
asio::awaitable<void> DeviceState::modelCacheDidChange() {
  auto body = [](DeviceState* self) -> asio::awaitable<void> {
    if (self->modelCacheRepublishTask_) self->modelCacheRepublishTask_->cancel();
    exec::CancelToken token;
    self->modelCacheRepublishTask_ = token;
    // Takes what it needs as parameters, which are copied into the coroutine frame; captures would
    // dangle once this lambda is gone. The weak pointer keeps a pending wait from holding the
    // DeviceState alive.
    auto later = [](std::weak_ptr<DeviceState> weak, std::shared_ptr<exec::Clock> clock,
                    exec::CancelToken token) -> asio::awaitable<void> {
      co_await exec::sleep(*clock, kModelCacheDebounce, token);
      // A newer change has cancelled this token, so only the last wait of a burst gets past here.
      if (token.isCancelled()) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      // Already on the strand through spawnOnStrand, so it calls the inner method and not the
      // isolated wrapper.
      co_await self->republishOnStrand();
    };
    self->spawnOnStrand(later(self->weak_from_this(), self->env_.clock, token));
    co_return;
  };
  co_await isolated(body(this));
}

void DeviceState::observeModelCacheChanges() {
  // Registers once: a second call, or a missing hook, does nothing.
  if (modelCacheObserver_ || !env_.observeModelCache) return;
  // The observer runs on the poster's thread: it only hops onto the strand.
  modelCacheObserver_ = env_.observeModelCache([weak = weak_from_this(), executor = strand()] {
    // co_spawn keeps the function object until its coroutine ends, so the captured weak pointer
    // stays valid in there. An observer call after the DeviceState is gone does nothing.
    asio::co_spawn(
        executor,
        [weak]() -> asio::awaitable<void> {
          if (auto self = weak.lock()) co_await self->modelCacheDidChange();
        },
        asio::detached);
  });
}

asio::awaitable<void> DeviceState::refreshServedCatalog() { co_await isolated(refreshCatalogOnStrand()); }

asio::awaitable<void> DeviceState::refreshCatalogOnStrand() {
  if (!env_.refreshServedCatalog) co_return;
  ServedCatalogRefresher::Result result;
  try {
    result = co_await env_.refreshServedCatalog();
  } catch (const std::exception&) {
    co_return;  // no verified manifest: nothing changes
  }
  if (!result.rejectedRows.empty()) {
    // The count covers all rejected rows, but at most three are quoted, which keeps the line short
    // when many fail.
    catalogLog_.info("rejected {} catalog row(s): {}", result.rejectedRows.size(),
                     joined(result.rejectedRows, 3, "; "));
  }
  if (!result.evictedModelIDs.empty()) {
    // Passes the list's own size as the limit, so each evicted model is named.
    catalogLog_.info("evicted {} retired model(s): {}", result.evictedModelIDs.size(),
                     joined(result.evictedModelIDs, result.evictedModelIDs.size(), ", "));
  }
  // A changed catalogue still has to pass the comparison in republishOnStrand, so it may send
  // nothing.
  if (result.changed) co_await republishOnStrand();
}

// Calling it again replaces the earlier loop instead of adding a second one. The loop sleeps
// first, so the first refresh comes an hour after the start.
void DeviceState::startServedCatalogRefresh() {
  if (servedCatalogTask_) servedCatalogTask_->cancel();
  exec::CancelToken token;
  servedCatalogTask_ = token;
  auto loop = [](std::weak_ptr<DeviceState> weak, std::shared_ptr<exec::Clock> clock,
                 exec::CancelToken token) -> asio::awaitable<void> {
    while (!token.isCancelled()) {
      co_await exec::sleep(*clock, kServedCatalogInterval, token);
      if (token.isCancelled()) co_return;
      // The strong reference lasts only for the refresh, so the hourly wait does not keep the
      // DeviceState alive.
      if (auto self = weak.lock()) co_await self->refreshCatalogOnStrand();
    }
  };
  spawnOnStrand(loop(weak_from_this(), env_.clock, token));
}

// Proves possession of the executor key in four steps that build on each other: register the key,
// fetch a challenge for the returned key id, have the challenge signed, and submit the signature.
// The answer decides which sealed workloads are advertised.
asio::awaitable<void> DeviceState::registerSealedExecutorKeyIfAvailable(std::string token, std::string deviceId,
                                                                        ProviderControlPlane controlPlane) {
  std::optional<SealedExecutorKeyProofResponse> proof;
  // The failure is carried out of the handler because co_await is not allowed inside a catch
  // block, and the failure path has to republish.
  std::exception_ptr failure;
  try {
    if (!env_.keyRegistration || !env_.keyProofSignature) {
      // Thrown inside the try, so a missing hook takes the same path as a failed request.
      throw std::runtime_error("The compute service's executor key is not available.");
    }
    SealedExecutorKeyRegistration registration = co_await env_.keyRegistration();
    SealedExecutorKeyEnrollResponse enrolled = co_await controlPlane.registerKey(token, deviceId, registration);
    SealedExecutorKeyChallengeResponse challenge = co_await controlPlane.challengeKey(token, enrolled.keyId, deviceId);
    std::vector<std::uint8_t> challengeBytes = SealedExecutorKeyProof::decodeChallengeBase64URL(challenge.challengeB64);
    std::vector<std::uint8_t> signature = co_await env_.keyProofSignature(std::move(challengeBytes));
    // Checks the signature's encoding before it is sent; a malformed one throws and ends in the
    // failure path.
    SealedExecutorKeyProof::validateDER(signature);
    SealedExecutorKeyProofRequest request = SealedExecutorKeyProofRequest::make(deviceId, challenge.challengeId, signature);
    proof = co_await controlPlane.proveKey(token, enrolled.keyId, std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Support from an earlier proof is withdrawn too. Clearing comes before the republish because
    // buildCapability reads this set, and the shorter sealed list counts as a routing change.
    sealedEnabledWorkloads_.clear();
    co_await republishOnStrand();
    sealedKeyLog_.notice("sealed executor key enrollment deferred: {}", device_state_detail::describeError(failure));
    co_return;
  }

  const std::set<std::string> workloads(proof->sealedWorkloads.begin(), proof->sealedWorkloads.end());
  const auto& marketplace = ProviderExecutionPolicy::sealedMarketplaceWorkloads();
  // The flag and the list have to agree: available with no workloads is rejected, while
  // unavailable with none is consistent and simply enables nothing. One workload outside the
  // marketplace set rejects the whole answer.
  const bool consistent =
      proof->enrollmentState == "active" && proof->sealedExecutionAvailable == !workloads.empty() &&
      std::all_of(workloads.begin(), workloads.end(), [&](const std::string& id) { return marketplace.count(id) != 0; });
  if (!consistent) {
    sealedKeyLog_.error("sealed executor proof returned an invalid lifecycle state");
    sealedEnabledWorkloads_.clear();
    co_await republishOnStrand();
    co_return;
  }
  // Replaces the set instead of adding to it, so a workload missing from the latest proof is no
  // longer advertised.
  sealedEnabledWorkloads_ = workloads;
  co_await republishOnStrand();
  sealedKeyLog_.info("sealed executor key possession verified for {} workload(s)", workloads.size());
}

// Repeats the proof, so a change in the accepted workloads is picked up while the engine runs. The
// first repeat comes 12 hours after the start, since the loop sleeps first.
void DeviceState::startSealedExecutorKeyProofRefresh(ProviderControlPlane controlPlane) {
  if (sealedKeyProofRefreshTask_) sealedKeyProofRefreshTask_->cancel();
  exec::CancelToken token;
  sealedKeyProofRefreshTask_ = token;
  auto loop = [](std::weak_ptr<DeviceState> weak, std::shared_ptr<exec::Clock> clock, ProviderControlPlane controlPlane,
                 exec::CancelToken token) -> asio::awaitable<void> {
    while (!token.isCancelled()) {
      co_await exec::sleep(*clock, kSealedKeyProofInterval, token);
      if (token.isCancelled()) co_return;
      auto self = weak.lock();
      // Without a proof token or a device id this round is skipped, and the next try comes after
      // another full interval.
      if (!self || !self->sealedKeyProofToken_ || !self->deviceId_) continue;
      // Copied, because the members may change while the proof is suspended on its requests.
      std::string proofToken = *self->sealedKeyProofToken_;
      std::string deviceId = *self->deviceId_;
      co_await self->registerSealedExecutorKeyIfAvailable(std::move(proofToken), std::move(deviceId), controlPlane);
    }
  };
  spawnOnStrand(loop(weak_from_this(), env_.clock, std::move(controlPlane), token));
}

}  // namespace tolvane
