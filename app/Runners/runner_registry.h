#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/Execution/compute_service_link.h"
#include "app/Runners/engine_class.h"
#include "app/Runners/workload_conditions.h"
#include "app/Runners/workload_runner.h"
#include "app/capability_profile.h"
#include "platform/exec/actor.h"
#include "platform/exec/clock.h"
#include "platform/exec/event.h"
#include "platform/posix/uuid.h"

namespace tolvane {

class Quarantine;
class SignedManifest;

// What the workload lists read besides the capability profile: the served
// catalogue, local lane switches and which Linux stand-ins are installed.
struct WorkloadEnvironment {
  std::set<std::string> servedFamilies;  // see WorkloadConditions::servedFamilies
  bool kokoroServed = false;
  bool vlmRunnable = false;  // also true where XPCMLXVLMRunner::canRun(profile)
  bool englishWordEmbedding = false;  // EMB: RunnerRegistry::englishWordEmbeddingInstalled()
  bool translationAvailable = false;  // TR: RunnerRegistry::translationPairsInstalled()
  bool speechTranscriptionEnabled = false;
  bool textRecognition = false;  // OCR: RunnerRegistry::textRecognitionInstalled()
  // Lanes this machine switched off for itself; left out of every list.
  std::function<bool(const std::string& workloadId)> laneDisabled;
};

// How the registry builds one workload id's runner.
struct RunnerEntry {
  std::string workloadId;
  std::function<std::shared_ptr<WorkloadRunner>(asio::any_io_executor)> make;
};

// Maps workload ids to runners, computes the workload ids this machine
// advertises, and hands out the engine and runtime slots under which a job
// runs. Slot state lives on the registry's strand. Create with make_shared:
// time-out tasks hold the registry weakly.
class RunnerRegistry : public exec::Actor, public std::enable_shared_from_this<RunnerRegistry> {
 public:
  // What the workload lists read besides the profile (served catalogue, lanes,
  // stand-ins); asked at every call. None reports nothing served.
  using EnvironmentSource = std::function<WorkloadEnvironment()>;

  RunnerRegistry(asio::any_io_executor executor, std::shared_ptr<exec::Clock> clock,
                 std::vector<RunnerEntry> runners = builtInRunners(), EnvironmentSource environment = {});

  // The runners this build has; later subsystems add theirs here. The
  // compute-service runners reach the installed service, or the service
  // through `connect`. The language-model chat, embedding and rerank runners
  // need the app's signed model manifest: without one they are not
  // registered, so that work is never advertised where it cannot run.
  // Refused task-input downloads are recorded with `quarantine`, if any.
  static std::vector<RunnerEntry> builtInRunners();
  static std::vector<RunnerEntry> builtInRunners(std::shared_ptr<SignedManifest> modelManifest);
  static std::vector<RunnerEntry> builtInRunners(ComputeServiceConnector connect,
                                                 std::shared_ptr<SignedManifest> modelManifest = {},
                                                 std::shared_ptr<Quarantine> quarantine = {});
  // EMB: the system's English word vectors, which the on-device embedding
  // runner's jobs need, are installed. The host fills
  // WorkloadEnvironment::englishWordEmbedding from it.
  static bool englishWordEmbeddingInstalled();
  // TR: at least one Apertium translation pair is installed (the stand-in
  // for installed language packs). The host fills
  // WorkloadEnvironment::translationAvailable from it.
  static bool translationPairsInstalled();
  // OCR: Tesseract finds language data to read with. The host fills
  // WorkloadEnvironment::textRecognition from it.
  static bool textRecognitionInstalled();
  // The ten ids that get a fresh runner on every call.
  static const std::set<std::string>& freshPerCallIds();
  // The engine class of every workload id of the table.
  static const std::map<std::string, EngineClass>& engineClassTable();

  asio::awaitable<std::shared_ptr<WorkloadRunner>> runner(std::string workloadId);
  bool hasRunner(const std::string& workloadId) const;
  // The workload ids (and capability markers) this registry never serves,
  // sorted: outside WorkloadLists::servable() or without a runner here. They
  // are never advertised, and their compute-service methods answer
  // unsupported. With builtInRunners(manifest) these are the workloads
  // Tolvane does not serve on Linux (README.md, "What is different on Linux").
  std::vector<std::string> unservedWorkloadIds() const;

  // The lists, filtered to the runners this build has (capability markers
  // follow the runner they announce).
  std::vector<std::string> advertisedRuntimeIds(const CapabilityProfile& profile) const;
  std::vector<std::string> sealedWorkloadIds(const CapabilityProfile& profile) const;
  std::vector<std::string> xpcWorkloadIds(const CapabilityProfile& profile) const;
  static WorkloadConditions conditions(const CapabilityProfile& profile, const WorkloadEnvironment& environment);

  // ---- Slots: one job per runtime id, engineCapacity() jobs per engine.
  asio::awaitable<bool> acquireRuntime(std::string runtimeId, exec::Duration timeout);
  asio::awaitable<void> releaseRuntime(std::string runtimeId);
  asio::awaitable<bool> acquire(EngineClass engine, exec::Duration timeout);
  asio::awaitable<void> release(EngineClass engine);
  // Tasks holding each engine now, keyed by the engine's raw text.
  asio::awaitable<std::map<std::string, std::int64_t>> inFlight();

 private:
  struct Waiter {
    Uuid id;
    std::shared_ptr<bool> granted;
    exec::Event wakeUp;
  };

  asio::awaitable<bool> waitFor(std::deque<Waiter>& queue, std::function<asio::awaitable<void>(Uuid)> expire,
                                exec::Duration timeout);
  static bool resumeFirst(std::deque<Waiter>& queue);
  static void expireWaiter(std::deque<Waiter>& queue, const Uuid& id);
  std::vector<std::string> filtered(std::vector<std::string> ids, const WorkloadEnvironment& environment) const;
  WorkloadEnvironment environment() const { return environment_ ? environment_() : WorkloadEnvironment{}; }

  std::shared_ptr<exec::Clock> clock_;
  const EnvironmentSource environment_;
  std::map<std::string, RunnerEntry> entries_;
  std::map<std::string, std::shared_ptr<WorkloadRunner>> shared_;

  std::set<std::string> busyRuntimes_;
  std::map<std::string, std::deque<Waiter>> runtimeWaiters_;
  std::map<EngineClass, int> inFlight_;
  std::map<EngineClass, std::deque<Waiter>> waiters_;
};

}  // namespace tolvane
