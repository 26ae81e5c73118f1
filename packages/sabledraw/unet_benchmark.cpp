// One UNet step at 512x512 (a 64x64 latent) on the single-encoder preset's
// real network shapes with random weights, beside the machine's LibTorch
// matrix-product rate in the same element type, on the same threads (one per
// core the process may use), in the same run. The step's arithmetic is
// counted from its layer shapes, so ratio_to_matmul reads as a fraction of
// what the matrix product reaches: step FLOPs / best step time, over the
// best square product (2048 and 4096, eight of each before the steps and
// eight after, so a slow spell during one measurement cannot lower the
// reference). Both are bests because a shared machine only ever slows a run
// down; steal_percent is the time the host took from this process's cores
// during the steps, which no best can remove. The first step (which packs
// kernels kept for the model) is reported apart as first_step_seconds. The
// label names the element type, threads and cores. The process's peak
// resident memory is reported after each step. bfloat16 (what a 16-bit job
// computes in where the processor has it) runs first, so its peak is its
// own; float32 needs about 4 GiB. Run pinned, e.g.
//   taskset -c 0-3 bench_unet
//
// OpenMP threads sleep at barriers here, as in the compute service (which
// sets OMP_WAIT_POLICY=passive before a job module loads LibTorch): the step
// is about a thousand short parallel passes, and on a machine shared with
// other work, threads that spin at each barrier while a sibling waits to be
// scheduled stretched it from 5 s to 25 s and more. The program starts itself
// again with that setting unless the environment names a policy.
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "packages/sabledraw/diffusion_networks.h"
#include "packages/sabledraw/tensor_memory.h"
#include "platform/json/strict_json.h"

namespace {

using namespace tolvane::sabledraw;

// The published configuration of the single-encoder preset's UNet.
constexpr const char* kUNetConfig =
    R"({"in_channels":4,"out_channels":4,"block_out_channels":[320,640,1280,1280],"layers_per_block":2,)"
    R"("attention_head_dim":[5,10,20,20],"cross_attention_dim":1024,"norm_num_groups":32,)"
    R"("down_block_types":["CrossAttnDownBlock2D","CrossAttnDownBlock2D","CrossAttnDownBlock2D","DownBlock2D"],)"
    R"("up_block_types":["UpBlock2D","CrossAttnUpBlock2D","CrossAttnUpBlock2D","CrossAttnUpBlock2D"]})";
constexpr std::int64_t kLatent = 64;
constexpr std::int64_t kTextTokens = 77;
constexpr std::int64_t kMatmulSize = 2048;
constexpr std::int64_t kMatmulSizes[] = {2048, 4096};

// Multiply-adds of the step, counted twice (FLOPs): every convolution at its
// output resolution, every linear layer over its tokens, and the two
// products of every attention.
double unetFlops(const UNetConfiguration& c) {
  double flops = 0;
  const auto conv = [&](std::int64_t in, std::int64_t out, std::int64_t k, std::int64_t size) {
    flops += 2.0 * in * out * k * k * size * size;
  };
  const auto resnet = [&](std::int64_t in, std::int64_t out, std::int64_t size) {
    conv(in, out, 3, size);
    conv(out, out, 3, size);
    if (in != out) flops += 2.0 * in * out * size * size;
  };
  const auto transformer = [&](std::int64_t ch, std::int64_t size, std::int64_t memory) {
    const double tokens = static_cast<double>(size * size);
    flops += 2 * 2.0 * ch * ch * tokens;                                   // proj_in, proj_out
    flops += 2 * 4.0 * ch * ch * tokens;                                   // attn1 projections
    flops += 2 * (2.0 * ch * ch * tokens + 2.0 * memory * ch * kTextTokens);  // attn2 projections
    flops += 2 * 2.0 * tokens * tokens * ch + 2 * 2.0 * tokens * kTextTokens * ch;  // scores and mixes
    flops += 2 * 12.0 * ch * ch * tokens;                                  // the gated feed-forward
  };
  const std::size_t n = c.blockOutChannels.size();
  std::vector<std::int64_t> channels{c.blockOutChannels[0]};
  channels.insert(channels.end(), c.blockOutChannels.begin(), c.blockOutChannels.end());
  conv(c.inputChannels, channels[0], 3, kLatent);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t size = kLatent >> i;
    for (std::int64_t j = 0; j < c.layersPerBlock[i]; ++j) {
      resnet(j == 0 ? channels[i] : channels[i + 1], channels[i + 1], size);
      if (c.downBlockTypes[i].find("CrossAttn") != std::string::npos)
        transformer(channels[i + 1], size, c.crossAttentionDimension[i]);
    }
    if (i + 1 < n) conv(channels[i + 1], channels[i + 1], 3, size / 2);
  }
  const std::int64_t smallest = kLatent >> (n - 1);
  resnet(channels[n], channels[n], smallest);
  transformer(channels[n], smallest, c.crossAttentionDimension[n - 1]);
  resnet(channels[n], channels[n], smallest);
  std::vector<std::int64_t> up = channels;
  up.push_back(channels[n]);
  for (std::size_t stored = 0; stored < n; ++stored) {
    const std::size_t i = n - 1 - stored;
    const std::int64_t size = kLatent >> i;
    const std::int64_t layers = c.layersPerBlock[i] + 1;
    for (std::int64_t j = 0; j < layers; ++j) {
      resnet((j == 0 ? up[i + 2] : up[i + 1]) + (j + 1 == layers ? up[i] : up[i + 1]), up[i + 1], size);
      if (c.upBlockTypes[i].find("CrossAttn") != std::string::npos)
        transformer(up[i + 1], size, c.crossAttentionDimension[i]);
    }
    if (i > 0) conv(up[i + 1], up[i + 1], 3, size * 2);
  }
  conv(channels[0], c.outputChannels, 3, kLatent);
  return flops;
}

void BM_LibTorchMatmul(benchmark::State& state) {
  const c10::InferenceMode inference;
  const at::Tensor a = at::randn({kMatmulSize, kMatmulSize}), b = at::randn({kMatmulSize, kMatmulSize});
  for (auto _ : state) {
    at::Tensor c = at::matmul(a, b);
    benchmark::DoNotOptimize(c.data_ptr());
  }
  const double flops = 2.0 * kMatmulSize * kMatmulSize * kMatmulSize;
  state.counters["FLOPS"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}

struct UNetFixture {
  UNetConfiguration configuration = UNetConfiguration::decode(tolvane::json::parse(kUNetConfig));
  std::unique_ptr<nets::UNetModel> unet = std::make_unique<nets::UNetModel>(configuration);
  explicit UNetFixture(at::ScalarType type) {
    at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(1);
    for (const auto& [path, slot] : unet->module.parameters())
      *slot = (at::randn(slot->sizes(), generator) * 0.02).to(type);
  }
};

rusage resourceUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage;
}

double peakResidentGiB() { return static_cast<double>(resourceUsage().ru_maxrss) / (1024.0 * 1024.0); }

struct MatmulRate {
  double best = 0, total = 0, seconds = 0;
  void add(double flops, double took) {
    best = std::max(best, flops / took);
    total += flops;
    seconds += took;
  }
  double mean() const { return seconds > 0 ? total / seconds : 0; }
};

// Square products in the step's element type, added to `rate`.
void measureMatmul(at::ScalarType type, MatmulRate& rate) {
  const c10::InferenceMode inference;
  for (const std::int64_t n : kMatmulSizes) {
    const at::Tensor a = at::randn({n, n}).to(type), b = at::randn({n, n}).to(type);
    at::matmul(a, b);  // warm-up
    const double flops = 2.0 * static_cast<double>(n * n * n);
    for (int i = 0; i < 8; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(at::matmul(a, b).data_ptr());
      rate.add(flops, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
}

// Ticks of the cores this process may run on: all, and those stolen by the host.
struct CoreTicks {
  long long all = 0, stolen = 0;
};

CoreTicks coreTicks() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::ifstream stat("/proc/stat");
  CoreTicks ticks;
  std::string line;
  while (std::getline(stat, line)) {
    int cpu = -1;
    long long user, nice, system, idle, iowait, irq, softirq, steal;
    if (std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system, &idle,
                    &iowait, &irq, &softirq, &steal) != 9 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
      continue;
    ticks.all += user + nice + system + idle + iowait + irq + softirq + steal;
    ticks.stolen += steal;
  }
  return ticks;
}

std::string placement(at::ScalarType type) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::string cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &allowed)) ++last;
    cores += (cores.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
    cpu = last;
  }
  return std::string(type == at::kBFloat16 ? "bfloat16" : "float32") + ", " + std::to_string(at::get_num_threads()) +
         " threads on cores " + cores;
}

// state.range(0): 1 for bfloat16, 0 for float32.
void BM_UNetStepAgainstMatmul(benchmark::State& state) {
  const at::ScalarType type = state.range(0) == 1 ? at::kBFloat16 : at::kFloat;
  const c10::InferenceMode inference;
  std::optional<UNetFixture> fixture(std::in_place, type);
  const at::Tensor latent = at::randn({1, kLatent, kLatent, 4}).to(type);
  const at::Tensor time = at::full({1}, 999.0f);
  const at::Tensor text = at::randn({1, kTextTokens, 1024}).to(type);
  MatmulRate matmul;
  measureMatmul(type, matmul);
  // As a generation runs its steps.
  std::optional<TensorMemoryReuse> reuse(std::in_place);
  // A generation's first step also packs the small convolutions' kernels,
  // once per model: it is reported on its own, and the timed steps follow.
  const auto firstStart = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize((*fixture->unet)(latent, time, text, std::nullopt).data_ptr());
  const double firstStep = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStart).count();
  double seconds = 0, best = 0;
  const long faultsBefore = resourceUsage().ru_minflt;
  const CoreTicks ticksBefore = coreTicks();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    at::Tensor eps = (*fixture->unet)(latent, time, text, std::nullopt);
    benchmark::DoNotOptimize(eps.data_ptr());
    const double step = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += step;
    best = best == 0 ? step : std::min(best, step);
  }
  const double faults = static_cast<double>(resourceUsage().ru_minflt - faultsBefore);
  const CoreTicks ticksAfter = coreTicks();
  state.counters["kept_GiB"] = static_cast<double>(TensorMemoryReuse::counts().keptBytes) / (1 << 30);
  reuse.reset();
  measureMatmul(type, matmul);
  const double stepRate = unetFlops(fixture->configuration) / best;
  state.counters["page_faults_per_step"] = faults / static_cast<double>(state.iterations());
  state.counters["matmul_GFLOPS"] = matmul.best / 1e9;
  state.counters["mean_matmul_GFLOPS"] = matmul.mean() / 1e9;
  state.counters["step_GFLOPS"] = stepRate / 1e9;
  state.counters["step_seconds"] = best;
  state.counters["first_step_seconds"] = firstStep;
  state.counters["mean_step_seconds"] = seconds / static_cast<double>(state.iterations());
  state.counters["ratio_to_matmul"] = stepRate / matmul.best;
  state.counters["peak_GiB"] = peakResidentGiB();
  const long long all = ticksAfter.all - ticksBefore.all;
  state.counters["steal_percent"] = all > 0 ? 100.0 * static_cast<double>(ticksAfter.stolen - ticksBefore.stolen) / static_cast<double>(all) : 0;
  state.SetLabel(placement(type));
  fixture.reset();
}

// The largest attention of the step (5 heads of 64 over the 4096 pixels of
// the latent) in bfloat16 through attend, which takes the fused loops where
// the processor has AVX512-BF16, and through LibTorch's own path (product,
// softmax, product), timed alternately in the same run: fused_speedup is
// LibTorch's best time over ours.
void BM_Bfloat16AttentionAgainstLibTorch(benchmark::State& state) {
  const c10::InferenceMode inference;
  const auto heads = [] { return at::randn({1, kLatent * kLatent, 5, 64}).to(at::kBFloat16).transpose(1, 2); };
  const at::Tensor q = heads(), k = heads(), v = heads();
  const auto time = [](const auto& run) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run().data_ptr());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const auto ours = [&] { return nets::attend(q, k, v, std::nullopt); };
  const auto libtorch = [&] { return at::matmul(at::softmax(at::matmul(q * 0.125, k.transpose(-1, -2)), -1), v); };
  double best = 0, bestLibTorch = 0;
  for (auto _ : state) {
    const double a = time(ours), b = time(libtorch);
    best = best == 0 ? a : std::min(best, a);
    bestLibTorch = bestLibTorch == 0 ? b : std::min(bestLibTorch, b);
  }
  const double flops = 2 * 2.0 * 5 * 64 * static_cast<double>(kLatent * kLatent) * static_cast<double>(kLatent * kLatent);
  state.counters["GFLOPS"] = flops / best / 1e9;
  state.counters["libtorch_GFLOPS"] = flops / bestLibTorch / 1e9;
  state.counters["fused_speedup"] = bestLibTorch / best;
  state.SetLabel(placement(at::kBFloat16));
}

}  // namespace

BENCHMARK(BM_LibTorchMatmul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bfloat16AttentionAgainstLibTorch)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_UNetStepAgainstMatmul)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  // OpenMP reads its wait policy when it loads, before main here.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    ::setenv("OMP_WAIT_POLICY", "passive", 1);
    ::execv("/proc/self/exe", argv);
    return 1;
  }
  // LibTorch sizes its pool by the machine's cores, not the cores this
  // process may use: pinned to fewer, its threads would share them.
  if (std::getenv("OMP_NUM_THREADS") == nullptr) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) at::set_num_threads(std::max(1, CPU_COUNT(&allowed)));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
