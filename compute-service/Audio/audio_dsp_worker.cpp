#include "compute-service/Audio/audio_dsp_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "compute-service/Audio/audio_dsp.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/posix/uuid.h"

namespace tolvane::audio {
namespace {

namespace fs = std::filesystem;
using Error = XPCAudioDSPContractError;

constexpr std::int64_t kMaxOutputBytes = XPCAudioDSPResponse::kMaxOutputBytes;

void checkCancelled(const exec::CancelToken* cancel) {
  if (cancel != nullptr && cancel->isCancelled()) throw exec::CancellationError();
}

// The call's own directory, 0700, in an existing scratch root.
fs::path privateDirectory(const fs::path& scratchRoot, const char* operation) {
  const fs::path directory = scratchRoot / (std::string("tv-xpc-audio-") + operation + "-" + Uuid::random().uppercase());
  if (::mkdir(directory.c_str(), 0700) != 0) throw fs::filesystem_error("private audio directory", directory,
                                                                        std::error_code(errno, std::generic_category()));
  return directory;
}

double boundedDuration(std::size_t count, double rate) {
  if (!std::isfinite(rate) || rate <= 0) contracts::raise(Error::invalidInput);
  const double seconds = static_cast<double>(count) / rate;
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > SystemAudioDSPWorker::kMaxAudioSeconds)
    contracts::raise(Error::inputTooLarge);
  return seconds;
}

void checkOutput(const fs::path& output, std::int64_t bytes) {
  if (bytes < 1 || bytes > kMaxOutputBytes) contracts::raise(Error::outputTooLarge);
  const auto onDisk = static_cast<std::int64_t>(fs::file_size(output));
  if (onDisk != bytes) contracts::raise(Error::outputTooLarge);
}

double secondsSince(const exec::Clock& clock, exec::MonotonicTime start) {
  return std::chrono::duration<double>(clock.monotonicNow() - start).count();
}

// `samples` encoded into "result.m4a" in `directory` and checked, with the
// response's fields both operations fill.
std::pair<XPCAudioDSPResponse, fs::path> encoded(const std::string& taskID, std::string_view operation,
                                                 std::span<const float> samples, double sampleRate, double seconds,
                                                 const fs::path& directory) {
  const fs::path output = directory / "result.m4a";
  const std::int64_t bytes = encodeMonoAAC(samples, sampleRate, output);
  checkOutput(output, bytes);
  XPCAudioDSPResponse response;
  response.taskID = taskID;
  response.operation = std::string(operation);
  response.outputBytes = bytes;
  response.audioSeconds = seconds;
  return {std::move(response), output};
}

// AAC's quantisation and its ringing at onsets lift the decoded peaks above
// the samples' own (measured at 64 kbit/s: 0.2 dB on a steady tone, 0.8 dB
// where it starts), so a ceiling met before encoding is broken in the file.
// The encoded file is therefore decoded and measured in stretches; each
// stretch over the ceiling is lowered by its excess and a little more
// (below), the gain moving linearly between stretch centres, and the samples
// are encoded again. On a square or sawtooth wave the ramps themselves make
// new overshoot and the stretches stop converging (a 440 Hz square under
// -3 dBTP stayed 0.3 dB over): once the worst excess no longer halves, or
// after three stretch passes, the whole signal is lowered by its worst
// excess and a margin, which the codec follows since its overshoot scales
// with the signal. Every encoding is measured, the last one included. The
// gain step before stays as it was: the ceiling over the unscaled input's
// true peak. True when anything was lowered.
constexpr std::size_t kCeilingStretch = 2'048;
constexpr int kCeilingStretchPasses = 3;
constexpr int kCeilingPasses = 6;  // encodings after the first, of both kinds
// A stretch over the ceiling aims 0.1 dB under it, one still over after
// that 0.2 dB, then 0.4: each new encoding lifts it again, by an amount that
// varies. The whole-signal passes aim 0.2 dB under, then 0.4 and 0.8.
constexpr double kCeilingFirstAimDb = 0.1;
constexpr double kCeilingWholeAimDb = 0.2;

struct StretchPeaks {
  std::vector<double> peaks;  // per stretch of the samples
  double worst = 0;
};

StretchPeaks stretchPeaks(std::span<const float> decoded, std::size_t sampleCount) {
  const std::size_t stretches = (sampleCount + kCeilingStretch - 1) / kCeilingStretch;
  StretchPeaks out{std::vector<double>(stretches, 0.0)};
  for (std::size_t b = 0; b < stretches; ++b) {
    const std::size_t from = b * kCeilingStretch;
    if (from >= decoded.size()) break;
    // The interpolation reads 16 samples on, so the stretches overlap by
    // them; the last one runs to the decoder's end, past the input's.
    const std::size_t count =
        b + 1 == stretches ? decoded.size() - from : std::min(kCeilingStretch + 16, decoded.size() - from);
    out.peaks[b] = interSamplePeak(decoded.subspan(from, count));
    out.worst = std::max(out.worst, out.peaks[b]);
  }
  return out;
}

void lowerStretches(std::vector<float>& samples, const StretchPeaks& measured, double ceiling, double aim) {
  const std::size_t stretches = measured.peaks.size();
  std::vector<float> gain(stretches, 1.0f);
  for (std::size_t b = 0; b < stretches; ++b)
    if (measured.peaks[b] > ceiling) gain[b] = static_cast<float>(aim / measured.peaks[b]);
  // A stretch's gain is no more than its neighbours' so that the ramps
  // between centres never lift a lowered stretch.
  std::vector<float> spread(gain);
  for (std::size_t b = 0; b < stretches; ++b) {
    if (b > 0) spread[b] = std::min(spread[b], gain[b - 1]);
    if (b + 1 < stretches) spread[b] = std::min(spread[b], gain[b + 1]);
  }
  const double half = kCeilingStretch / 2.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double position = (static_cast<double>(i) - half) / kCeilingStretch;
    const auto left =
        static_cast<std::size_t>(std::clamp(std::floor(position), 0.0, static_cast<double>(stretches - 1)));
    const std::size_t right = std::min(left + 1, stretches - 1);
    const double t = std::clamp(position - static_cast<double>(left), 0.0, 1.0);
    samples[i] *= static_cast<float>(spread[left] + (spread[right] - spread[left]) * t);
  }
}

bool keepCeilingAfterEncoding(std::vector<float>& samples, double sampleRate, double ceiling, const fs::path& output,
                              const std::function<std::int64_t()>& encode, const exec::Clock& clock,
                              const exec::CancelToken* cancel) {
  bool lowered = false;
  double previousExcessDb = std::numeric_limits<double>::infinity();
  int stretchPasses = 0, wholePasses = 0;
  for (int pass = 0;; ++pass) {
    checkCancelled(cancel);
    const LoadedAudio decoded =
        loadMonoPCM(output, std::optional<double>(sampleRate), SystemAudioDSPWorker::limits(), clock, cancel);
    const StretchPeaks measured = stretchPeaks(decoded.samples, samples.size());
    if (measured.worst <= ceiling || pass == kCeilingPasses) return lowered;
    lowered = true;
    const double excessDb = 20.0 * std::log10(measured.worst / ceiling);
    if (wholePasses == 0 && stretchPasses < kCeilingStretchPasses && excessDb < previousExcessDb / 2) {
      lowerStretches(samples, measured, ceiling,
                     ceiling * std::pow(10.0, -kCeilingFirstAimDb * std::ldexp(1.0, stretchPasses) / 20.0));
      ++stretchPasses;
    } else {
      const auto gain = static_cast<float>(
          ceiling * std::pow(10.0, -kCeilingWholeAimDb * std::ldexp(1.0, wholePasses) / 20.0) / measured.worst);
      for (float& sample : samples) sample *= gain;
      ++wholePasses;
    }
    previousExcessDb = excessDb;
    checkCancelled(cancel);
    const std::int64_t bytes = encode();
    checkOutput(output, bytes);
  }
}

// Runs `body` in the call's directory; on failure the directory goes and the
// error is mapped: the routines' failures are executionFailed, audio longer
// than the limit (refused from its header or after decoding) inputTooLarge.
template <class Body>
AudioDSPResult inPrivateDirectory(const fs::path& scratchRoot, const char* operation, const exec::CancelToken* cancel,
                                  const Body& body) {
  const fs::path directory = privateDirectory(scratchRoot, operation);
  try {
    checkCancelled(cancel);
    return body(directory);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    try {
      throw;
    } catch (const AudioDSPError&) {
      contracts::raise(Error::executionFailed);
    } catch (const media::AudioDecodeError& e) {
      if (e.kind() == media::AudioDecodeError::Kind::tooLong) contracts::raise(Error::inputTooLarge);
      contracts::raise(Error::executionFailed);
    }
  }
}

}  // namespace

media::AudioLimits SystemAudioDSPWorker::limits() {
  media::AudioLimits limits;
  limits.maximumSeconds = kMaxAudioSeconds;
  limits.maximumFileBytes = static_cast<std::uint64_t>(kMaxOutputBytes);
  limits.maximumChannels = 8;
  return limits;
}

int SystemAudioDSPWorker::denoiseRate(int sourceRate) {
  static constexpr int kAACRates[] = {7'350, 8'000, 11'025, 12'000, 16'000, 22'050, 24'000, 32'000, 44'100, 48'000};
  const int capped = std::min(sourceRate, 48'000);
  for (int rate : kAACRates)
    if (rate >= capped) return rate;
  return 48'000;
}

AudioDSPResult SystemAudioDSPWorker::normalize(const XPCAudioNormalizeRequest& request, const fs::path& input,
                                               const fs::path& scratchRoot, const exec::Clock& clock,
                                               const exec::CancelToken* cancel) {
  const exec::MonotonicTime start = clock.monotonicNow();
  return inPrivateDirectory(scratchRoot, "normalize", cancel, [&](const fs::path& directory) {
    LoadedAudio audio = loadMonoPCM(input, std::optional<double>(kNormalizeRate), limits(), clock, cancel);
    if (audio.samples.empty()) contracts::raise(Error::invalidInput);
    const double seconds = boundedDuration(audio.samples.size(), audio.sampleRate);
    const double inputLufs = integratedLoudness48k(audio.samples);
    if (!std::isfinite(inputLufs)) contracts::raise(Error::invalidInput);

    double gain = std::pow(10.0, (request.targetLufs - inputLufs) / 20.0);
    const double ceiling = std::pow(10.0, request.truePeakDb / 20.0);
    const double peak = interSamplePeak(audio.samples);
    bool limited = false;
    if (peak > 0 && ceiling < gain * peak) {
      gain = ceiling / peak;
      limited = true;
    }
    const double gainDb = 20.0 * std::log10(gain);
    const auto linear = static_cast<float>(gain);
    for (float& sample : audio.samples) sample *= linear;
    checkCancelled(cancel);

    auto [response, output] =
        encoded(request.taskID, kAudioNormalizeOperation, audio.samples, audio.sampleRate, seconds, directory);
    if (keepCeilingAfterEncoding(
            audio.samples, audio.sampleRate, ceiling, output,
            [&] {
              fs::remove(output);  // the encoder makes its file anew
              return response.outputBytes = encodeMonoAAC(audio.samples, audio.sampleRate, output);
            },
            clock,
            cancel))
      limited = true;
    const double outputLufs = integratedLoudness48k(audio.samples);
    response.durationSeconds = secondsSince(clock, start);
    response.inputLufs = inputLufs;
    response.outputLufs = std::isfinite(outputLufs) ? outputLufs : inputLufs + gainDb;
    response.gainAppliedDb = gainDb;
    response.peakLimited = limited;
    response.targetLufs = request.targetLufs;
    response.validate();
    return AudioDSPResult{std::move(response), output, directory};
  });
}

AudioDSPResult SystemAudioDSPWorker::denoise(const XPCAudioDenoiseRequest& request, const fs::path& input,
                                             const fs::path& scratchRoot, const exec::Clock& clock,
                                             const exec::CancelToken* cancel) {
  const exec::MonotonicTime start = clock.monotonicNow();
  return inPrivateDirectory(scratchRoot, "denoise", cancel, [&](const fs::path& directory) {
    const LoadedAudio audio = loadMonoPCM(input, media::RateChoice(denoiseRate), limits(), clock, cancel);
    if (audio.samples.empty()) contracts::raise(Error::invalidInput);
    const double seconds = boundedDuration(audio.samples.size(), audio.sampleRate);
    const DenoisedAudio denoised = spectralGateDenoise(audio.samples, request.strength);
    checkCancelled(cancel);

    auto [response, output] =
        encoded(request.taskID, kAudioDenoiseOperation, denoised.samples, audio.sampleRate, seconds, directory);
    response.durationSeconds = secondsSince(clock, start);
    response.noiseFloorDb = std::isfinite(denoised.noiseFloorDb) ? denoised.noiseFloorDb : -120.0;
    response.strength = request.strength;
    response.validate();
    return AudioDSPResult{std::move(response), output, directory};
  });
}

}  // namespace tolvane::audio
