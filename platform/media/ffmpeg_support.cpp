#include "platform/media/ffmpeg_support.h"

#include <cmath>
#include <limits>

#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tolvane::media::ffmpeg {

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void quietLog() {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
}

void Watch::start(const exec::Clock& c, exec::Duration budget, const exec::CancelToken* token) {
  clock = &c;
  cancel = token;
  lastProgress = c.monotonicNow();
  deadline = lastProgress + budget;
}

void Watch::progressed() { lastProgress = clock->monotonicNow(); }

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
int interrupted(void* opaque) { return static_cast<Watch*>(opaque)->stop() ? 1 : 0; }
}  // namespace

FormatPtr openInput(const std::filesystem::path& file, Watch& watch, const AVInputFormat* format) {
  quietLog();
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return nullptr;
  context->interrupt_callback.callback = interrupted;
  context->interrupt_callback.opaque = &watch;
  // Only plain files: no protocol but "file" may be reached from a name, and
  // no playlist inside a file may open another.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + file.string();
  const int opened = avformat_open_input(&context, url.c_str(), format, &options);
  av_dict_free(&options);
  return FormatPtr(opened < 0 ? nullptr : context);  // a failed open frees the context
}

double seconds(std::int64_t ts, AVRational base) {
  if (ts == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(ts) * av_q2d(base);
}

}  // namespace media::ffmpeg
