// The log-mel spectrogram on LibTorch's real FFT (pocketfft inside LibTorch):
// the frames are a strided view of the padded samples, and at most 30,000
// frames (five minutes) are transformed at once, so the working set does not
// grow with the length of the audio.
#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "compute-service/Whisper/whisper_audio.h"

namespace tolvane::whisper {
namespace {

constexpr std::int64_t kChunkFrames = 30'000;
constexpr std::int64_t kReflect = kFFTSize / 2;

at::Tensor floatTensor(const std::vector<float>& values, at::IntArrayRef shape) {
  at::Tensor tensor = at::empty(shape, at::kFloat);
  std::memcpy(tensor.data_ptr<float>(), values.data(), values.size() * sizeof(float));
  return tensor;
}

}  // namespace

LogMel logMelSpectrogram(std::span<const float> samples, int nMels, std::int64_t padding) {
  const auto count = static_cast<std::int64_t>(samples.size()) + padding;
  if (padding < 0 || count <= kReflect + 1 || nMels < 1)
    throw std::invalid_argument("log-mel spectrogram needs more than 201 samples");
  c10::InferenceMode inference;

  // Reflect padding by 200 on both sides, written out once.
  at::Tensor padded = at::zeros({count + 2 * kReflect}, at::kFloat);
  float* p = padded.data_ptr<float>();
  const auto sample = [&](std::int64_t i) { return i < static_cast<std::int64_t>(samples.size()) ? samples[static_cast<std::size_t>(i)] : 0.0f; };
  std::copy(samples.begin(), samples.end(), p + kReflect);
  for (std::int64_t i = 0; i < kReflect; ++i) {
    p[i] = sample(kReflect - i);
    p[kReflect + count + i] = sample(count - 2 - i);
  }

  const at::Tensor window = floatTensor(hannWindow(kFFTSize), {kFFTSize});
  const at::Tensor filters = floatTensor(melFilters(nMels, kSampleRate, kFFTSize), {nMels, kFFTSize / 2 + 1}).t();
  const std::int64_t frames = count / kHopLength;

  LogMel out;
  out.frames = frames;
  out.nMels = nMels;
  out.values.resize(static_cast<std::size_t>(frames * nMels));
  float top = -std::numeric_limits<float>::infinity();
  for (std::int64_t first = 0; first < frames; first += kChunkFrames) {
    const std::int64_t k = std::min(kChunkFrames, frames - first);
    const at::Tensor framed = padded.as_strided({k, kFFTSize}, {kHopLength, 1}, first * kHopLength);
    const at::Tensor spectrum = at::fft_rfft(framed * window, c10::nullopt, -1);
    const at::Tensor power = at::abs(spectrum).square();
    const at::Tensor mel = at::log10(at::clamp_min(at::matmul(power, filters), 1e-10)).contiguous();
    top = std::max(top, mel.max().item<float>());
    std::memcpy(out.values.data() + first * nMels, mel.data_ptr<float>(), static_cast<std::size_t>(k * nMels) * sizeof(float));
  }
  // Normalised over the whole array, padding included.
  const float floor = top - 8.0f;
  for (float& v : out.values) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return out;
}

}  // namespace tolvane::whisper
