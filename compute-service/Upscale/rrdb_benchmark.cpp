// The RRDB network on the real Real-ESRGAN x4plus widths (64 features,
// growth 32, 23 trunk blocks; random weights) for one 64 x 64 image, beside
// LibTorch's own convolutions of every layer's shape run alone in the same
// run: "ratio_to_convolutions" is the convolutions' time over the network's,
// 1 when the network adds nothing to the convolutions it is made of.
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "compute-service/Upscale/rrdb_net.h"
#include "compute-service/Upscale/rrdb_test_support.h"
#include "platform/array/array_weights.h"

namespace {

using namespace tolvane::upscale;

// Side of the input image; the layers after the two enlargements run at 128 and 256.
constexpr int kSide = 64;

double seconds(const std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Channel counts and the square side a layer runs at. The kernel is 3x3 throughout, so it is not
// stored.
struct ConvShape {
  int in, out, side;
};

// Every convolution of one forward pass, with the side it runs at.
std::vector<ConvShape> convolutions(const testing::Shapes& s, int side) {
  std::vector<ConvShape> all = {{3, s.features, side}};
  for (int b = 0; b < s.blocks; ++b)
    for (int r = 0; r < 3; ++r) {
      // Each dense block's input grows by one growth width per layer: with 64 features and growth
      // 32 the inputs are 64, 96, 128 and 160 channels, and the closing layer takes 192 back to
      // 64. For 23 trunk blocks this gives 23 * 3 * 5 = 345 of the 351 layers.
      for (int c = 0; c < 4; ++c) all.push_back({s.features + c * s.growth, s.growth, side});
      all.push_back({s.features + 4 * s.growth, s.features, side});
    }
  all.push_back({s.features, s.features, side});
  // From here the sides follow the two 2x enlargements, so the last layers cover 16 times the
  // input's area.
  all.push_back({s.features, s.features, 2 * side});
  all.push_back({s.features, s.features, 4 * side});
  all.push_back({s.features, s.features, 4 * side});
  all.push_back({s.features, 3, 4 * side});
  return all;
}

double convolutionSeconds(const std::vector<ConvShape>& shapes) {
  const c10::InferenceMode inference;
  double total = 0;
  for (const ConvShape& c : shapes) {
    // Tensors are created before the clock starts, so filling them with random values is not
    // charged to the convolution.
    const at::Tensor x = at::rand({1, c.in, c.side, c.side});
    const at::Tensor w = at::randn({c.out, c.in, 3, 3});
    const at::Tensor b = at::randn({c.out});
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(at::conv2d(x, w, b, {1, 1}, {1, 1}).data_ptr());
    total += seconds(start);
  }
  return total;
}

double flops(const std::vector<ConvShape>& shapes) {
  double total = 0;
  // Counts a multiplication and an addition for each of the 9 kernel positions, leaving out bias
  // and activation. The leading 2.0 makes the whole product double: a 64-to-64 layer at side 256
  // needs 4,831,838,208, more than a 32-bit int holds.
  for (const ConvShape& c : shapes) total += 2.0 * 9 * c.in * c.out * double(c.side) * c.side;
  return total;
}

void BM_RRDBAgainstConvolutions(benchmark::State& state) {
  const testing::Shapes shapes{64, 32, 23};
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "bench-rrdb-x4plus.safetensors";
  testing::writeCheckpoint(testing::makeCheckpoint(shapes, 1), file);
  const tolvane::array::Weights weights = tolvane::array::loadArrayFile(file);
  const RRDBNet network(weights);
  std::vector<float> image(static_cast<std::size_t>(kSide) * kSide * 3);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(0, 1);
  for (float& v : image) v = value(random);
  const std::vector<ConvShape> layers = convolutions(shapes, kSide);
  // Both sides run once untimed, so first-use costs fall on neither total.
  network.forward(image, kSide, kSide);  // warm-up
  convolutionSeconds(layers);

  double networkTotal = 0, convTotal = 0;
  // The two measurements alternate within an iteration, so a slow spell on the machine tends to
  // affect both. The time the library itself reports covers the pair; the separate figures are in
  // the counters.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(network.forward(image, kSide, kSide).data());
    networkTotal += seconds(start);
    convTotal += convolutionSeconds(layers);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["network_s"] = networkTotal / runs;
  state.counters["convolutions_s"] = convTotal / runs;
  state.counters["network_GFLOPS"] = flops(layers) / (networkTotal / runs) / 1e9;
  state.counters["convolutions_GFLOPS"] = flops(layers) / (convTotal / runs) / 1e9;
  state.counters["ratio_to_convolutions"] = convTotal / networkTotal;
  // The error_code overload keeps a failed cleanup from throwing after the figures are set.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace

BENCHMARK(BM_RRDBAgainstConvolutions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
