// The log-mel spectrogram on LibTorch's real FFT (pocketfft inside LibTorch):
// the frames are a strided view of the padded samples, and at most 30,000
// frames (five minutes) are transformed at once, so the working set does not
// grow with the length of the audio.
#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "packages/whisper/whisper_audio.h"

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

  // The padded signal, index by index: 200 samples reflected on each side of
  // the samples and their zero padding. Only one chunk's stretch of it is
  // ever written out, so four hours of audio are not copied whole.
  const auto n = static_cast<std::int64_t>(samples.size());
  const auto unpadded = [&](std::int64_t i) { return i < n ? samples[static_cast<std::size_t>(i)] : 0.0f; };
  const auto padded = [&](std::int64_t j) {
    const std::int64_t i = j - kReflect;
    if (i < 0) return unpadded(-i);
    if (i >= count) return unpadded(2 * (count - 1) - i);
    return unpadded(i);
  };

  const at::Tensor window = floatTensor(hannWindow(kFFTSize), {kFFTSize});
  const at::Tensor filters = floatTensor(melFilters(nMels, kSampleRate, kFFTSize), {nMels, kFFTSize / 2 + 1}).t();
  const std::int64_t frames = count / kHopLength;

  LogMel out;
  out.frames = frames;
  out.nMels = nMels;
  out.values.resize(static_cast<std::size_t>(frames * nMels));
  // Past the samples, a frame whose 400 inputs are all padding is the same
  // silent frame every time: computed once, then copied.
  const std::int64_t silentFrom = (n + kReflect + kHopLength - 1) / kHopLength;
  const std::int64_t computed = padding >= kFFTSize ? std::min(frames, silentFrom + 1) : frames;
  float top = -std::numeric_limits<float>::infinity();
  for (std::int64_t first = 0; first < computed; first += kChunkFrames) {
    const std::int64_t k = std::min(kChunkFrames, computed - first);
    const std::int64_t begin = first * kHopLength, length = (k - 1) * kHopLength + kFFTSize;
    at::Tensor stretch = at::empty({length}, at::kFloat);
    float* p = stretch.data_ptr<float>();
    for (std::int64_t j = 0; j < length; ++j) p[j] = padded(begin + j);
    const at::Tensor framed = stretch.as_strided({k, kFFTSize}, {kHopLength, 1});
    const at::Tensor spectrum = at::fft_rfft(framed * window, c10::nullopt, -1);
    const at::Tensor power = at::abs(spectrum).square();
    const at::Tensor mel = at::log10(at::clamp_min(at::matmul(power, filters), 1e-10)).contiguous();
    top = std::max(top, mel.max().item<float>());
    std::memcpy(out.values.data() + first * nMels, mel.data_ptr<float>(), static_cast<std::size_t>(k * nMels) * sizeof(float));
  }
  for (std::int64_t f = computed; f < frames; ++f)
    std::copy_n(out.values.begin() + (computed - 1) * nMels, nMels, out.values.begin() + f * nMels);
  // Normalised over the whole array, padding included.
  const float floor = top - 8.0f;
  for (float& v : out.values) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return out;
}

}  // namespace tolvane::whisper
