// Media files read through FFmpeg's libraries, as the jobs see them: what a
// file states about itself, the limits it must keep before any of it is
// decoded, and the one error type of this library. Free of FFmpeg's types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/time_point.h"

namespace tolvane {
namespace exec {
class Clock;
class CancelToken;
}  // namespace exec

namespace media {

class MediaError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kMedia;
  enum class Kind {
    unreadable = 1,          // not a file FFmpeg reads, or a damaged one
    noVideoTrack = 2,        // a video job's file without video
    outsideLimits = 3,       // its header states a size, length or rate over the limits
    timedOut = 4,            // the work outlived its deadline, or stalled
    encoderUnavailable = 5,  // no encoder for the requested codec
    failed = 6,              // encoding or writing failed
    incompatible = 7,        // clips that cannot be joined without re-encoding
  };
  MediaError(Kind kind, const std::string& description);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// What a file may state before a byte of it is decoded. Width and height
// are checked on the container's header, again once the codec's own header
// is read, and on every decoded frame.
struct MediaLimits {
  std::uint64_t maximumFileBytes = 4'294'967'552;
  double maximumSeconds = 86'400.0;  // a day
  std::int64_t maximumWidth = 8'192;
  std::int64_t maximumHeight = 8'192;
  std::int64_t maximumBitRate = 2'000'000'000;  // bits per second, as stated
  int maximumChannels = 16;
  int maximumSampleRate = 384'000;
  // Wall time for the whole operation on the caller's clock.
  exec::Duration budget = std::chrono::hours(6);
};

struct VideoTrack {
  std::int64_t width = 0;   // coded size, before rotation
  std::int64_t height = 0;
  int rotationDegrees = 0;  // clockwise display rotation: 0, 90, 180 or 270
  double frameRate = 0;     // average, 0 when unknown
  std::string codec;        // FFmpeg's codec name ("h264", "vp9", ...)
  // The size as shown, rotation applied.
  std::int64_t displayWidth() const { return rotationDegrees % 180 == 0 ? width : height; }
  std::int64_t displayHeight() const { return rotationDegrees % 180 == 0 ? height : width; }
};

struct AudioTrack {
  int channels = 0;
  int sampleRate = 0;
  std::string codec;
};

struct MediaInfo {
  // The stated playing time in seconds; NaN when the file states none.
  double durationSeconds = 0;
  std::optional<VideoTrack> video;  // the first video track
  std::optional<AudioTrack> audio;  // the first audio track
};

// Reads the header of `file` and checks it against `limits`: file size, then
// what the container states (size, length, bit rate, channels), then what
// the codecs' headers add. Throws MediaError (unreadable, outsideLimits,
// timedOut) or exec::CancellationError. Decodes nothing it did not have to
// for the header.
MediaInfo probe(const std::filesystem::path& file, const MediaLimits& limits, const exec::Clock& clock,
                const exec::CancelToken* cancel = nullptr);
// The same for a file's bytes in memory.
MediaInfo probe(std::span<const std::uint8_t> bytes, const MediaLimits& limits, const exec::Clock& clock,
                const exec::CancelToken* cancel = nullptr);

}  // namespace media
}  // namespace tolvane
