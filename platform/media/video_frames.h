// Still frames of a video: the frame shown at a requested time (within a
// tolerance before and after it), decoded to RGB, turned upright by the
// track's rotation and scaled down to fit a box; and a frame encoded as JPEG.
// Free of FFmpeg's types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media_file.h"

namespace tolvane::media {

struct Image {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3, rows top to bottom
};

struct FrameRequest {
  double seconds = 0;
  double toleranceBefore = 0;  // a frame may start this much before `seconds`
  double toleranceAfter = 0;   // ... or this much after it
  std::int64_t maximumWidth = 0;   // the upright frame is scaled down to fit
  std::int64_t maximumHeight = 0;  // (aspect kept, never scaled up)
};

class FrameReader {
 public:
  // Opens the file and checks it as `probe` does; throws MediaError
  // (noVideoTrack for a file without video) or exec::CancellationError.
  FrameReader(const std::filesystem::path& file, const MediaLimits& limits, const exec::Clock& clock,
              const exec::CancelToken* cancel = nullptr);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  const MediaInfo& info() const;

  // The first frame whose time lies within the request's tolerance, or none
  // when the video has no frame there. Damaged data also gives none; the
  // deadline and cancellation throw.
  std::optional<Image> frameAt(const FrameRequest& request);

  // The frames in decoding order from where the reader stands, each with its
  // time from the stream's start, upright and scaled down to fit the box; none
  // at the end of the video. Damaged data ends the video; the deadline and
  // cancellation throw.
  struct TimedImage {
    double seconds = 0;
    Image image;
  };
  std::optional<TimedImage> nextFrame(std::int64_t maximumWidth, std::int64_t maximumHeight);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// JPEG bytes of `image` at `quality` (0 to 1, as image libraries take it);
// throws MediaError failed when the encoder refuses.
std::string encodeJPEG(const Image& image, double quality);

}  // namespace tolvane::media
