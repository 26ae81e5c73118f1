#include "compute-service/Audio/audio_dsp_worker.h"

#include <sys/stat.h>

#include <cmath>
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
    const double outputLufs = integratedLoudness48k(audio.samples);

    auto [response, output] =
        encoded(request.taskID, kAudioNormalizeOperation, audio.samples, audio.sampleRate, seconds, directory);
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
