// The signal routines. The spectral gate runs on FFTW's single-precision
// real transforms (one 1,024-point plan pair per call); the loudness filter,
// gating and peak interpolation are plain loops over contiguous arrays,
// because each is one pass of a handful of multiply-adds per sample that the
// compiler vectorises, where a library call would only add copies.
#include "compute-service/Audio/audio_dsp.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>

namespace tolvane::audio {
namespace {

constexpr double kMaxLoadRate = 48'000.0;
constexpr std::size_t kFrame = 1'024;
constexpr std::size_t kHop = 256;
constexpr std::size_t kBins = kFrame / 2 + 1;  // DC .. Nyquist
constexpr std::size_t kJudgedFrames = 5;        // the frames a bin's gate decision averages over

[[noreturn]] void fail(const std::string& message) { throw AudioDSPError(message); }

// FFTW's planner is not thread-safe; executing a made plan is.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}

// One forward and one inverse 1,024-point plan on buffers of their own.
class FrameTransform {
 public:
  FrameTransform() {
    time_ = fftwf_alloc_real(kFrame);
    spectrum_ = fftwf_alloc_complex(kBins);
    if (time_ == nullptr || spectrum_ == nullptr) {
      release();
      fail("vDSP FFT setup failed");
    }
    std::lock_guard lock(plannerMutex());
    forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(kFrame), time_, spectrum_, FFTW_ESTIMATE);
    inverse_ = fftwf_plan_dft_c2r_1d(static_cast<int>(kFrame), spectrum_, time_, FFTW_ESTIMATE);
    if (forward_ == nullptr || inverse_ == nullptr) {
      releasePlans();
      release();
      fail("vDSP FFT setup failed");
    }
  }
  ~FrameTransform() {
    {
      std::lock_guard lock(plannerMutex());
      releasePlans();
    }
    release();
  }
  FrameTransform(const FrameTransform&) = delete;
  FrameTransform& operator=(const FrameTransform&) = delete;

  float* time() { return time_; }
  fftwf_complex* spectrum() { return spectrum_; }
  void forward() { fftwf_execute(forward_); }
  // The inverse of forward() returns 1,024 times the input.
  void inverse() { fftwf_execute(inverse_); }

 private:
  void releasePlans() {
    if (forward_) fftwf_destroy_plan(forward_);
    if (inverse_) fftwf_destroy_plan(inverse_);
    forward_ = inverse_ = nullptr;
  }
  void release() {
    if (time_) fftwf_free(time_);
    if (spectrum_) fftwf_free(spectrum_);
    time_ = nullptr;
    spectrum_ = nullptr;
  }

  float* time_ = nullptr;
  fftwf_complex* spectrum_ = nullptr;
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

// The periodic Hann window, w[i] = 0.5 (1 - cos(2 pi i / N)).
std::vector<float> periodicHann() {
  std::vector<float> window(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i)
    window[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFrame)));
  return window;
}

float magnitude(const fftwf_complex& bin) { return std::sqrt(bin[0] * bin[0] + bin[1] * bin[1]); }

}  // namespace

AudioDSPError::AudioDSPError(const std::string& message) : DomainError(kDomain, 0, message) {}

LoadedAudio loadMonoPCM(const std::filesystem::path& file, std::optional<double> targetSampleRate,
                        const media::AudioLimits& limits, const exec::Clock& clock, const exec::CancelToken* cancel) {
  const auto rate = [&](int source) {
    if (targetSampleRate) return static_cast<int>(std::lround(*targetSampleRate));
    return static_cast<int>(std::min<double>(source, kMaxLoadRate));
  };
  return loadMonoPCM(file, media::RateChoice(rate), limits, clock, cancel);
}

LoadedAudio loadMonoPCM(const std::filesystem::path& file, const media::RateChoice& rate,
                        const media::AudioLimits& limits, const exec::Clock& clock, const exec::CancelToken* cancel) {
  media::MonoAudio audio;
  try {
    audio = media::decodeMono(file, limits, rate, clock, cancel);
  } catch (const media::AudioDecodeError& e) {
    using Kind = media::AudioDecodeError::Kind;
    if (e.kind() == Kind::tooLong || e.kind() == Kind::timedOut) throw;
    fail("Could not open audio file: " + std::string(e.description()));
  }
  if (audio.samples.empty() || audio.sampleRate <= 0) fail("Audio file is empty or has an invalid sample rate");
  return {std::move(audio.samples), static_cast<double>(audio.sampleRate)};
}

std::int64_t encodeMonoAAC(std::span<const float> samples, double sampleRate, const std::filesystem::path& output) {
  if (!std::isfinite(sampleRate) || sampleRate < 1 || sampleRate > 384'000)
    fail("Could not build PCM format for AAC encode");
  const std::int64_t bitRate = sampleRate >= 32'000 ? 64'000 : 32'000;
  try {
    return media::encodeMonoAAC(samples, static_cast<int>(std::lround(sampleRate)), bitRate, output);
  } catch (const media::AudioEncodeError& e) {
    fail(std::string(e.description()));
  }
}

double integratedLoudness48k(std::span<const float> samples) {
  constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
  if (samples.empty()) return kMinusInfinity;
  const std::size_t n = samples.size();

  // K-weighting: a high shelf, then a high pass; state in double precision,
  // each stage's output kept as float.
  std::vector<float> stage(n);
  {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = samples[i];
      const double y = 1.53512485958697 * x - 2.69169618940638 * x1 + 1.19839281085285 * x2 + 1.69065929318241 * y1 -
                       0.73248077421585 * y2;
      x2 = x1, x1 = x, y2 = y1, y1 = y;
      stage[i] = static_cast<float>(y);
    }
  }
  {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = stage[i];
      const double y = x - 2.0 * x1 + x2 + 1.99004745483398 * y1 - 0.99007225036621 * y2;
      x2 = x1, x1 = x, y2 = y1, y1 = y;
      stage[i] = static_cast<float>(y);
    }
  }

  constexpr std::size_t kBlock = 19'200;  // 400 ms
  constexpr std::size_t kBlockHop = 4'800;  // 100 ms
  const auto meanSquare = [&](std::size_t start, std::size_t length) {
    double sum = 0;
    for (std::size_t i = start; i < start + length; ++i) sum += static_cast<double>(stage[i]) * stage[i];
    return sum / static_cast<double>(length);
  };
  std::vector<double> powers;
  if (n < kBlock) {
    powers.push_back(meanSquare(0, n));
  } else {
    for (std::size_t start = 0; start + kBlock <= n; start += kBlockHop) powers.push_back(meanSquare(start, kBlock));
  }
  const auto loudness = [](double power) { return 10.0 * std::log10(std::max(power, 1e-12)) - 0.691; };
  const auto mean = [](const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  };

  std::vector<double> absolute;
  for (double power : powers)
    if (loudness(power) > -70.0) absolute.push_back(power);
  if (absolute.empty()) return kMinusInfinity;
  const double threshold = loudness(mean(absolute)) - 10.0;
  std::vector<double> relative;
  for (double power : absolute)
    if (loudness(power) > threshold) relative.push_back(power);
  return loudness(mean(relative.empty() ? absolute : relative));
}

float interSamplePeak(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float peak = 0.0f;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  constexpr std::size_t kTaps = 16;
  if (samples.size() < kTaps) return peak;
  for (const double offset : {0.25, 0.5, 0.75}) {
    float kernel[kTaps];
    for (std::size_t p = 0; p < kTaps; ++p) {
      const double t = static_cast<double>(static_cast<int>(p) - 7) - offset;
      const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double window = std::max(0.0, 0.5 * (1.0 + std::cos(std::numbers::pi * t / 8.0)));
      kernel[p] = static_cast<float>(window * sinc);
    }
    // Blocks of outputs, tap by tap: the inner loop runs across outputs and
    // vectorises, and each output still sums its taps in order.
    const std::size_t outputs = samples.size() - kTaps + 1;
    constexpr std::size_t kBlock = 4'096;
    float block[kBlock];
    for (std::size_t start = 0; start < outputs; start += kBlock) {
      const std::size_t count = std::min(kBlock, outputs - start);
      const float* x = samples.data() + start;
      for (std::size_t i = 0; i < count; ++i) block[i] = x[i] * kernel[0];
      for (std::size_t p = 1; p < kTaps; ++p) {
        const float h = kernel[p];
        for (std::size_t i = 0; i < count; ++i) block[i] += x[i + p] * h;
      }
      for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(block[i]));
    }
  }
  return peak;
}

std::size_t denoiseFrameCount(std::size_t n) { return n <= kFrame ? 1 : (n - (kFrame - kHop + 1)) / kHop + 1; }

std::size_t quietFrameCount(std::size_t frames) { return frames < 10 ? 1 : frames / 10; }

DenoisedAudio spectralGateDenoise(std::span<const float> samples, double strength,
                                  const std::function<void(double)>& progress) {
  if (samples.empty()) fail("Audio contains no samples");
  const std::size_t n = samples.size();
  const std::size_t frames = denoiseFrameCount(n);
  const std::size_t padded = (frames - 1) * kHop + kFrame;
  std::vector<float> signal(padded, 0.0f);
  std::copy(samples.begin(), samples.end(), signal.begin());
  const std::vector<float> window = periodicHann();
  FrameTransform fft;

  const auto transform = [&](std::size_t frame) {
    const float* from = signal.data() + frame * kHop;
    float* to = fft.time();
    for (std::size_t i = 0; i < kFrame; ++i) to[i] = from[i] * window[i];
    fft.forward();
  };

  // Pass 1: each frame's spectral energy (only its order matters).
  std::vector<double> energy(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    transform(f);
    const fftwf_complex* bins = fft.spectrum();
    double sum = 0;
    for (std::size_t k = 0; k < kBins; ++k) sum += static_cast<double>(bins[k][0]) * bins[k][0] + bins[k][1] * bins[k][1];
    energy[f] = sum;
  }

  // The noise profile: the mean magnitude spectrum of the quietest frames
  // (a stable order, so equal energies keep the earlier frame), and beside
  // it their mean power spectrum, which the reported floor is read from.
  std::vector<std::size_t> order(frames);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return energy[a] < energy[b]; });
  const std::size_t quiet = quietFrameCount(frames);
  std::vector<float> profile(kBins, 0.0f);
  std::vector<double> power(kBins, 0.0);
  for (std::size_t q = 0; q < quiet; ++q) {
    transform(order[q]);
    const fftwf_complex* bins = fft.spectrum();
    for (std::size_t k = 0; k < kBins; ++k) {
      profile[k] += magnitude(bins[k]);
      power[k] += static_cast<double>(bins[k][0]) * bins[k][0] + static_cast<double>(bins[k][1]) * bins[k][1];
    }
  }
  for (float& value : profile) value /= static_cast<float>(quiet);

  // Pass 2: gate, inverse transform, synthesis window, overlap-add. A bin is
  // judged by its magnitude averaged over the neighbouring frames and bins:
  // one frame's bin of noise scatters about the profile's mean (white noise
  // passes 1.5 times it in a sixth of its bins, which carry half its
  // energy), so judged alone the gate let half of the very noise it had
  // measured through. The frames ahead are transformed first and kept.
  const float attenuation = static_cast<float>(std::pow(10.0, -12.0 * strength / 20.0));
  const float tau = static_cast<float>(1.5 * strength);
  constexpr std::size_t kReach = kJudgedFrames / 2;
  std::vector<std::vector<std::complex<float>>> ring(kJudgedFrames, std::vector<std::complex<float>>(kBins));
  std::vector<std::vector<float>> ringMagnitude(kJudgedFrames, std::vector<float>(kBins));
  const auto load = [&](std::size_t frame) {
    transform(frame);
    const fftwf_complex* bins = fft.spectrum();
    auto& slot = ring[frame % kJudgedFrames];
    auto& slotMagnitude = ringMagnitude[frame % kJudgedFrames];
    for (std::size_t k = 0; k < kBins; ++k) {
      slot[k] = {bins[k][0], bins[k][1]};
      slotMagnitude[k] = magnitude(bins[k]);
    }
  };
  for (std::size_t f = 0; f < std::min(kReach, frames); ++f) load(f);
  std::vector<float> judged(kBins);
  std::vector<float> accumulated(padded, 0.0f);
  std::vector<float> normalisation(padded, 0.0f);
  const float scale = 1.0f / static_cast<float>(kFrame);
  const std::size_t progressStep = std::max<std::size_t>(1, frames / 20);
  for (std::size_t f = 0; f < frames; ++f) {
    if (f + kReach < frames) load(f + kReach);
    const std::size_t first = f >= kReach ? f - kReach : 0, last = std::min(frames - 1, f + kReach);
    for (std::size_t k = 0; k < kBins; ++k) {
      const std::size_t low = k > 0 ? k - 1 : 0, high = std::min(kBins - 1, k + 1);
      float sum = 0.0f;
      for (std::size_t g = first; g <= last; ++g)
        for (std::size_t j = low; j <= high; ++j) sum += ringMagnitude[g % kJudgedFrames][j];
      judged[k] = sum / static_cast<float>((last - first + 1) * (high - low + 1));
    }
    const auto& spectrum = ring[f % kJudgedFrames];
    fftwf_complex* bins = fft.spectrum();
    for (std::size_t k = 0; k < kBins; ++k) {
      const float gain = judged[k] < profile[k] * tau ? attenuation : 1.0f;
      bins[k][0] = spectrum[k].real() * gain;
      bins[k][1] = spectrum[k].imag() * gain;
    }
    fft.inverse();
    const float* back = fft.time();
    float* sum = accumulated.data() + f * kHop;
    float* norm = normalisation.data() + f * kHop;
    for (std::size_t i = 0; i < kFrame; ++i) {
      sum[i] += back[i] * scale * window[i];
      norm[i] += window[i] * window[i];
    }
    if (progress && (f + 1) % progressStep == 0) progress(static_cast<double>(f + 1) / static_cast<double>(frames));
  }

  DenoisedAudio result;
  result.samples.resize(n);
  float peak = 0.0f;
  // Near the two ends fewer frames overlap and the window sum falls towards
  // zero; dividing a gated frame by it there would blow the first and last
  // samples up by hundreds of times, and the peak guard would then turn the
  // whole output down. The sum is held at 0.25 or more (full overlap gives
  // 1.5), which keeps every sample within its frame's own level.
  constexpr float kNormalisationFloor = 0.25f;
  for (std::size_t m = 0; m < n; ++m) {
    const float value =
        normalisation[m] > 1e-6f ? accumulated[m] / std::max(normalisation[m], kNormalisationFloor) : 0.0f;
    result.samples[m] = value;
    peak = std::max(peak, std::fabs(value));
  }
  if (peak > 0.999f) {
    const float guard = 0.999f / peak;
    for (float& value : result.samples) value *= guard;
  }
  // The floor as the quiet frames' level in dBFS: their power spectrum
  // summed over both halves of the transform (Parseval) over the window's
  // energy. (The mean bin magnitude scaled by 2^-9 read white noise about
  // 23 dB low, and coloured noise lower still.)
  double total = power[0] + power[kBins - 1];
  for (std::size_t k = 1; k + 1 < kBins; ++k) total += 2.0 * power[k];
  double windowEnergy = 0;
  for (const float w : window) windowEnergy += static_cast<double>(w) * w;
  const double meanSquare = total / static_cast<double>(quiet) / (static_cast<double>(kFrame) * windowEnergy);
  result.noiseFloorDb = 10.0 * std::log10(std::max(meanSquare, 1e-20));
  if (progress) progress(1.0);
  return result;
}

}  // namespace tolvane::audio
