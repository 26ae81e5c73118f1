// Encode time of each image tower for one image at its native size, and the
// FLOP rate it reaches beside the rate of the engine's own dense matrix
// product measured in the same run with the same thread count.
//
// The towers keep their real widths and image sizes; the layer count is cut
// (kLayers) so a run takes seconds. Time per layer is what the full tower
// repeats, so the FLOP rate is the figure to compare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "engine/core/matrix_products.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model.h"
#include "engine/vision/tensor_reading.h"
#include "engine/vision/tiny_siglip.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {
namespace {

constexpr int kLayers = 2;

// Dense F32 matmul rate in FLOP/s on a tower-sized product (tokens x width ->
// intermediate), best of five.
double dense_rate(std::int64_t n, std::int64_t in, std::int64_t out, unsigned threads) {
  static double cached = 0;
  if (cached > 0) return cached;
  ThreadPool pool(threads);
  std::vector<float> w(static_cast<std::size_t>(in * out)), x(static_cast<std::size_t>(n * in)),
      y(static_cast<std::size_t>(n * out));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (float& v : w) v = dist(rng);
  for (float& v : x) v = dist(rng);
  const Linear linear = vision::dense_linear("bench", out, in, w.data());
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    matmul(linear, x.data(), n, y.data(), pool);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  cached = 2.0 * static_cast<double>(n) * static_cast<double>(in) * static_cast<double>(out) / best;
  return cached;
}

// SigLIP of Gemma 3: 896 x 896 pixels, 14-pixel patches (4096 tokens),
// width 1152, MLP 4304, 16 heads, pooled to 256 rows of 2560.
void BM_SiglipEncode(benchmark::State& state) {
  const unsigned threads = 0;
  vision_test::TinySiglipSpec spec{.hidden = 1152, .intermediate = 4304, .layers = kLayers, .heads = 16,
                                   .image_size = 896, .patch = 14, .tokens = 256, .text_hidden = 2560,
                                   .image_token = 5};
  testing::TempDir dir;
  {
    vision_test::TinySiglip tower(spec);
    testing::TinyModelDirectory files(dir.path());
    files.set_file("config.json", "{\"model_type\":\"gemma3\",\"text_config\":{\"hidden_size\":2560}," +
                                      tower.vision_config_members() + "}");
    tower.add_to(files.shard());
    files.write();
  }
  auto encoder = VisionEncoder::load(dir.path(), "cpu", threads);
  Image image{896, 896, std::vector<std::uint8_t>(896 * 896 * 3)};
  std::mt19937 rng(2);
  for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
  const double N = 4096, D = 1152, I = 4304, P = 14, M = 256, E = 2560;
  const double flops = 2 * N * 3 * P * P * D +
                       kLayers * (4 * 2 * N * D * D + 2 * 2 * N * D * I + 2 * 2 * N * N * D) + 2 * M * D * E;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(encoder->encode(image).data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double rate = flops * static_cast<double>(state.iterations()) / seconds;
  const double dense = dense_rate(4096, 1152, 4304, threads);
  state.counters["encode_ms"] = seconds / static_cast<double>(state.iterations()) * 1000;
  state.counters["layers"] = kLayers;
  state.counters["tower_GFLOPs"] = rate / 1e9;
  state.counters["dense_matmul_GFLOPs"] = dense / 1e9;
  state.counters["tower_over_dense"] = rate / dense;
}
BENCHMARK(BM_SiglipEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
