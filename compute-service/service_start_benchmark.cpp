// What a start of the compute service costs, beside the floor of the same
// machine in the same run: an empty program's start to exit.
//
// ServiceStartToHello: spawn (the activator, as the app does) to the answered
// hello; peak resident memory then. EmptyProgram: spawn to the first byte of
// a program that writes one and waits, and its peak resident memory then. ChatAfterIdleExit
// and, where LibTorch is built, EmbedAfterIdleExit: a job on a new process
// (the model loaded from the verified store; the embedding also opens the
// "array" job family module) against the next job on the same process (the
// model resident). Times are wall seconds; "rss_MB" is peak resident memory,
// "x_empty" the ratio to the empty program measured in this run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/Execution/chat_contract.h"
#include "app/Execution/job_kinds.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#if TOLVANE_ARRAY_JOBS
#include "app/Execution/embedding_contract.h"
#include "compute-service/ArrayLibrary/tiny_text_encoder.h"
#endif

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Peak resident memory of a running process, MB.
double peakResidentMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Floor {
  double seconds = 0;
  double residentMB = 0;
};

// The empty program's start to its first byte, and its peak resident memory
// then (read before it exits: a spawned child's own peak counts the parent's
// pages it shared before exec).
Floor emptyProgramOnce() {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  char* argv[] = {const_cast<char*>(EMPTY_PROGRAM_PATH), nullptr};
  Floor floor;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, EMPTY_PROGRAM_PATH, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char byte = 0;
  if (spawned == 0 && ::read(fromChild[0], &byte, 1) == 1) {
    floor.seconds = secondsSince(start);
    floor.residentMB = peakResidentMB(pid);
  }
  ::close(toChild[1]);
  ::close(fromChild[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return floor;
}

const Floor& floorOfThisRun() {
  static const Floor floor = [] {
    constexpr int kRuns = 20;
    Floor sum;
    for (int i = 0; i < kRuns; ++i) {
      const Floor one = emptyProgramOnce();
      sum.seconds += one.seconds / kRuns;
      sum.residentMB += one.residentMB / kRuns;
    }
    return sum;
  }();
  return floor;
}

void EmptyProgram(benchmark::State& state) {
  double residentMB = 0;
  for (auto _ : state) {
    const Floor one = emptyProgramOnce();
    state.SetIterationTime(one.seconds);
    residentMB += one.residentMB;
  }
  state.counters["rss_MB"] = residentMB / static_cast<double>(state.iterations());
}

void ServiceStartToHello(benchmark::State& state) {
  testing::SpawnedServiceStore store("service-start", "router-bench-start");
  double residentMB = 0;
  double seconds = 0;
  for (auto _ : state) {
    xpc::ServiceActivator activator(store.dir() / "cs.sock", COMPUTE_SERVICE_PATH);
    const auto start = Clock::now();
    auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
    const double elapsed = secondsSince(start);
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    residentMB += peakResidentMB(activator.ensureRunning());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["rss_MB"] = residentMB / runs;
  state.counters["x_empty"] = (seconds / runs) / floorOfThisRun().seconds;
  state.counters["rss_x_empty"] = (residentMB / runs) / floorOfThisRun().residentMB;
  state.counters["empty_s"] = floorOfThisRun().seconds;
  state.counters["empty_rss_MB"] = floorOfThisRun().residentMB;
}

// A job's model in the spawned service's store, and the job's request for a
// task id and the signed manifest that offers the model.
struct JobSetUp {
  std::function<void(const fs::path& folder)> writeModel;
  const char* framework;
  const char* modelID;
  const char* workload;
  std::string_view method;
  std::function<std::string(const std::string& taskID, const std::string& manifest)> request;
};

// One job on a new process, then one more on the same process, per
// iteration; the iteration's time is the first.
void coldAgainstWarm(benchmark::State& state, const JobSetUp& job) {
  testing::SpawnedServiceStore store(std::string("service-start-") + job.workload, "router-bench-start");
  const fs::path model = store.dir() / "model";
  job.writeModel(model);
  const std::string manifest =
      store.manifest(json::Json::array({store.addSnapshot(model, job.framework, job.modelID, job.workload)}));
  // Residency is part of what is measured: not to be ended by other builds
  // pressing on this machine's memory.
  const files::testing::ScopedEnv pressure("TOLVANE_TEST_MEMORY_PRESSURE", "off");
  int task = 0;
  const auto run = [&](xpc::ServiceActivator& activator) {
    const auto start = Clock::now();
    auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
    testing::callComputeService(*connection, std::string(job.method), job.request("bench-" + std::to_string(++task), manifest));
    return secondsSince(start);
  };
  double cold = 0;
  double warm = 0;
  for (auto _ : state) {
    xpc::ServiceActivator activator(store.dir() / "cs.sock", COMPUTE_SERVICE_PATH);
    const double first = run(activator);
    warm += run(activator);
    cold += first;
    state.SetIterationTime(first);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cold_s"] = cold / runs;
  state.counters["warm_s"] = warm / runs;
  state.counters["extra_s"] = (cold - warm) / runs;
}

void ChatAfterIdleExit(benchmark::State& state) {
  coldAgainstWarm(state, {[](const fs::path& folder) {
                            lm::testing::writeChainModel(folder.string(), {.pieces = {"Hello", " there."}});
                          },
                          "mlx", "phi-4-mini", "mlx_llm", job_kinds::kChat.plain,
                          [](const std::string& taskID, const std::string& manifest) {
                            XPCMLXLLMRequest r;
                            r.taskID = taskID;
                            r.modelID = "phi-4-mini";
                            r.signedManifestJSON = manifest;
                            r.payloadJSON = R"({"messages":[{"role":"user","content":"Hi"}],"temperature":0})";
                            return r.encode();
                          }});
}

#if TOLVANE_ARRAY_JOBS
void EmbedAfterIdleExit(benchmark::State& state) {
  coldAgainstWarm(state, {[](const fs::path& folder) { array::testing::writeTinyEncoder(folder, true); },
                          "MLXEmbedding", "minilm-l6-v2", "llama_embed", job_kinds::kMLXEmbed.plain,
                          [](const std::string& taskID, const std::string& manifest) {
                            XPCMLXEmbedRequest r;
                            r.taskID = taskID;
                            r.modelID = "minilm-l6-v2";
                            r.signedManifestJSON = manifest;
                            r.inputs = {"Hello world"};
                            return r.encode();
                          }});
}
BENCHMARK(EmbedAfterIdleExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

BENCHMARK(EmptyProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(ServiceStartToHello)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ChatAfterIdleExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
