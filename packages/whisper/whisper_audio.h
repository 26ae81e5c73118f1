// The Whisper engine's audio front end: any file FFmpeg reads, decoded to one
// track of 16 kHz mono float samples (the shared decoder of platform/media),
// and the normalised log-mel spectrogram the encoder consumes. Free of FFmpeg
// and LibTorch types: the spectrogram lives in whisper_log_mel.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/exec/time_point.h"
#include "platform/media/mono_audio.h"

namespace tolvane {
namespace exec {
class Clock;
class CancelToken;
}  // namespace exec

namespace whisper {

inline constexpr int kSampleRate = 16'000;
inline constexpr int kFFTSize = 400;
inline constexpr int kHopLength = 160;
// ln(6.4) / 27: the log-region step of the Slaney mel scale.
inline constexpr double kLogStep = 0.06875177742094912;

// The decoder's refusals under the engine's name: the shared decoder's
// kinds and descriptions.
class WhisperAudioError : public media::AudioDecodeError {
 public:
  static constexpr char kDomain[] = "MLXWhisperAudio.AudioError";
  WhisperAudioError(Kind kind, const std::string& description) : AudioDecodeError(kind, description, kDomain) {}
};

// The limits a file is held to before it is decoded, and the sniffing of
// its type, are the shared audio decoder's (platform/media/mono_audio.h).
using media::AudioLimits;
using media::sniffedMIMEType;

// The first audio track of `file`, resampled to 16 kHz and mixed down to
// mono. An empty but readable track gives no samples. Throws
// WhisperAudioError, or exec::CancellationError once `cancel` is cancelled
// (tested before every packet). Nothing is kept when it throws.
std::vector<float> loadMono16k(const std::filesystem::path& file, const AudioLimits& limits, const exec::Clock& clock,
                               const exec::CancelToken* cancel = nullptr);

// The periodic Hann window of length n (double precision, stored as float).
std::vector<float> hannWindow(int n);

// The Slaney mel filter bank with area normalisation, from 0 Hz to
// sampleRate / 2: row-major [nMels][nFFT / 2 + 1].
std::vector<float> melFilters(int nMels, int sampleRate, int nFFT);

// The normalised log10 mel power spectrogram of `samples` followed by
// `padding` zero samples, time first: [frames][nMels] with frames =
// (samples + padding) / 160. The padded count must exceed 201.
struct LogMel {
  std::int64_t frames = 0;
  std::int64_t nMels = 0;
  std::vector<float> values;
};
LogMel logMelSpectrogram(std::span<const float> samples, int nMels, std::int64_t padding);

}  // namespace whisper
}  // namespace tolvane
