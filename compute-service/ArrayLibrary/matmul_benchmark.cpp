// A 1024 x 1024 float matrix product on the array library against a plain
// OpenBLAS sgemm of the same size, in the same run: the fraction falls far
// below 1 when LibTorch's products reach a reference BLAS.
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "compute-service/ArrayLibrary/blas_configuration.h"

namespace {

constexpr int kSize = 1024;

template <typename Fn>
double bestSeconds(Fn fn) {
  fn();  // warm-up: threads started, pages touched
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

double openBlasSeconds() {
  std::vector<float> a(kSize * kSize, 0.5f), b(kSize * kSize, 0.25f), c(kSize * kSize);
  return bestSeconds([&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kSize, kSize, kSize, 1.0f, a.data(), kSize, b.data(), kSize,
                0.0f, c.data(), kSize);
    benchmark::DoNotOptimize(c.data());
  });
}

void BM_ArrayLibraryMatmul(benchmark::State& state) {
  const double reference = openBlasSeconds();
  const at::Tensor a = at::full({kSize, kSize}, 0.5f);
  const at::Tensor b = at::full({kSize, kSize}, 0.25f);
  at::Tensor c = at::empty({kSize, kSize});
  const auto product = [&] {
    at::mm_out(c, a, b);
    benchmark::DoNotOptimize(c.data_ptr());
  };
  const double ours = bestSeconds(product);
  for (auto _ : state) product();
  const double flops = 2.0 * kSize * kSize * kSize;
  state.counters["gflops"] = flops / ours / 1e9;
  state.counters["openblas_gflops"] = flops / reference / 1e9;
  // Target: at least 0.5.
  state.counters["fraction_of_openblas"] = reference / ours;
  state.SetLabel(tolvane::array::sgemmProvider());
}
BENCHMARK(BM_ArrayLibraryMatmul)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
