// The Whisper engine's audio front end: any file FFmpeg reads, decoded to one
// track of 16 kHz mono float samples, and the normalised log-mel spectrogram
// the encoder consumes. Free of FFmpeg and LibTorch types: the decoder lives
// in whisper_audio_decoder.cpp, the spectrogram in whisper_log_mel.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/exec/time_point.h"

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

// The decoder's refusals. The kinds are the engine's; the description says
// which limit or fault it was, for the user and the log.
class WhisperAudioError : public DomainError {
 public:
  static constexpr char kDomain[] = "MLXWhisperAudio.AudioError";
  enum class Kind {
    noAudioTrack = 1,  // the file has no audio track
    unreadable = 2,    // no reader, a failed read, or a track outside the limits
    tooLong = 3,       // longer (or larger) than the caller's limit
    timedOut = 4,      // decoding outlived its deadline
  };
  WhisperAudioError(Kind kind, const std::string& description);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// What a file may be before a byte of it is decoded. The duration, channel
// count and sample rate the container states are checked before decoding; the
// decoded length is checked again for every buffer, so a file that lies about
// its length is still stopped at the limit.
struct AudioLimits {
  double maximumSeconds = 14'400.0;
  std::uint64_t maximumFileBytes = 524'288'000;
  int maximumChannels = 6;  // 5.1 is the widest layout speech comes in
  int minimumSampleRate = 2'000;
  int maximumSampleRate = 384'000;
  // Wall time for the whole decode, measured on the caller's clock.
  exec::Duration decodeBudget = std::chrono::minutes(10);
};

// The MIME type the first bytes name ("audio/wav", "audio/aiff", "audio/flac",
// "audio/x-caf", "audio/mpeg", "video/quicktime", "audio/mp4"), or none.
std::optional<std::string> sniffedMIMEType(std::span<const std::uint8_t> head);
// Reads up to 12 bytes; a file that cannot be read has no type. Never throws.
std::optional<std::string> sniffedMIMEType(const std::filesystem::path& file) noexcept;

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
