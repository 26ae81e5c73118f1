// One 20-word sentence through the speech network at the shipped shapes with
// seeded random weights (written once to a folder on disk, ~170 MB in
// bfloat16). Reports the real-time factor: compute time over the duration of
// the audio produced, in the same run. Set TOLVANE_BENCH_DIR to choose the
// folder (default /var/tmp). A second benchmark reports the real-time
// factor of the whole synthesis of a text on 1 and 2 compute threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "packages/voxmere/kokoro_model.h"
#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/local_speech.h"
#include "packages/voxmere/random_source.h"

namespace {

// "The quick brown fox jumps over the lazy dog while the bright sun slowly
// sets behind the quiet distant hills near our small town."
constexpr const char* kPhonemes =
    "ðə kwˈɪk bɹˈWn fˈɑks ʤˈʌmps ˌOvəɹ ðə lˈAzi dˈɔɡ wˌIl ðə bɹˈIt sˈʌn slˈOli sˈɛts bəhˈIndˈ ðə kwˈIət "
    "dˈɪstənt hˈɪlz nˌɪɹ ˌWəɹ smˈɔl tˈWn.";

std::filesystem::path modelDirectory() {
  const char* base = std::getenv("TOLVANE_BENCH_DIR");
  const std::filesystem::path dir = std::filesystem::path(base ? base : "/var/tmp") / "tolvane-kokoro-benchmark";
  if (!std::filesystem::exists(dir / "voices" / "af_heart.safetensors")) {
    tolvane::voxmere::testing::ModelWriteOptions options;
    options.framesPerToken = 3.0;  // about 13 phonemes a second, as in natural speech
    tolvane::voxmere::testing::writeModelDirectory(dir, tolvane::voxmere::testing::fullSizeConfig(), options);
  }
  return dir;
}

void BM_TwentyWordSentence(benchmark::State& state) {
  const std::filesystem::path dir = modelDirectory();
  const tolvane::voxmere::KModel model(dir / "config.json", dir / "kokoro-v1_0.safetensors", false);
  const tolvane::voxmere::HostArray<float> style{{256}, std::vector<float>(256, 0.1f)};
  double computeSeconds = 0;
  double audioSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto output = model.forward(kPhonemes, style, 1.0f);
    computeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    audioSeconds += static_cast<double>(output.audio.size()) / 24000.0;
    benchmark::DoNotOptimize(output.audio.data());
  }
  state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
  state.counters["real_time_factor"] = computeSeconds / audioSeconds;
}
BENCHMARK(BM_TwentyWordSentence)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole synthesis of a text (G2P, network, checks) on 1 and on 2 compute
// threads, in the same run: the real-time factor on each, and how much the
// second thread gains.
double synthesisRealTimeFactor(const tolvane::voxmere::LocalSpeech& speech, int threads, int rounds) {
  tolvane::voxmere::testing::useComputeThreads(threads);
  double computeSeconds = 0, audioSeconds = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<float> audio = speech.synthesize(
        "The quick brown fox jumps over the lazy dog while the bright sun slowly sets behind the quiet distant "
        "hills near our small town.",
        1.0f);
    computeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    audioSeconds += static_cast<double>(audio.size()) / 24000.0;
  }
  return computeSeconds / audioSeconds;
}

void BM_SynthesisOnTwoThreads(benchmark::State& state) {
  const std::filesystem::path dir = modelDirectory();
  tolvane::voxmere::LocalSpeech::Options options;
  options.lexiconBundle = tolvane::voxmere::lexora::ResourceBundle(LEXORA_BUNDLE_DIR);
  const tolvane::voxmere::LocalSpeech speech(dir, options);
  double one = 0, two = 0;
  for (auto _ : state) {
    one = synthesisRealTimeFactor(speech, 1, 2);
    two = synthesisRealTimeFactor(speech, 2, 2);
  }
  state.counters["real_time_factor_1_thread"] = one;
  state.counters["real_time_factor_2_threads"] = two;
  state.counters["speedup_2_over_1"] = one / two;
}
BENCHMARK(BM_SynthesisOnTwoThreads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
