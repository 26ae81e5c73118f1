/*
 * Opens media from a file or from bytes in memory, and ties each input to a Watch that can stop
 * it. A Watch has to be started first, because FFmpeg calls it back already while the input is
 * being opened. The same Watch then serves the caller's own loops through check, which turns a
 * stop into an exception. Memory inputs carry a custom I/O context that FFmpeg does not free, so
 * FormatCloser releases it along with the input.
 */
#include "platform/media/ffmpeg_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace tolvane::media::ffmpeg {

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void quietLog() {
  // A static local is initialized exactly once, even when several threads arrive together, so
  // later calls cost almost nothing.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxAllocationBytes);
    return true;
  }();
  (void)quiet;
}

void Watch::start(const exec::Clock& c, exec::Duration budget, const exec::CancelToken* token) {
  clock = &c;
  cancel = token;
  lastProgress = c.monotonicNow();
  // The deadline is fixed here and progress does not move it; progressed only restarts the stall
  // count.
  deadline = lastProgress + budget;
}

void Watch::progressed() { lastProgress = clock->monotonicNow(); }

// Sets the flag for the first reason that applies, with cancellation ahead of the deadline and the
// deadline ahead of a stall. Flags are not cleared here, so once stopped it keeps answering true.
// With a stall limit of 10 s and the last progress at 5 s, it stops at 15 s unless the deadline
// comes sooner; a limit of zero turns the stall check off.
bool Watch::stop() {
  if (cancel != nullptr && cancel->isCancelled()) {
    cancelled = true;
  } else {
    const exec::MonotonicTime now = clock->monotonicNow();
    if (now >= deadline) timedOut = true;
    else if (stallLimit.count() > 0 && now - lastProgress >= stallLimit) stalled = true;
  }
  return cancelled || timedOut || stalled;
}

void Watch::check(const std::function<void()>& onTimeout) {
  if (!stop()) return;
  if (cancelled) throw exec::CancellationError();
  onTimeout();
}

namespace {
// A nonzero answer makes FFmpeg give up the blocking operation it is in.
int interrupted(void* opaque) { return static_cast<Watch*>(opaque)->stop() ? 1 : 0; }
}  // namespace

FormatPtr openInput(const std::filesystem::path& file, Watch& watch, const AVInputFormat* format) {
  quietLog();
  // Allocated by hand so that the callback is in place during the open itself, not only
  // afterwards.
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return nullptr;
  context->interrupt_callback.callback = interrupted;
  // FFmpeg keeps this bare pointer, so the watch must stay at its address for as long as the input
  // is in use.
  context->interrupt_callback.opaque = &watch;
  // Only plain files: no protocol but "file" may be reached from a name, and
  // no playlist inside a file may open another.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // With the prefix, a file name that has a colon in it, such as "http:x", is not read as naming a
  // protocol.
  const std::string url = "file:" + file.string();
  const int opened = avformat_open_input(&context, url.c_str(), format, &options);
  av_dict_free(&options);
  return FormatPtr(opened < 0 ? nullptr : context);  // a failed open frees the context
}

namespace {

// The read position of bytes in memory, for a custom I/O context.
struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

int readMemory(void* opaque, std::uint8_t* into, int size) {
  auto& reader = *static_cast<MemoryReader*>(opaque);
  // At offset 90 of 100 bytes, a request for 64 gets 10 and the next one gets AVERROR_EOF. The end
  // has to be that code, since FFmpeg does not take 0 as end of file from a read callback.
  const std::size_t n = std::min(static_cast<std::size_t>(size), reader.bytes.size() - reader.offset);
  if (n == 0) return AVERROR_EOF;
  std::memcpy(into, reader.bytes.data() + reader.offset, n);
  reader.offset += n;
  return static_cast<int>(n);
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
  auto& reader = *static_cast<MemoryReader*>(opaque);
  const auto size = static_cast<std::int64_t>(reader.bytes.size());
  // AVSEEK_SIZE is a question about the length, and the position must not move.
  if ((whence & AVSEEK_SIZE) != 0) return size;
  std::int64_t base = 0;
  // AVSEEK_FORCE may be combined with the origin, so it is masked off before the comparison.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<std::int64_t>(reader.offset); break;
    case SEEK_END: base = size; break;
    default: return AVERROR(EINVAL);
  }
  // Compared without adding first, so a huge offset cannot overflow. From position 40 of 100
  // bytes, offsets from -40 to 60 are accepted; landing exactly on the end is allowed.
  if (offset < -base || offset > size - base) return AVERROR(EINVAL);
  reader.offset = static_cast<std::size_t>(base + offset);
  return base + offset;
}

}  // namespace

void FormatCloser::operator()(AVFormatContext* c) const {
  // Taken before the close, which frees the format context and sets c to null but leaves a custom
  // I/O context alone.
  AVIOContext* io = c != nullptr && (c->flags & AVFMT_FLAG_CUSTOM_IO) != 0 ? c->pb : nullptr;
  avformat_close_input(&c);
  if (io != nullptr) {
    delete static_cast<MemoryReader*>(io->opaque);
    // The buffer is freed through the I/O context because FFmpeg may have replaced the one it was
    // given, and avio_context_free does not free it.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
}

FormatPtr openMemoryInput(std::span<const std::uint8_t> bytes, Watch& watch) {
  quietLog();
  constexpr int kBufferBytes = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return nullptr;
  auto* reader = new MemoryReader{bytes};
  AVIOContext* io = avio_alloc_context(buffer, kBufferBytes, 0, reader, readMemory, nullptr, seekMemory);
  if (io == nullptr) {
    delete reader;
    av_free(buffer);
    return nullptr;
  }
  // For failures after the I/O context exists but before a FormatPtr owns it; from then on
  // FormatCloser does the same work.
  const auto release = [&] {
    delete reader;
    av_freep(&io->buffer);
    avio_context_free(&io);
  };
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    release();
    return nullptr;
  }
  context->pb = io;
  // FormatCloser looks for this flag to know that the I/O context and its reader are its to free.
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->interrupt_callback.callback = interrupted;
  context->interrupt_callback.opaque = &watch;
  // No protocol at all: a playlist or reference inside the bytes opens nothing.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  const int opened = avformat_open_input(&context, nullptr, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    // A failed open frees the format context but never a custom I/O context.
    release();
    return nullptr;
  }
  return FormatPtr(context);
}

double seconds(std::int64_t ts, AVRational base) {
  // NaN makes ordered comparisons false, so a missing timestamp cannot pass for time zero.
  // Otherwise 45000 in a base of 1/90000 gives 0.5 seconds.
  if (ts == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(ts) * av_q2d(base);
}

}  // namespace media::ffmpeg
