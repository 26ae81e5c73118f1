// The edges of the video pipeline's output: the MP4 file the decoded chunks
// are streamed into (H.264 on FFmpeg), with copies of chosen frames kept as
// keyframes, and those keyframes encoded as small JPEGs under a byte budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compute-service/WanVideo/wan_video.h"

namespace tolvane::media {
class VideoWriter;
}

namespace tolvane::wan {

struct KeyframeImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// At most six frame indices, evenly spread, always the first and the last.
std::set<std::int64_t> keyframeIndices(std::int64_t frames);

inline constexpr std::size_t kKeyframeBudgetBytes = 147'456;
// Each image scaled so its longer side is at most 512 (never enlarged) and
// encoded at quality 0.8, else 0.65, 0.5, 0.35: the first at which all fit
// kKeyframeBudgetBytes together. None when the list is empty or nothing fits.
std::optional<std::vector<std::string>> keyframeJPEGs(const std::vector<KeyframeImage>& images);

// Average bits per second: max(1,000,000, width · height · fps / 4).
std::int64_t videoBitRate(std::int64_t width, std::int64_t height, std::int64_t fps);

class VideoOutput {
 public:
  // Creates the file 0600 (never over an existing one); MediaError on failure.
  VideoOutput(const std::filesystem::path& file, std::int64_t width, std::int64_t height, int fps,
              std::set<std::int64_t> keyframeIndices);
  ~VideoOutput();
  // Frames of the writer's size, in order; keyframes captured at their global
  // positions whatever the chunks.
  void append(const FrameChunk& chunk);
  void finish();
  std::int64_t framesWritten() const;
  const std::vector<KeyframeImage>& keyframes() const { return keyframes_; }

 private:
  std::unique_ptr<media::VideoWriter> writer_;
  std::int64_t width_, height_;
  std::set<std::int64_t> indices_;
  std::vector<KeyframeImage> keyframes_;
};

}  // namespace tolvane::wan
