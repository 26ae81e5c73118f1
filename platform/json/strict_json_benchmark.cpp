// Strict parsing (duplicate-key check, key order kept) next to nlohmann's own
// parser on the same bytes, so the reported ratio is the cost of the checks.
#include "platform/json/strict_json.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// Keys chosen against libstdc++'s std::hash (its seed is public): 16 bytes
// each, the first half a counter, the second computed by running the hash
// backwards so that every key's hash ends in the same 20 bits (one slot of
// any index up to a million slots). Bytes stay below 0x80 so that each key
// is valid JSON text once control characters are escaped.
namespace chosen {

constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

std::uint64_t inverse(std::uint64_t a) {  // of an odd number, mod 2^64
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
std::uint64_t shiftMix(std::uint64_t v) { return v ^ (v >> 47); }
std::uint64_t unshiftMix(std::uint64_t v) { return v ^ (v >> 47); }  // 47 > 32: its own inverse
std::uint64_t load(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}
// libstdc++'s _Hash_bytes for 16 bytes, written out to invert it.
std::uint64_t afterFirstBlock(const char* key) {
  std::uint64_t hash = kSeed ^ (16 * kMul);
  hash ^= shiftMix(load(key) * kMul) * kMul;
  return hash * kMul;
}

std::vector<std::string> keys(std::size_t count) {
  const std::uint64_t mulInverse = inverse(kMul);
  constexpr std::uint64_t kLow = 0x5a5a5;  // the shared 20 bits
  std::mt19937_64 random(7);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; out.size() < count; ++i) {
    char first[9];
    std::snprintf(first, sizeof(first), "%08zx", i);
    const std::uint64_t h1 = afterFirstBlock(first);
    for (;;) {
      const std::uint64_t wanted = (random() << 20) | kLow;
      // Undo the finish (shift_mix, * mul, shift_mix) and the second block.
      const std::uint64_t h2 = unshiftMix(unshiftMix(wanted) * mulInverse);
      const std::uint64_t data = (h2 * mulInverse) ^ h1;
      const std::uint64_t block = unshiftMix(data * mulInverse) * mulInverse;
      if ((block & 0x8080808080808080ull) != 0) continue;
      std::string key(first, 8);
      key.append(reinterpret_cast<const char*>(&block), 8);
      if ((std::hash<std::string_view>{}(key) & 0xfffff) != kLow) std::abort();  // the inversion is wrong
      out.push_back(std::move(key));
      break;
    }
  }
  return out;
}

std::string escaped(const std::string& key) {
  std::string out;
  for (const char c : key) {
    if (c < 0x20 || c == '"' || c == '\\') {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace chosen

std::string objectOf(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) text += ',';
    text += "\"" + chosen::escaped(keys[i]) + "\":" + std::to_string(i);
  }
  return text + "}";
}

double secondsPerParse(const std::string& text, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(tolvane::json::parse(text));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / rounds;
}

// 128k keys chosen against the fixed hash next to 128k ordinary keys of the
// same length: the ratio stays near 1 while the index's hash is keyed.
void BM_StrictParseChosenKeys(benchmark::State& state) {
  constexpr std::size_t kKeys = 128 * 1024;
  const std::string chosenText = objectOf(chosen::keys(kKeys));
  std::vector<std::string> ordinary;
  ordinary.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    char key[17];
    std::snprintf(key, sizeof(key), "%016zx", i * 0x9e3779b97f4a7c15ull);
    ordinary.emplace_back(key, 16);
  }
  const std::string ordinaryText = objectOf(ordinary);
  double chosenSeconds = 0;
  for (auto _ : state) chosenSeconds += secondsPerParse(chosenText, 1);
  chosenSeconds /= static_cast<double>(state.iterations());
  state.counters["chosen_ms"] = chosenSeconds * 1e3;
  state.counters["chosen_vs_ordinary"] = chosenSeconds / secondsPerParse(ordinaryText, 3);
}

BENCHMARK(BM_StrictParse);
BENCHMARK(BM_StrictParseChosenKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParseLargeObject)->Unit(benchmark::kMillisecond);

}  // namespace
