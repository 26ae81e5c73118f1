// bench_whisper: the Whisper engine against LibTorch itself, in one run.
//
// EncoderMatmulShare: one encoder pass of a base-sized generated model
// ([1500 x 512] activations, 6 blocks, 8 heads) against LibTorch's own matrix
// products of exactly the shapes that pass computes (the two convolutions
// over their frame windows, projections, MLP, attention scores and weighted
// values), timed back to back.
// `vs_libtorch_matmul` = matmul time / encoder time: the share of LibTorch's
// matrix-product rate the encoder reaches over its whole pass (convolutions,
// norms, softmax and GELU included); 1.0 would be a pass that is nothing but
// its matrix products. Expected at least 0.6.
//
// RealTimeFactor: one 30-second window on the same model, the unit the
// engine repeats over long audio: spectrogram, encoder, language detection
// and a greedy decode that runs the whole 224-token budget (random weights
// rarely end a window early); `rtf` = compute seconds per second of audio,
// `encoder_rtf` the encoder's part. A trained model ends most windows far
// sooner and falls back to higher temperatures rarely, so this is the cost
// of a window at its longest. (A whole transcription of random weights is
// no measure: their timestamps cut windows at arbitrary points.)
//
// PublishedCheckpoint (with --model=DIR --audio=FILE, e.g. openai/whisper-tiny
// from the model cache and a clip of test-support/reference/data/whisper-clips):
// a whole transcription of real speech by a real checkpoint; `rtf` = seconds
// per second of audio, then the windows and the temperatures each one tried.
// scripts/bench-whisper.sh runs it on every clip beside faster-whisper.
//
// All on 4 threads (--threads=N to change; LibTorch's pool and its BLAS's
// alike), float32 on the CPU.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "packages/whisper/whisper_audio.h"
#include "packages/whisper/whisper_engine.h"
#include "packages/whisper/whisper_test_audio.h"
#include "packages/whisper/whisper_test_model.h"
#include "platform/exec/clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::whisper {
namespace {

int threads = 4;

const WhisperDimensions kBase{80, 1'500, 512, 8, 6, 51'865, 448, 512, 8, 6};

struct BaseModel {
  tolvane::testing::TempDir dir{"bench-whisper"};
  std::shared_ptr<WhisperEngine> engine;
  std::shared_ptr<const WhisperModel> model;
  BaseModel() {
    test_model::TinyWhisperOptions options;
    options.dims = kBase;
    options.float16 = true;
    test_model::writeTinyWhisper(dir.path(), options);
    engine = WhisperEngine::load(dir.path());
    model = WhisperModel::load(kBase, dir.path() / "model.safetensors");
  }
};

BaseModel& base() {
  static BaseModel model;
  return model;
}

double seconds(const std::chrono::steady_clock::duration& d) { return std::chrono::duration<double>(d).count(); }

// The matrix products of one encoder pass, in the shapes the pass uses.
double libtorchMatmulSeconds(const WhisperDimensions& d) {
  const std::int64_t n = d.nAudioCtx, s = d.nAudioState, h = d.nAudioHead, dh = s / h;
  const at::Tensor x = at::randn({1, n, s}), wide = at::randn({1, n, 4 * s});
  const at::Tensor w = at::randn({s, s}), up = at::randn({4 * s, s}), down = at::randn({s, 4 * s});
  const at::Tensor q = at::randn({1, h, n, dh}), k = at::randn({1, h, dh, n}), p = at::randn({1, h, n, n});
  const at::Tensor frames1 = at::randn({2 * n, 3 * d.nMels}), conv1 = at::randn({3 * d.nMels, s});
  const at::Tensor frames2 = at::randn({n, 3 * s}), conv2 = at::randn({3 * s, s});
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(at::matmul(frames1, conv1));  // conv1 over its frame windows
  benchmark::DoNotOptimize(at::matmul(frames2, conv2));  // conv2
  for (std::int64_t layer = 0; layer < d.nAudioLayer; ++layer) {
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(at::matmul(x, w.t()));  // query, key, value, out
    benchmark::DoNotOptimize(at::matmul(q, k));                                  // scores
    benchmark::DoNotOptimize(at::matmul(p, q));                                  // weighted values
    benchmark::DoNotOptimize(at::matmul(x, up.t()));                             // mlp1
    benchmark::DoNotOptimize(at::matmul(wide, down.t()));                        // mlp2
  }
  return seconds(std::chrono::steady_clock::now() - start);
}

void EncoderMatmulShare(benchmark::State& state) {
  setComputeThreads(threads);
  c10::InferenceMode inference;
  BaseModel& m = base();
  const std::vector<float> samples = test_audio::tone(30.0, kSampleRate, 1, 220.0, 0.3f);
  const LogMel mel = logMelSpectrogram(samples, 80, 0);
  std::vector<float> window(mel.values.begin(), mel.values.begin() + kWindowFrames * 80);
  double encoderTotal = 0, matmulTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(m.model->encode(window));
    const double encoder = seconds(std::chrono::steady_clock::now() - start);
    const double matmul = libtorchMatmulSeconds(kBase);
    encoderTotal += encoder;
    matmulTotal += matmul;
    state.SetIterationTime(encoder);
  }
  state.counters["encoder_ms"] = 1e3 * encoderTotal / static_cast<double>(state.iterations());
  state.counters["libtorch_matmul_ms"] = 1e3 * matmulTotal / static_cast<double>(state.iterations());
  state.counters["vs_libtorch_matmul"] = matmulTotal / encoderTotal;
  state.counters["threads"] = threads;
}
BENCHMARK(EncoderMatmulShare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void RealTimeFactor(benchmark::State& state) {
  setComputeThreads(threads);
  BaseModel& m = base();
  const double audioSeconds = 30.0;
  const std::vector<float> samples = test_audio::tone(audioSeconds, kSampleRate, 1, 220.0, 0.3f);
  double total = 0, encoder = 0, tokens = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const LogMel full = logMelSpectrogram(samples, 80, kSpectrogramPadding);
    const std::vector<float> frames(full.values.begin(), full.values.begin() + kWindowFrames * 80);
    const auto encodeStart = std::chrono::steady_clock::now();
    const AudioFeatures features = m.model->encode(frames);
    encoder += seconds(std::chrono::steady_clock::now() - encodeStart);
    const std::string language = m.engine->decoding().detectLanguage(features);
    const WhisperDecodingResult result = m.engine->decoding().decode(features, language, {}, 0.0f, 7);
    total += seconds(std::chrono::steady_clock::now() - start);
    tokens += static_cast<double>(result.tokens.size());
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["rtf"] = total / runs / audioSeconds;
  state.counters["encoder_rtf"] = encoder / runs / audioSeconds;
  state.counters["tokens"] = tokens / runs;
  state.counters["threads"] = threads;
}
BENCHMARK(RealTimeFactor)->Unit(benchmark::kSecond)->Iterations(2);

std::string modelFolder, audioFile;

void PublishedCheckpoint(benchmark::State& state) {
  if (modelFolder.empty() || audioFile.empty()) {
    state.SkipWithError("needs --model=DIR and --audio=FILE");
    return;
  }
  setComputeThreads(threads);
  const auto engine = WhisperEngine::load(modelFolder);
  const std::vector<float> samples = loadMono16k(audioFile, {}, *exec::systemClock());
  const double audioSeconds = static_cast<double>(samples.size()) / kSampleRate;
  WhisperTranscript transcript;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    transcript = engine->transcribe(samples, 0);
    total += seconds(std::chrono::steady_clock::now() - start);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["rtf"] = total / runs / audioSeconds;
  state.counters["audio_s"] = audioSeconds;
  state.counters["windows"] = static_cast<double>(transcript.windowTemperatures.size());
  state.counters["threads"] = threads;
  std::string tried;
  for (const auto& window : transcript.windowTemperatures) {
    tried += tried.empty() ? "[" : " [";
    for (std::size_t i = 0; i < window.size(); ++i) tried += (i ? "," : "") + std::to_string(window[i]).substr(0, 3);
    tried += "]";
  }
  state.SetLabel("temperatures " + tried + " segments " + std::to_string(transcript.segments.size()));
}
BENCHMARK(PublishedCheckpoint)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace tolvane::whisper

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) tolvane::whisper::threads = std::atoi(arg.c_str() + 10);
    if (arg.rfind("--model=", 0) == 0) tolvane::whisper::modelFolder = arg.substr(8);
    if (arg.rfind("--audio=", 0) == 0) tolvane::whisper::audioFile = arg.substr(8);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
