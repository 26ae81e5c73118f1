// The audio jobs' signal routines on mono 32-bit float samples: loading any
// audio file into samples at a chosen rate, AAC encoding, integrated loudness
// (BS.1770 gating with 48 kHz K-weighting), the inter-sample peak by 4x
// oversampling, and a spectral-gate denoiser on FFTW's real transforms. Each
// call allocates its own buffers and keeps nothing: any number may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/media/mono_audio.h"

namespace tolvane {
namespace exec {
class Clock;
class CancelToken;
}  // namespace exec

namespace audio {

// The routines' failures; the description is the carried message.
class AudioDSPError : public DomainError {
 public:
  static constexpr char kDomain[] = "AudioDSPError";
  explicit AudioDSPError(const std::string& message);
};

struct LoadedAudio {
  std::vector<float> samples;
  double sampleRate = 0;
};

// Loads the first audio track mixed down to mono at `targetSampleRate`, or,
// without one, at the source's rate capped at 48,000 Hz. Files outside
// `limits` are refused from their header with media::AudioDecodeError (its
// tooLong and timedOut kinds pass through; every other refusal becomes
// AudioDSPError "Could not open audio file: ...", and an empty track
// "Audio file is empty or has an invalid sample rate").
LoadedAudio loadMonoPCM(const std::filesystem::path& file, std::optional<double> targetSampleRate,
                        const media::AudioLimits& limits, const exec::Clock& clock,
                        const exec::CancelToken* cancel = nullptr);
// The same with the rate chosen from the source's.
LoadedAudio loadMonoPCM(const std::filesystem::path& file, const media::RateChoice& rate,
                        const media::AudioLimits& limits, const exec::Clock& clock,
                        const exec::CancelToken* cancel = nullptr);

// Encodes to AAC (64,000 bit/s at 32 kHz and above, else 32,000) into the new
// file `output` (0600); returns its size. AudioDSPError on failure.
std::int64_t encodeMonoAAC(std::span<const float> samples, double sampleRate, const std::filesystem::path& output);

// Integrated loudness in LUFS of samples at 48 kHz; minus infinity when
// nothing is measurable (empty, or every block under the -70 LUFS gate).
double integratedLoudness48k(std::span<const float> samples);

// The true peak as a linear magnitude (1.0 = full scale): the sample peak
// raised by a 16-tap windowed-sinc interpolation at the quarter offsets.
float interSamplePeak(std::span<const float> samples);

struct DenoisedAudio {
  std::vector<float> samples;
  double noiseFloorDb = 0;  // the quietest tenth of the frames' level, dBFS (-200 for silence)
};

// The frame count of the denoiser for `n` samples (1,024-sample frames, hop 256).
std::size_t denoiseFrameCount(std::size_t n);
// How many of the quietest frames form the noise profile.
std::size_t quietFrameCount(std::size_t frames);

// Spectral gate: bins whose magnitude, averaged over the five frames and
// three bins about them, is below 1.5 x strength times the noise profile (the
// mean spectrum of the quietest tenth of the frames) are lowered by
// 12 x strength dB. Output has the input's length and never exceeds 0.999 in magnitude.
// `progress` receives the fraction of frames done (may be empty).
// AudioDSPError "Audio contains no samples" for an empty input.
DenoisedAudio spectralGateDenoise(std::span<const float> samples, double strength,
                                  const std::function<void(double)>& progress = nullptr);

}  // namespace audio
}  // namespace tolvane
