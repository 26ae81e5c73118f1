// Normal draws for one long utterance (2.88 million samples, two minutes at
// 24 kHz) from the system source, beside the bare getrandom read of the same
// bytes in the same run.
#include <benchmark/benchmark.h>
#include <sys/random.h>

#include <algorithm>
#include <vector>

#include "packages/voxmere/random_source.h"

namespace {

constexpr std::size_t kSamples = 2'880'000;

void BM_SystemNormalDraws(benchmark::State& state) {
  tolvane::voxmere::SystemRandomSource source;
  std::vector<float> out(kSamples);
  for (auto _ : state) {
    source.fillStandardNormal(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}
BENCHMARK(BM_SystemNormalDraws)->Unit(benchmark::kMillisecond);

// Two 24-bit draws per sample: the bytes the source reads for one utterance.
void BM_BareGetrandom(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(kSamples * 6);
  for (auto _ : state) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + filled, std::min<std::size_t>(bytes.size() - filled, 1 << 16), 0);
      if (n > 0) filled += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_BareGetrandom)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
