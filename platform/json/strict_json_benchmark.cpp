// Strict parsing (duplicate-key check, key order kept) next to nlohmann's own
// parser on the same bytes, so the reported ratio is the cost of the checks.
#include "platform/json/strict_json.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

// A frame-like document: an array of assignment-shaped objects.
std::string sampleDocument() {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ',';
    text += R"({"id":"task-)" + std::to_string(i) +
            R"(","type":"mlx_llm","requirements":{"runtime":"mlx_llm","model_id":"qwen3-4b","min_reliability":0.9},)"
            R"("priority":"standard","attempt":1,"lease_expires_at":1700000000000,"inline_input_json":"{\"prompt\":\"hello\"}"})";
  }
  return text + "]";
}

double nlohmannSecondsPerParse(const std::string& text, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(tolvane::json::Json::parse(text));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / rounds;
}

void BM_StrictParse(benchmark::State& state) {
  const std::string text = sampleDocument();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::json::parse(text));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  double strictSeconds = elapsed.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Speed relative to nlohmann's parser without the guard: 1.0 means no cost.
  state.counters["vs_nlohmann"] = nlohmannSecondsPerParse(text, 20) / strictSeconds;
}

// One object of 16 MiB: time must grow linearly with the number of keys.
// Compared with nlohmann's unordered (tree-map) parser on the same bytes.
std::string largeObject() {
  std::string text = "{";
  for (int i = 0; text.size() < (16u << 20); ++i) {
    if (i) text += ',';
    text += "\"key-" + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
  }
  return text + "}";
}

void BM_StrictParseLargeObject(benchmark::State& state) {
  const std::string text = largeObject();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::json::parse(text));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double strictSeconds = elapsed.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));

  constexpr int kRounds = 3;
  auto nlohmannStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  std::chrono::duration<double> nlohmannElapsed = std::chrono::steady_clock::now() - nlohmannStart;
  const double nlohmannSeconds = nlohmannElapsed.count() / kRounds;
  state.counters["strict_MBps"] = static_cast<double>(text.size()) / 1e6 / strictSeconds;
  state.counters["nlohmann_MBps"] = static_cast<double>(text.size()) / 1e6 / nlohmannSeconds;
  state.counters["vs_nlohmann"] = nlohmannSeconds / strictSeconds;
}

BENCHMARK(BM_StrictParse);
BENCHMARK(BM_StrictParseLargeObject)->Unit(benchmark::kMillisecond);

}  // namespace
