// Fuzzes the media probe that every audio and video input passes before
// FFmpeg decodes a frame of it, over the file's bytes in memory: any input
// either is described within the limits or fails with MediaError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/exec/clock.h"
#include "platform/media/ffmpeg_support.h"
#include "platform/media/media_file.h"

using namespace tolvane;

// The product bounds FFmpeg's allocations by kMaxAllocationBytes (320 MB);
// under AddressSanitizer, whose quarantine keeps freed memory, allocations
// that large would pass the fuzzer's 512 MB limit, so it holds FFmpeg to a
// fifth of it: a header that asks for more fails to open, as in the product.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  media::ffmpeg::quietLog();
  av_max_alloc(std::size_t{64} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<exec::Clock> clock = exec::systemClock();
  media::MediaLimits limits;
  // Well inside libFuzzer's own time limit, so a slow header is the probe's
  // time-out, not a finding.
  limits.budget = std::chrono::seconds(2);
  try {
    const media::MediaInfo info = media::probe(std::span<const std::uint8_t>(data, size), limits, *clock);
    if (info.video && (info.video->width > limits.maximumWidth || info.video->height > limits.maximumHeight)) {
      std::abort();
    }
  } catch (const media::MediaError&) {
  }
  return 0;
}
