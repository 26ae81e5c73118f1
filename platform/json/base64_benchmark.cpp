// Base64 throughput next to memcpy of the same bytes, so the reported ratio is
// relative to this machine's memory bandwidth.
#include "platform/json/base64.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

namespace {

constexpr std::size_t kBytes = 1 << 20;

std::vector<std::uint8_t> randomBytes() {
  std::vector<std::uint8_t> bytes(kBytes);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

double memcpySecondsPerByte() {
  auto src = randomBytes();
  std::vector<std::uint8_t> dst(kBytes);
  auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / (kRounds * double(kBytes));
}

void reportRatio(benchmark::State& state, double secondsPerByte) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  // Fraction of memcpy speed: 1.0 would be as fast as copying the input.
  state.counters["vs_memcpy"] = memcpySecondsPerByte() / secondsPerByte;
}

void BM_Base64Encode(benchmark::State& state) {
  auto bytes = randomBytes();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::json::base64Encode(bytes));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  reportRatio(state, elapsed.count() / (state.iterations() * double(kBytes)));
}

void BM_Base64Decode(benchmark::State& state) {
  auto text = tolvane::json::base64Encode(randomBytes());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::json::base64Decode(text));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  reportRatio(state, elapsed.count() / (state.iterations() * double(kBytes)));
}

BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_Base64Decode);

}  // namespace

BENCHMARK_MAIN();
