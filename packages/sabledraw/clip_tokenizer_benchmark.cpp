// Tokenizing a 64 KiB prompt (the largest a job may send) against a 16 KiB
// one in the same run. The ratio of the two times is 4 when the cost grows
// with the length and 16 when it grows with its square.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "packages/sabledraw/clip_tokenizer.h"

namespace tolvane::sabledraw {
namespace {

std::string prompt(std::size_t bytes) {
  static const std::string unit =
      "A photo of a caf\xC3\xA9 at dusk, no. 42, \xE6\x97\xA5\xE6\x9C\xAC style; it's   warm & SOFT light! ";
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  out.append(bytes - out.size(), 'x');
  return out;
}

CLIPTokenizer tokenizer() {
  return CLIPTokenizer({"a </w>", "p h", "ph o", "pho t", "o f</w>"},
                       {{CLIPTokenizer::kBos, 0}, {CLIPTokenizer::kEos, 1}, {"a</w>", 2}, {"of</w>", 3}});
}

// The fastest of `rounds` runs: on a shared machine the slower ones measure
// the neighbours.
double bestSeconds(CLIPTokenizer& tok, const std::string& text, int rounds) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tok.tokenize(text));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (i == 0 || elapsed.count() < best) best = elapsed.count();
  }
  return best;
}

void BM_TokenizeLongPrompt(benchmark::State& state) {
  const std::string small = prompt(16 * 1024), large = prompt(64 * 1024);
  CLIPTokenizer tok = tokenizer();
  bestSeconds(tok, small, 1);  // fills the piece cache, so both sizes see it warm
  double smallSeconds = 0, largeSeconds = 0;
  for (auto _ : state) {
    smallSeconds = bestSeconds(tok, small, 15);
    largeSeconds = bestSeconds(tok, large, 15);
  }
  state.counters["ms_16KiB"] = smallSeconds * 1e3;
  state.counters["ms_64KiB"] = largeSeconds * 1e3;
  state.counters["time_64_over_16"] = largeSeconds / smallSeconds;
}
BENCHMARK(BM_TokenizeLongPrompt)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tolvane::sabledraw

BENCHMARK_MAIN();
