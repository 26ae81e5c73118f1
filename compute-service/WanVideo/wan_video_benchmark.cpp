// One denoising step of the diffusion transformer (832 × 480, 5 frames,
// guidance on: a batch of two) and one VAE decode of a first latent frame
// (16 × 16 latents to 256 × 256 pixels), both on the published widths with
// random weights, each beside LibTorch's own matrix-product rate measured in
// the same run: "gflops" is the network's useful multiply-adds per second,
// "matmul_gflops" LibTorch's rate for one product of the network's main
// shape, "ratio" the first over the second (1 would mean the network runs
// at the product's rate throughout).
//
// The transformer's blocks all have the same shapes, so the step runs two of
// the thirty (WAN_BENCH_LAYERS overrides) and the ratio stands for all.
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <cstdlib>

#include "compute-service/WanVideo/wan_networks.h"

namespace {

using namespace tolvane::wan;
using Clock = std::chrono::steady_clock;

void fill(tolvane::array::Module& module, at::ScalarType type) {
  for (auto& [key, slot] : module.parameters()) {
    at::Tensor t = at::randn(slot->sizes(), at::kFloat) * 0.02;
    if (key.find("norm") != std::string::npos || key.find("gamma") != std::string::npos) t = t + 1.0;
    *slot = t.to(type);
  }
}

double seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best GFLOP/s of a [m, k] × [k, n] product in `type`.
double matmulRate(std::int64_t m, std::int64_t k, std::int64_t n, at::ScalarType type) {
  const at::Tensor a = at::randn({m, k}).to(type), b = at::randn({k, n}).to(type);
  double best = 1e30;
  for (int i = 0; i < 5; ++i) best = std::min(best, seconds([&] { (void)at::matmul(a, b); }));
  return 2.0 * static_cast<double>(m * k * n) / best / 1e9;
}

void BM_TransformerStep(benchmark::State& state) {
  const c10::InferenceMode inference;
  ModelConfig c = Shapes::ti2v5B().transformer;
  const char* layers = std::getenv("WAN_BENCH_LAYERS");
  c.numLayers = layers != nullptr ? std::atoi(layers) : 2;
  WanModel model(c);
  fill(model.module, at::kBFloat16);
  const VideoGeometry g = geometryFor(832, 480, 5);
  const std::int64_t T = g.latentFrames, h = g.latentHeight, w = g.latentWidth;
  const std::int64_t L = T * (h / 2) * (w / 2), D = c.dim, F = c.ffnDim, S = c.textLen, B = 2;
  const at::Tensor text = model.embedText({at::randn({40, c.textDim}), at::randn({60, c.textDim})});
  const std::vector<CrossKV> kv = model.prepareKV(text);
  const RopeTables rope = model.prepareRoPE(T, h / 2, w / 2);
  const at::Tensor x = at::randn({48, T, h, w});
  const at::Tensor t = at::full({2}, 900.0f);
  double best = 1e30;
  for (auto _ : state) {
    const double s = seconds([&] { benchmark::DoNotOptimize(model({x, x}, t, kv, rope)); });
    best = std::min(best, s);
    state.SetIterationTime(s);
  }
  const double perLayer = 2.0 * B * (6.0 * L * D * D + 2.0 * L * D * F + 2.0 * L * L * D + 2.0 * L * S * D);
  const double flops = perLayer * static_cast<double>(c.numLayers) + 2.0 * B * L * (192.0 * D + D * 192.0);
  const double rate = flops / best / 1e9;
  const double reference = matmulRate(B * L, D, D, at::kBFloat16);
  state.counters["tokens"] = static_cast<double>(L);
  state.counters["layers"] = static_cast<double>(c.numLayers);
  state.counters["step_s_all_30_layers"] = best / c.numLayers * 30.0;
  state.counters["gflops"] = rate;
  state.counters["matmul_gflops"] = reference;
  state.counters["ratio"] = rate / reference;
}
BENCHMARK(BM_TransformerStep)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

void BM_VAEDecodeFirstFrame(benchmark::State& state) {
  const c10::InferenceMode inference;
  const VAEConfig c = Shapes::ti2v5B().vae;
  WanVAE vae(c, false);
  fill(vae.module, at::kFloat);
  vae.finishLoading();
  const std::int64_t h = 16, w = 16;
  const at::Tensor z = at::randn({1, 1, h, w, 48});
  double best = 1e30;
  for (auto _ : state) {
    const double s = seconds([&] { vae.decode(z, [](const at::Tensor& f) { benchmark::DoNotOptimize(f); }); });
    best = std::min(best, s);
    state.SetIterationTime(s);
  }
  // Multiply-adds of the first chunk's convolutions (three taps each, the
  // two causal padding frames included) and the mid-block attention.
  const double hw = static_cast<double>(h * w), k3 = 27.0;
  const auto conv = [&](double in, double out, double px, double taps) { return 2.0 * taps * in * out * px; };
  const auto resnet = [&](double in, double out, double px) {
    return conv(in, out, px, k3) + conv(out, out, px, k3) + (in != out ? conv(in, out, px, 1) : 0.0);
  };
  double flops = conv(48, 48, hw, 1) + conv(48, 1024, hw, k3);
  flops += 2 * resnet(1024, 1024, hw) + conv(1024, 3072, hw, 1) + conv(1024, 1024, hw, 1) + 4.0 * hw * hw * 1024;
  flops += 3 * resnet(1024, 1024, hw) + conv(1024, 1024, 4 * hw, 9);
  flops += 3 * resnet(1024, 1024, 4 * hw) + conv(1024, 1024, 16 * hw, 9);
  flops += resnet(1024, 512, 16 * hw) + 2 * resnet(512, 512, 16 * hw) + conv(512, 512, 64 * hw, 9);
  flops += resnet(512, 256, 64 * hw) + 2 * resnet(256, 256, 64 * hw) + conv(256, 12, 64 * hw, k3);
  const double rate = flops / best / 1e9;
  const double reference = matmulRate(64 * h * w, 512 * 27, 512, at::kFloat);
  state.counters["gflops"] = rate;
  state.counters["matmul_gflops"] = reference;
  state.counters["ratio"] = rate / reference;
}
BENCHMARK(BM_VAEDecodeFirstFrame)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
BENCHMARK_MAIN();
