// The header checks: everything a container or a codec header states is held
// against the limits before the first packet is handed to a decoder.
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "platform/media/ffmpeg_support.h"

extern "C" {
#include <libavutil/display.h>
}

namespace tolvane::media {

// The kind is stored twice: as the integer code of the base class and as the typed value kind()
// returns. Renumbering the enum therefore changes the code the domain error carries.
MediaError::MediaError(Kind kind, const std::string& description)
    : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind) {}

namespace ffmpeg {
namespace {

using Kind = MediaError::Kind;

// Marked noreturn so that callers can end on it; timedOut() makes the same promise and keeps it
// only because this throws.
[[noreturn]] void fail(Kind kind, const std::string& description) { throw MediaError(kind, description); }

// Whole values print without decimals, so 86400.0 reads "86400" while 0.5 reads "0.500000". The
// 1e15 bound keeps the cast within long long; infinity fails it and NaN fails the first
// comparison, so both skip the cast.
std::string number(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  return std::to_string(value);
}

// One side over its limit is enough to refuse. The limits themselves are allowed: with the
// defaults 8192 x 8192 passes and 8193 x 100 does not.
void checkSize(std::int64_t width, std::int64_t height, const MediaLimits& limits) {
  if (width > limits.maximumWidth || height > limits.maximumHeight)
    fail(Kind::outsideLimits, "The video is " + std::to_string(width) + " x " + std::to_string(height) +
                                  " pixels; at most " + std::to_string(limits.maximumWidth) + " x " +
                                  std::to_string(limits.maximumHeight) + " can be processed");
}

void checkSeconds(double seconds, const MediaLimits& limits) {
  if (std::isfinite(seconds) && seconds > limits.maximumSeconds)
    fail(Kind::outsideLimits, "The media lasts " + number(std::round(seconds)) + " seconds; at most " +
                                  number(limits.maximumSeconds) + " can be processed");
}

// A rate of 0, which FFmpeg uses for unknown, passes, so a file that states no bit rate is not
// refused for it.
void checkBitRate(std::int64_t bitRate, const MediaLimits& limits) {
  if (bitRate > limits.maximumBitRate)
    fail(Kind::outsideLimits, "The media states a bit rate of " + std::to_string(bitRate) + " bits per second; at most " +
                                  std::to_string(limits.maximumBitRate) + " can be processed");
}

// Every stream's stated size, length, rate and layout against the limits.
void checkStreams(const AVFormatContext& format, const MediaLimits& limits) {
  // The container's duration counts units of AV_TIME_BASE, a millionth of a second: 2,000,000 is 2
  // s. An unstated duration is AV_NOPTS_VALUE, a large negative number, and must not be converted.
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
    checkSeconds(static_cast<double>(format.duration) / AV_TIME_BASE, limits);
  checkBitRate(format.bit_rate, limits);
  // Goes over the whole list of streams, not just the tracks picked later, so a second video track
  // or a cover picture is held to the size limit too.
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream& stream = *format.streams[i];
    const AVCodecParameters& p = *stream.codecpar;
    // A stream counts in its own time base: 180,000 ticks of 1/90,000 s are 2 s. This catches a
    // long track that the container's own duration does not reflect.
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) checkSeconds(seconds(stream.duration, stream.time_base), limits);
    checkBitRate(p.bit_rate, limits);
    if (p.codec_type == AVMEDIA_TYPE_VIDEO) {
      checkSize(p.width, p.height, limits);
    } else if (p.codec_type == AVMEDIA_TYPE_AUDIO) {
      if (p.ch_layout.nb_channels > limits.maximumChannels)
        fail(Kind::outsideLimits, "The audio has " + std::to_string(p.ch_layout.nb_channels) + " channels; at most " +
                                      std::to_string(limits.maximumChannels) + " can be processed");
      if (p.sample_rate > limits.maximumSampleRate)
        fail(Kind::outsideLimits, "The audio's sample rate of " + std::to_string(p.sample_rate) + " Hz is over " +
                                      std::to_string(limits.maximumSampleRate) + " Hz");
    }
  }
}

// The container's duration wins, then the video track's, then the audio track's. NaN tells the
// caller that none was stated, which 0 could not do.
double statedSeconds(const AVFormatContext& format, int videoStream, int audioStream) {
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0) return static_cast<double>(format.duration) / AV_TIME_BASE;
  for (int index : {videoStream, audioStream}) {
    // An index stays negative when the file has no track of that type.
    if (index < 0) continue;
    const AVStream& stream = *format.streams[index];
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) return seconds(stream.duration, stream.time_base);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// Both cases throw the same kind and differ in wording: a stall names the stall limit, cut down to
// whole seconds, otherwise the deadline is blamed.
[[noreturn]] void timedOut(const Watch& watch, const std::string& what) {
  if (watch.stalled) fail(Kind::timedOut, what + " made no progress for " +
                                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(watch.stallLimit).count()) +
                                              " seconds");
  fail(Kind::timedOut, what + " took longer than its deadline");
}

// A stream can change its size after the header, so decoded frames are held to the same limits as
// the stated size.
void checkFrameSize(const AVFrame& frame, const MediaLimits& limits) { checkSize(frame.width, frame.height, limits); }

// FFmpeg gives the angle counter-clockwise, so it is negated and rounded to the nearest quarter
// turn: -90 becomes 90, and 90 becomes 270. Without a usable matrix the video counts as upright.
int rotationOf(const AVStream& stream) {
  std::size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // The display matrix is nine 32-bit integers, and shorter side data would be read past its end.
  if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) return 0;
  const double counterClockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  if (!std::isfinite(counterClockwise)) return 0;
  const long quarter = std::lround(-counterClockwise / 90.0);
  // In C++ the remainder of a negative number is negative, hence the added 4: a quarter of -1
  // becomes 3, or 270 degrees.
  return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

// An opened input (null when FFmpeg could not open it) checked against the
// limits and described: what both openChecked forms share.
CheckedInput checkOpened(FormatPtr opened, const MediaLimits& limits, Watch& watch);

// The cheap checks on the file's status come first, so a missing, empty or oversized file is
// refused before FFmpeg opens it.
CheckedInput openChecked(const std::filesystem::path& file, const MediaLimits& limits, Watch& watch) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) fail(Kind::unreadable, "The media file could not be opened");
  // A directory, pipe or device has no fixed size to hold against the limit, and opening a pipe
  // could block.
  if (!S_ISREG(status.st_mode)) fail(Kind::unreadable, "The media input is not a regular file");
  if (status.st_size == 0) fail(Kind::unreadable, "The media file is empty");
  if (static_cast<std::uint64_t>(status.st_size) > limits.maximumFileBytes)
    fail(Kind::outsideLimits, "The media file is larger than " + std::to_string(limits.maximumFileBytes) + " bytes");

  return checkOpened(openInput(file, watch), limits, watch);
}

CheckedInput openChecked(std::span<const std::uint8_t> bytes, const MediaLimits& limits, Watch& watch) {
  if (bytes.empty()) fail(Kind::unreadable, "The media file is empty");
  if (bytes.size() > limits.maximumFileBytes)
    fail(Kind::outsideLimits, "The media file is larger than " + std::to_string(limits.maximumFileBytes) + " bytes");
  return checkOpened(openMemoryInput(bytes, watch), limits, watch);
}

// Expects the result of an open attempt, null included. The limits are checked once on what the
// container states and once more after the stream analysis, which can fill in or change those
// values.
CheckedInput checkOpened(FormatPtr opened, const MediaLimits& limits, Watch& watch) {
  const auto stopped = [&] { timedOut(watch, "Reading the media"); };
  CheckedInput input;
  input.format = std::move(opened);
  // Comes before the null test because an open cut short by the watch also ends without an input,
  // and would otherwise be reported as an unreadable file.
  watch.check(stopped);
  if (!input.format) fail(Kind::unreadable, "The media file is not in a format that can be read");
  // What the container's header states, before any packet reaches a decoder.
  checkStreams(*input.format, limits);
  // Bounds the analysis below to about five seconds of media, given in AV_TIME_BASE units, so a
  // long file is not read far just to describe it.
  input.format->max_analyze_duration = 5 * AV_TIME_BASE;
  if (const int found = avformat_find_stream_info(input.format.get(), nullptr); found < 0) {
    // Same order as above: an analysis that was interrupted is reported as such before the error
    // code is taken for damage.
    watch.check(stopped);
    fail(Kind::unreadable, "The media file's streams could not be read: " + errorText(found));
  }
  // What the codecs' own headers added.
  checkStreams(*input.format, limits);

  AVFormatContext& format = *input.format;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVCodecParameters& p = *format.streams[i]->codecpar;
    // The first match wins, since the index is negative only until then. Cover art is stored as a
    // video stream, and skipping it keeps a song with a picture from counting as a video.
    if (p.codec_type == AVMEDIA_TYPE_VIDEO && input.videoStream < 0 &&
        (format.streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
      input.videoStream = static_cast<int>(i);
    if (p.codec_type == AVMEDIA_TYPE_AUDIO && input.audioStream < 0) input.audioStream = static_cast<int>(i);
  }
  // Needs the two indices chosen above, as the tracks' own durations stand in when the container
  // states none.
  input.info.durationSeconds = statedSeconds(format, input.videoStream, input.audioStream);
  if (input.videoStream >= 0) {
    const AVStream& stream = *format.streams[input.videoStream];
    VideoTrack video;
    video.width = stream.codecpar->width;
    video.height = stream.codecpar->height;
    video.rotationDegrees = rotationOf(stream);
    // The average rate is preferred and FFmpeg's base rate is the fallback. If neither is usable
    // the result is 0.0, and testing the denominator avoids a division by zero.
    const AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    video.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
    video.codec = avcodec_get_name(stream.codecpar->codec_id);
    input.info.video = video;
  }
  if (input.audioStream >= 0) {
    const AVStream& stream = *format.streams[input.audioStream];
    input.info.audio = AudioTrack{stream.codecpar->ch_layout.nb_channels, stream.codecpar->sample_rate,
                                  avcodec_get_name(stream.codecpar->codec_id)};
  }
  return input;
}

}  // namespace ffmpeg

// The watch starts before the file is touched, so the budget covers opening and analysis together.
// Only the description is returned; the opened input ends with this call.
MediaInfo probe(const std::filesystem::path& file, const MediaLimits& limits, const exec::Clock& clock,
                const exec::CancelToken* cancel) {
  ffmpeg::Watch watch;
  watch.start(clock, limits.budget, cancel);
  return ffmpeg::openChecked(file, limits, watch).info;
}

MediaInfo probe(std::span<const std::uint8_t> bytes, const MediaLimits& limits, const exec::Clock& clock,
                const exec::CancelToken* cancel) {
  ffmpeg::Watch watch;
  watch.start(clock, limits.budget, cancel);
  return ffmpeg::openChecked(bytes, limits, watch).info;
}

}  // namespace tolvane::media
