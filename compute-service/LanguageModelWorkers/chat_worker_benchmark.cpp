// The chat worker's own cost per job on a resident model, beside the
// generation time of the same job: job time minus first-token and decode
// time, measured in the same run on a generated model.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/LanguageModelWorkers/chat_worker.h"
#include "compute-service/LanguageModelWorkers/engine_chat_container.h"
#include "compute-service/resident_model_store.h"
#include "engine/testing/temp_dir.h"
#include "platform/exec/clock.h"

// Measures what a chat job costs beyond generating its tokens, by running the same request
// repeatedly on a small generated model that is already resident. The environment's verify,
// materialize and load steps are stubs around that model. Each job's wall time is summed beside
// its reported first-token and decode times, and the averages and their difference are printed as
// one JSON line.
int main() {
  using namespace tolvane;
  nerrin::testing::TempDir dir;
  std::vector<std::string> pieces;
  for (int i = 0; i < 60; ++i) pieces.push_back(" w" + std::to_string(i));
  lm::testing::writeChainModel(dir.path(), {.pieces = pieces});
  ResidentModelStore resident;
  lm::ModelResourceProfileTable table{{"tiny", {"", 0, 0, 1'000'000, 1'000, false}}};
  // Widened before the shift because 64 << 30 doesn't fit a 32-bit int; the result is
  // 68,719,476,736 bytes.
  lm::MemoryAdmission admission(table, [] { return std::int64_t{64} << 30; });
  std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, 'a'), 10, {}, {}, {}, {}}};
  const ModelSnapshotDescriptor descriptor("mlx", "tolvane/tiny", std::string(40, '0'), files,
                                           ModelSnapshotDescriptor::canonicalTreeSHA256(files));
  lm::ChatWorkerEnvironment env{
      [&](const XPCMLXLLMRequest&) { return descriptor; },
      [&](const ModelSnapshotDescriptor&) { return std::filesystem::path(dir.path()) / "unused"; },
      [&](const std::string&, const std::filesystem::path&) {
        // Loads from the generated directory and ignores the materialized path. The job deletes
        // that path when it ends, so it must not be the model's own directory.
        return std::make_shared<lm::EngineChatContainer>(lm::EngineModel::load(dir.path(), {.maxRows = 1}));
      },
      resident, admission, *exec::systemClock(), {}};
  XPCMLXLLMRequest request;
  request.taskID = "5f0c7a2e-91b4-4d6e-8a3f-0b1c2d3e4f50";
  request.modelID = "tiny";
  request.signedManifestJSON = "{}";
  request.payloadJSON = nlohmann::json{{"messages", {{{"role", "user"}, {"content", "Count"}}}}, {"max_tokens", 48}}.dump();
  lm::executeChat(request, {}, env);  // loads and keeps the model
  constexpr int kJobs = 50;
  double job = 0, generation = 0;
  for (int i = 0; i < kJobs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const XPCMLXLLMResponse r = lm::executeChat(request, [](const std::string&) {}, env);
    job += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Both figures are whole milliseconds, each rounded by up to half a millisecond, so one job's
    // overhead can be off by 1 ms.
    generation += static_cast<double>(r.timings->firstTokenMs + r.timings->decodeMs);
  }
  std::printf("{\"jobs\":%d,\"job_ms\":%.3f,\"generation_ms\":%.3f,\"overhead_ms\":%.3f}\n", kJobs, job / kJobs,
              generation / kJobs, (job - generation) / kJobs);
  return 0;
}
