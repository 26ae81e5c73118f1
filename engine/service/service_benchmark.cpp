// What the request service costs on top of generating directly on the same
// model: wire documents, the text stream, events and the worker hand-off.
// Reports both rates and their ratio, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/loading/load_model.h"
#include "engine/service/service.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/wire/documents.h"

namespace nerrin {
namespace {

// Both sides get the same generation limit, so their token rates are comparable.
constexpr int kTokens = 64;

// The index keeps request ids distinct across iterations (bench-0, bench-1), and the fixed
// deadline lies far ahead so that no request expires during a run.
std::string start_document(int i) {
  wire::Start s;
  s.request_id = "bench-" + std::to_string(i);
  s.task_id = "bench";
  s.operation = "llm.generate";
  s.runtime_revision = std::string(64, 'a');
  s.deadline_unix_ms = 4102444800000;
  s.created_at_unix_ms = s.deadline_unix_ms - 1000;
  // Id, revision and digest must equal those of the ServiceModel configured below, or find_model
  // returns -1. The adapter "base" matches because that model's adapter_id is empty.
  s.model = {"tiny", std::string(40, '0'), "sha256:" + std::string(64, 'f'), "base", "bf16"};
  s.messages = {{"user", "Hello there"}};
  s.sampling.seed = 1;
  s.objective = {"throughput", 512, kTokens, 1, std::nullopt, std::nullopt};
  s.memory.max_runtime_memory_bytes = int64_t{1} << 40;
  s.memory.ssd_offload = "disabled";
  s.deployment_mode = "supported";
  return wire::encode(s);
}

void BM_ServiceOverDirectGeneration(benchmark::State& state) {
  testing::TempDir dir;
  testing::TinyDecoderSpec spec;
  spec.vocab_size = 320;
  spec.hidden_size = 256;
  spec.intermediate_size = 512;
  spec.num_layers = 4;
  spec.head_dim = 64;
  testing::write_tiny_decoder(dir.path(), spec);
  service_test::write_chat_files(dir.path());

  ServiceModel m{"tiny", std::string(40, '0'), "sha256:" + std::string(64, 'f'), "", dir.path()};
  ServiceOptions options;
  options.models = {m};
  options.backend = "cpu";
  options.max_context = 512;
  Service service(options);
  // Derived from the options the service was built with, so both models run with the same backend,
  // context size and thread setting.
  LoadOptions load = options.load_options();
  auto direct = load_model(dir.path(), load);
  // Ready-made token ids, below the vocabulary size of 320, spare the direct side any text
  // encoding.
  const std::vector<int> prompt(12, 65);
  SamplingParams greedy;

  using Clock = std::chrono::steady_clock;
  double direct_seconds = 0, service_seconds = 0;
  int64_t direct_tokens = 0, service_tokens = 0;
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    direct->reset();
    // The fixture's end-of-sequence id may come early; count what was generated.
    direct_tokens += static_cast<int64_t>(direct->generate(prompt, kTokens, greedy, false, nullptr, {}).size());
    // Ends the direct interval and starts the service one, so building the start document counts
    // as service time.
    auto t1 = Clock::now();
    int64_t got = 0;
    service.start(start_document(i++), [&](const std::string& text) {
      if (text.find("\"message_type\":\"receipt\"") != std::string::npos) {
        // The key with its quotes and colon is 20 characters long, so parsing starts at the first
        // digit and stops after the last.
        auto at = text.find("\"completion_tokens\":");
        got = std::stoll(text.substr(at + 20));
      }
    });
    // The sink writes to the local `got` by reference; waiting for the receipt keeps that variable
    // alive and makes its value final before it is read.
    service.wait_idle();
    auto t2 = Clock::now();
    service_tokens += got;
    direct_seconds += std::chrono::duration<double>(t1 - t0).count();
    service_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // Total tokens over total time weights long iterations more than averaging per-iteration rates
  // would.
  double direct_rate = static_cast<double>(direct_tokens) / direct_seconds;
  double service_rate = static_cast<double>(service_tokens) / service_seconds;
  state.counters["direct_tokens_per_s"] = direct_rate;
  state.counters["service_tokens_per_s"] = service_rate;
  state.counters["service_over_direct"] = service_rate / direct_rate;
}
BENCHMARK(BM_ServiceOverDirectGeneration)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
