// One track of audio as mono 32-bit float samples, on FFmpeg: decoding any
// file FFmpeg reads (first audio track, mixed down and resampled by
// libswresample) under limits checked before the first packet is decoded, and
// encoding such samples to AAC in an MPEG-4 file. Free of FFmpeg's types:
// FFmpeg's headers stay in mono_audio.cpp. Shared by the speech and audio
// jobs of the compute service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/time_point.h"

namespace tolvane {
namespace exec {
class Clock;
class CancelToken;
}  // namespace exec

namespace media {

// The decoder's refusals; the description names the limit or the fault.
class AudioDecodeError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kAudioDecode;
  enum class Kind {
    noAudioTrack = 1,  // the file has no audio track
    unreadable = 2,    // no reader, a failed read, or a track outside the limits
    tooLong = 3,       // longer (or larger) than the caller's limit
    timedOut = 4,      // decoding outlived its deadline
  };
  // `domain`: a caller that reports the refusals under its own name.
  AudioDecodeError(Kind kind, const std::string& description, std::string domain = kDomain);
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

struct MonoAudio {
  std::vector<float> samples;
  int sampleRate = 0;
};

// The output rate chosen from the track's own rate (called once, after the
// track passed the limits).
using RateChoice = std::function<int(int sourceRate)>;

// The first audio track of `file`, mixed down to mono at the chosen rate. An
// empty but readable track gives no samples. Throws AudioDecodeError, or
// exec::CancellationError once `cancel` is cancelled (tested before every
// packet). Nothing is kept when it throws.
MonoAudio decodeMono(const std::filesystem::path& file, const AudioLimits& limits, const RateChoice& rate,
                     const exec::Clock& clock, const exec::CancelToken* cancel = nullptr);

// The encoder's failures; the description says what failed.
class AudioEncodeError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kAudioEncode;
  explicit AudioEncodeError(const std::string& description);
};

// `samples` at `sampleRate` encoded with FFmpeg's AAC encoder at
// `bitRate` bit/s into a new MPEG-4 file `output` (created 0600 before FFmpeg
// writes it; an existing file is refused). Returns the file's size. A failed
// encode may leave a partial file: removing it is the caller's.
std::int64_t encodeMonoAAC(std::span<const float> samples, int sampleRate, std::int64_t bitRate,
                           const std::filesystem::path& output);

}  // namespace media
}  // namespace tolvane
