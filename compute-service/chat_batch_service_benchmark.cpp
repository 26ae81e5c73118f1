// Chat rows through the real service binary: four connections whose rows
// share one batch against one connection alone, in the same run, on the
// "small" bench shape (4-bit, written at start-up). Each side's rate is its
// tokens over the wall time from the calls to the last reply, less the
// model's load (reported by the rows); the best of three interleaved rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Execution/chat_contract.h"
#include "app/Execution/job_kinds.h"
#include "compute-service/spawned_service_test_support.h"
#include "engine/bench/bench_models.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/tiny_model_directory.h"
#include "platform/files/scoped_env.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::int64_t kTokensPerRow = 128;
constexpr const char* kModel = "phi-4-mini";  // chooses only the memory profile

struct Round {
  std::int64_t tokens = 0;
  double seconds = 0;
};

class Bench {
 public:
  Bench() {
    const fs::path dir = store_.dir() / "model";
    nerrin::testing::write_tiny_decoder(dir.string(), nerrin::bench::bench_model("small").spec);
    nerrin::service_test::write_chat_files(dir.string());
    models_.push_back(store_.addSnapshot(dir, "mlx", kModel, "mlx_llm"));
  }

  // `rows` connections, each one row of one batch, started together.
  Round run(int rows) {
    activator_.ensureRunning();
    std::vector<XPCMLXLLMResponse> responses(static_cast<std::size_t>(rows));
    std::vector<std::string> errors(static_cast<std::size_t>(rows));
    const Steady::time_point start = Steady::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < rows; ++i) {
      threads.emplace_back([&, i] {
        try {
          auto connection = testing::openComputeService(activator_, COMPUTE_SERVICE_PATH);
          responses[static_cast<std::size_t>(i)] = XPCMLXLLMResponse::fromJson(json::parse(testing::callComputeService(
              *connection, std::string(job_kinds::kChat.plain), request(rows).encode(), std::chrono::seconds(600))));
        } catch (const std::exception& e) {
          errors[static_cast<std::size_t>(i)] = e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const double wall = std::chrono::duration<double>(Steady::now() - start).count();
    Round round;
    double load = 0;
    for (int i = 0; i < rows; ++i) {
      if (!errors[static_cast<std::size_t>(i)].empty()) throw std::runtime_error(errors[static_cast<std::size_t>(i)]);
      const XPCMLXLLMResponse& r = responses[static_cast<std::size_t>(i)];
      round.tokens += r.completionTokens;
      if (r.timings) load = std::max(load, static_cast<double>(r.timings->materializeMs + r.timings->loadMs) / 1000.0);
    }
    round.seconds = std::max(wall - load, 1e-6);
    return round;
  }

 private:
  XPCMLXLLMRequest request(int rows) const {
    XPCMLXLLMRequest r;
    r.taskID = "bench-" + std::to_string(++task_);
    r.modelID = kModel;
    r.signedManifestJSON = store_.manifest(models_);
    r.payloadJSON = nlohmann::json{{"messages", {{{"role", "user"}, {"content", "Tell me a story"}}}},
                                   {"temperature", 0},
                                   {"max_tokens", kTokensPerRow}}
                        .dump();
    r.batchGroup = "public";
    r.batchMaxRows = rows;
    r.residentIdleSeconds = 600;  // the model stays loaded between rounds
    return r;
  }

  testing::SpawnedServiceStore store_{"chat-batch-service-bench", "router-bench-batch"};
  // The benchmark's working set is the machine's concern, not the service's.
  files::testing::ScopedEnv pressure_{"TOLVANE_TEST_MEMORY_PRESSURE", "off"};
  json::Json models_ = json::Json::array();
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  mutable std::atomic<int> task_{0};
};

}  // namespace
}  // namespace tolvane

int main() {
  tolvane::Bench bench;
  bench.run(1);  // loads the model and warms the process
  double one = 0, four = 0;
  std::int64_t oneTokens = 0, fourTokens = 0;
  for (int round = 0; round < 3; ++round) {
    const tolvane::Round a = bench.run(1);
    const tolvane::Round b = bench.run(4);
    one = std::max(one, static_cast<double>(a.tokens) / a.seconds);
    four = std::max(four, static_cast<double>(b.tokens) / b.seconds);
    oneTokens = a.tokens;
    fourTokens = b.tokens;
  }
  std::printf("{\"model\":\"small\",\"connections\":4,\"one_row_tokens\":%lld,\"four_rows_tokens\":%lld,"
              "\"one_row_tokens_per_s\":%.1f,\"four_rows_tokens_per_s\":%.1f,\"ratio\":%.2f}\n",
              static_cast<long long>(oneTokens), static_cast<long long>(fourTokens), one, four, four / one);
  return 0;
}
