// Tokenizing a 64 KiB prompt (the largest a job may send) against a 16 KiB
// one in the same run. The ratio of the two times is 4 when the cost grows
// with the length and 16 when it grows with its square.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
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

// This thread's CPU time: on a shared machine, time spent waiting for a core
// is not the tokenizer's.
double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(CLIPTokenizer& tok, const std::string& text) {
  const double start = threadSeconds();
  benchmark::DoNotOptimize(tok.tokenize(text));
  return threadSeconds() - start;
}

void BM_TokenizeLongPrompt(benchmark::State& state) {
  const std::string small = prompt(16 * 1024), large = prompt(64 * 1024);
  CLIPTokenizer tok = tokenizer();
  seconds(tok, large);  // fills the piece cache, so both sizes see it warm
  // The fastest of many runs of each, taken in turns: on a shared machine the
  // slower runs measure the neighbours, and turns give both sizes the same ones.
  double smallSeconds = 0, largeSeconds = 0;
  for (auto _ : state) {
    for (int round = 0; round < 25; ++round) {
      const double s = seconds(tok, small), l = seconds(tok, large);
      smallSeconds = round == 0 ? s : std::min(smallSeconds, s);
      largeSeconds = round == 0 ? l : std::min(largeSeconds, l);
    }
  }
  state.counters["ms_16KiB"] = smallSeconds * 1e3;
  state.counters["ms_64KiB"] = largeSeconds * 1e3;
  state.counters["time_64_over_16"] = largeSeconds / smallSeconds;
}
BENCHMARK(BM_TokenizeLongPrompt)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tolvane::sabledraw

BENCHMARK_MAIN();
