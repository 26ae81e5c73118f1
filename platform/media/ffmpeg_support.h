// What every unit on FFmpeg's libraries shares: owners for FFmpeg's objects,
// its error text, the watch that FFmpeg's interrupt callback consults (a
// deadline on the caller's clock, a cancel token and a stall limit), and the
// one way an input file is opened (plain files only, never a protocol named
// inside a file). Included only by .cpp units: it brings FFmpeg's headers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/exec/time_point.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace tolvane {
namespace exec {
class Clock;
class CancelToken;
}  // namespace exec

namespace media::ffmpeg {

// Closes an input; one read from memory (openMemoryInput) also frees its I/O context.
struct FormatCloser {
  void operator()(AVFormatContext* c) const;
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerCloser {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerCloser>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;

std::string errorText(int code);

// The most FFmpeg may allocate at once: above the largest frame the limits
// let through (8192 x 8192 at four bytes a pixel, with room for padding),
// so a header whose sizes lie (a WAV of a kilobyte whose metadata chunk
// claims a gigabyte) fails to open instead of taking the machine's memory.
inline constexpr std::size_t kMaxAllocationBytes = std::size_t{320} << 20;

// FFmpeg's own log would write customer file details to stderr; silenced,
// and FFmpeg's allocations bounded by kMaxAllocationBytes, once per process
// before the first use.
void quietLog();

// What FFmpeg's interrupt callback sees. `stop()` is called from inside
// FFmpeg's reads and writes; `check()` by our loops, which throw the
// caller's error for the reason.
struct Watch {
  const exec::Clock* clock = nullptr;
  exec::MonotonicTime deadline{};
  const exec::CancelToken* cancel = nullptr;
  // When set, a stretch longer than this without `progressed()` stops the work.
  exec::Duration stallLimit{};
  exec::MonotonicTime lastProgress{};
  bool timedOut = false;
  bool stalled = false;
  bool cancelled = false;

  void start(const exec::Clock& c, exec::Duration budget, const exec::CancelToken* token);
  void progressed();
  bool stop();
  // Throws exec::CancellationError when cancelled, else `onTimeout()` (which
  // must throw) when the deadline passed or the work stalled.
  void check(const std::function<void()>& onTimeout);
};

// Opens `file` for reading as media: "file:" only, with the watch as the
// interrupt callback. Returns null when FFmpeg cannot open it.
FormatPtr openInput(const std::filesystem::path& file, Watch& watch, const AVInputFormat* format = nullptr);
// The same for bytes in memory, which must outlive the input: no protocol at
// all may be reached from inside them.
FormatPtr openMemoryInput(std::span<const std::uint8_t> bytes, Watch& watch);

// Seconds of `ts` in `base`, or NaN for no timestamp.
double seconds(std::int64_t ts, AVRational base);

}  // namespace media::ffmpeg
}  // namespace tolvane

#include "platform/media/media_file.h"

namespace tolvane::media::ffmpeg {

// `file` opened, checked against `limits` before and after its stream
// information is read, with the first video and audio streams found (-1
// when absent) and described. Throws MediaError or exec::CancellationError.
struct CheckedInput {
  FormatPtr format;
  int videoStream = -1;
  int audioStream = -1;
  MediaInfo info;
};
CheckedInput openChecked(const std::filesystem::path& file, const MediaLimits& limits, Watch& watch);
// The same for bytes in memory (see openMemoryInput).
CheckedInput openChecked(std::span<const std::uint8_t> bytes, const MediaLimits& limits, Watch& watch);

// The throw for a watch that stopped: timedOut with a sentence naming `what`.
[[noreturn]] void timedOut(const Watch& watch, const std::string& what);

// A frame's size against the limits (a stream may change size mid-way).
void checkFrameSize(const AVFrame& frame, const MediaLimits& limits);

// The clockwise display rotation a stream's display matrix states.
int rotationOf(const AVStream& stream);

}  // namespace tolvane::media::ffmpeg
