// What a start of the compute service costs, beside the floor of the same
// machine in the same run: an empty program's start to exit.
//
// ServiceStartToHello: spawn (the activator, as the app does) to the answered
// hello; peak resident memory then. EmptyProgram: spawn to exit of a program
// whose main returns at once, and its peak resident memory. ChatAfterIdleExit
// and, where LibTorch is built, EmbedAfterIdleExit: a job on a new process
// (the model loaded from the verified store; the embedding also opens the
// "array" job family module) against the next job on the same process (the
// model resident). Times are wall seconds; "rss_MB" is peak resident memory,
// "x_empty" the ratio to the empty program measured in this run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "app/Execution/chat_contract.h"
#include "compute-service/LanguageModel/chain_model_fixture.h"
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

// The empty program, spawned and reaped `runs` times.
Floor emptyProgram(int runs) {
  Floor floor;
  for (int i = 0; i < runs; ++i) {
    char* argv[] = {const_cast<char*>(EMPTY_PROGRAM_PATH), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, EMPTY_PROGRAM_PATH, nullptr, nullptr, argv, environ) != 0) return {};
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    floor.seconds += secondsSince(start);
    floor.residentMB += static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  floor.seconds /= runs;
  floor.residentMB /= runs;
  return floor;
}

const Floor& floorOfThisRun() {
  static const Floor floor = emptyProgram(20);
  return floor;
}

void EmptyProgram(benchmark::State& state) {
  Floor total;
  for (auto _ : state) {
    const Floor one = emptyProgram(1);
    state.SetIterationTime(one.seconds);
    total.residentMB += one.residentMB;
  }
  state.counters["rss_MB"] = total.residentMB / static_cast<double>(state.iterations());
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

// One job on a new process, then one more on the same process, per
// iteration; the iteration's time is the first.
template <class Job>
void coldAgainstWarm(benchmark::State& state, testing::SpawnedServiceStore& store, const std::string& method,
                     Job request) {
  double cold = 0;
  double warm = 0;
  for (auto _ : state) {
    xpc::ServiceActivator activator(store.dir() / "cs.sock", COMPUTE_SERVICE_PATH);
    auto start = Clock::now();
    {
      auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
      testing::callComputeService(*connection, method, request());
    }
    const double first = secondsSince(start);
    start = Clock::now();
    {
      auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
      testing::callComputeService(*connection, method, request());
    }
    warm += secondsSince(start);
    cold += first;
    state.SetIterationTime(first);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cold_s"] = cold / runs;
  state.counters["warm_s"] = warm / runs;
  state.counters["extra_s"] = (cold - warm) / runs;
}

void ChatAfterIdleExit(benchmark::State& state) {
  testing::SpawnedServiceStore store("service-start-chat", "router-bench-chat");
  const fs::path model = store.dir() / "model";
  lm::testing::writeChainModel(model.string(), {.pieces = {"Hello", " there."}});
  const json::Json entry = store.addSnapshot(model, "mlx", "phi-4-mini", "mlx_llm");
  const files::testing::ScopedEnv pressure("TOLVANE_TEST_MEMORY_PRESSURE", "off");
  int task = 0;
  coldAgainstWarm(state, store, "executeMLXLLM:reply:", [&] {
    XPCMLXLLMRequest r;
    r.taskID = "bench-chat-" + std::to_string(++task);
    r.modelID = "phi-4-mini";
    r.signedManifestJSON = store.manifest(json::Json::array({entry}));
    r.payloadJSON = R"({"messages":[{"role":"user","content":"Hi"}],"temperature":0})";
    return r.encode();
  });
}

#if TOLVANE_ARRAY_JOBS
void EmbedAfterIdleExit(benchmark::State& state) {
  testing::SpawnedServiceStore store("service-start-embed", "router-bench-embed");
  const fs::path model = store.dir() / "model";
  array::testing::writeTinyEncoder(model, true);
  const json::Json entry = store.addSnapshot(model, "MLXEmbedding", "minilm-l6-v2", "llama_embed");
  const files::testing::ScopedEnv pressure("TOLVANE_TEST_MEMORY_PRESSURE", "off");
  int task = 0;
  coldAgainstWarm(state, store, "executeMLXEmbed:reply:", [&] {
    XPCMLXEmbedRequest r;
    r.taskID = "bench-embed-" + std::to_string(++task);
    r.modelID = "minilm-l6-v2";
    r.signedManifestJSON = store.manifest(json::Json::array({entry}));
    r.inputs = {"Hello world"};
    return r.encode();
  });
}
BENCHMARK(EmbedAfterIdleExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

BENCHMARK(EmptyProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(ServiceStartToHello)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ChatAfterIdleExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
