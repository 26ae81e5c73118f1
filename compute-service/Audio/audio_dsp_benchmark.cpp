// The signal routines against FFTW's own transform rate for the same sizes,
// measured in the same run. "Fftw1024" is FFTW's 1,024-point single-precision
// real transform pair (forward and inverse, the denoiser's per-frame work)
// on one frame; "SpectralGate" denoises a minute of 48 kHz audio and reports
// "vs_fftw": the routine's time over the time FFTW alone needs for the
// transforms the routine performs (three per frame plus one per quiet
// frame), so 1.0 would be a denoiser that costs nothing but its FFTs.
// "Loudness" and "TruePeak" report samples per second and "vs_fftw_samples":
// their rate over FFTW's rate of transformed samples for the same length.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "compute-service/Audio/audio_dsp.h"

namespace tolvane::audio {
namespace {

constexpr int kRate = 48'000;
constexpr std::size_t kMinute = 60 * kRate;
constexpr int kFrame = 1'024;

std::vector<float> noisyTone(std::size_t n) {
  std::vector<float> samples(n);
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1'664'525u + 1'013'904'223u;
    samples[i] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / kRate)) +
                 0.01f * (static_cast<float>(state >> 8) / 16'777'216.0f - 0.5f);
  }
  return samples;
}

// Seconds FFTW needs per 1,024-point real transform pair (forward + inverse).
double fftwPairSeconds() {
  float* time = fftwf_alloc_real(kFrame);
  fftwf_complex* spectrum = fftwf_alloc_complex(kFrame / 2 + 1);
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(kFrame, time, spectrum, FFTW_ESTIMATE);
  fftwf_plan inverse = fftwf_plan_dft_c2r_1d(kFrame, spectrum, time, FFTW_ESTIMATE);
  for (int i = 0; i < kFrame; ++i) time[i] = static_cast<float>(std::sin(i * 0.1));
  constexpr int kRounds = 20'000;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    fftwf_execute(forward);
    fftwf_execute(inverse);
    for (int i = 0; i < kFrame; ++i) time[i] *= 1.0f / kFrame;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
  benchmark::DoNotOptimize(time[0]);
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(inverse);
  fftwf_free(time);
  fftwf_free(spectrum);
  return seconds;
}

void Fftw1024(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) seconds = fftwPairSeconds();
  state.counters["pair_us"] = seconds * 1e6;
}
BENCHMARK(Fftw1024)->Unit(benchmark::kMillisecond)->Iterations(3);

void SpectralGate(benchmark::State& state) {
  const std::vector<float> samples = noisyTone(kMinute);
  const double pair = fftwPairSeconds();
  const std::size_t frames = denoiseFrameCount(samples.size());
  // Pass 1 and the profile are forward transforms only (half a pair each).
  const double transforms = static_cast<double>(frames) * 1.5 + 0.5 * static_cast<double>(quietFrameCount(frames));
  double elapsed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(spectralGateDenoise(samples, 1.0));
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["realtime_x"] = 60.0 / elapsed;
  state.counters["vs_fftw"] = elapsed / (transforms * pair);
}
BENCHMARK(SpectralGate)->Unit(benchmark::kMillisecond)->Iterations(5);

template <class Routine>
void samplesAgainstFFTW(benchmark::State& state, const Routine& routine) {
  const std::vector<float> samples = noisyTone(kMinute);
  const double fftwSamplesPerSecond = kFrame / fftwPairSeconds();
  double elapsed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(routine(samples));
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double rate = static_cast<double>(samples.size()) / elapsed;
  state.counters["samples_per_s"] = rate;
  state.counters["vs_fftw_samples"] = rate / fftwSamplesPerSecond;
}

void Loudness(benchmark::State& state) {
  samplesAgainstFFTW(state, [](const std::vector<float>& s) { return integratedLoudness48k(s); });
}
BENCHMARK(Loudness)->Unit(benchmark::kMillisecond)->Iterations(5);

void TruePeak(benchmark::State& state) {
  samplesAgainstFFTW(state, [](const std::vector<float>& s) { return interSamplePeak(s); });
}
BENCHMARK(TruePeak)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tolvane::audio

BENCHMARK_MAIN();
