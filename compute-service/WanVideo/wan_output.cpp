/*
 * Writes decoded frames to a video file while keeping copies of selected ones, and turns such
 * copies into small JPEGs. The positions chosen by keyframeIndices suit the set VideoOutput takes
 * at construction; append compares that set with the writer's running frame count before it passes
 * the chunk on. keyframeJPEGs takes images of the type that keyframes() returns, shrinks each
 * once, then lowers the quality until the whole list fits the budget.
 */
#include "compute-service/WanVideo/wan_output.h"

#include <algorithm>
#include <cmath>

#include "packages/sabledraw/image.h"
#include "platform/media/media_file.h"
#include "platform/media/video_writer.h"

namespace tolvane::wan {
namespace {

// Area-weighted (box) reduction: each output pixel is the mean of the source
// pixels its footprint covers, partial ones by their covered fraction.
KeyframeImage downscale(const KeyframeImage& in, std::int64_t w, std::int64_t h) {
  if (w == in.width && h == in.height) return in;
  KeyframeImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 3))};
  const double sx = static_cast<double>(in.width) / static_cast<double>(w);
  const double sy = static_cast<double>(in.height) / static_cast<double>(h);
  for (std::int64_t y = 0; y < h; ++y) {
    const double y0 = static_cast<double>(y) * sy, y1 = y0 + sy;
    for (std::int64_t x = 0; x < w; ++x) {
      const double x0 = static_cast<double>(x) * sx, x1 = x0 + sx;
      double sum[3] = {0, 0, 0}, weight = 0;
      // Truncating y0 and rounding y1 up visits the partly covered rows at both ends; the min with
      // in.height stops a y1 that rounding pushed past the last row. With 5 rows reduced to 2, sy
      // is 2.5, so output row 0 takes rows 0 and 1 whole and half of row 2.
      for (auto yy = static_cast<std::int64_t>(y0); yy < std::min<std::int64_t>(in.height, static_cast<std::int64_t>(std::ceil(y1))); ++yy) {
        const double wy = std::min(y1, static_cast<double>(yy + 1)) - std::max(y0, static_cast<double>(yy));
        for (auto xx = static_cast<std::int64_t>(x0); xx < std::min<std::int64_t>(in.width, static_cast<std::int64_t>(std::ceil(x1))); ++xx) {
          const double wx = std::min(x1, static_cast<double>(xx + 1)) - std::max(x0, static_cast<double>(xx));
          const std::uint8_t* p = &in.rgb[static_cast<std::size_t>((yy * in.width + xx) * 3)];
          for (int c = 0; c < 3; ++c) sum[c] += wx * wy * p[c];
          weight += wx * wy;
        }
      }
      for (int c = 0; c < 3; ++c)
        out.rgb[static_cast<std::size_t>((y * w + x) * 3 + c)] =
            static_cast<std::uint8_t>(std::clamp(std::lround(sum[c] / weight), 0L, 255L));
    }
  }
  return out;
}

}  // namespace

std::set<std::int64_t> keyframeIndices(std::int64_t frames) {
  // A single frame would make m - 1 zero in the division below; zero or negative counts also yield
  // {0}.
  if (frames < 2) return {0};
  const std::int64_t m = std::min<std::int64_t>(frames, 6);
  std::set<std::int64_t> out;
  // For 81 frames this gives 0, 16, 32, 48, 64, 80. With six frames or fewer, m equals frames and
  // every index is taken.
  for (std::int64_t i = 0; i < m; ++i)
    out.insert(std::llround(static_cast<double>(frames - 1) * static_cast<double>(i) / static_cast<double>(m - 1)));
  return out;
}

std::optional<std::vector<std::string>> keyframeJPEGs(const std::vector<KeyframeImage>& images) {
  if (images.empty()) return std::nullopt;
  std::vector<KeyframeImage> small;
  for (const KeyframeImage& image : images) {
    if (image.width < 1 || image.height < 1) return std::nullopt;
    // 1280 × 720 gives factor 0.4 and 512 × 288. The floor of 1 below matters for thin images:
    // 2000 × 1 would otherwise round to a height of 0.
    const double factor = std::min(512.0 / static_cast<double>(std::max(image.width, image.height)), 1.0);
    const auto w = std::max<std::int64_t>(1, std::llround(factor * static_cast<double>(image.width)));
    const auto h = std::max<std::int64_t>(1, std::llround(factor * static_cast<double>(image.height)));
    small.push_back(downscale(image, w, h));
  }
  // Every quality starts again from the reduced pixels, so JPEG losses do not add up. The budget
  // covers the sum, and one image that fails to encode voids the whole list.
  for (const int quality : {80, 65, 50, 35}) {
    std::vector<std::string> jpegs;
    std::size_t total = 0;
    for (const KeyframeImage& image : small) {
      std::vector<std::uint8_t> bytes;
      try {
        bytes = sabledraw::Image(static_cast<int>(image.height), static_cast<int>(image.width), 3, image.rgb).encodeJPEG(quality);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (bytes.empty()) return std::nullopt;
      total += bytes.size();
      jpegs.emplace_back(bytes.begin(), bytes.end());
    }
    if (total <= kKeyframeBudgetBytes) return jpegs;
  }
  return std::nullopt;
}

std::int64_t videoBitRate(std::int64_t width, std::int64_t height, std::int64_t fps) {
  // 1280 × 720 at 24 gives 5,529,600; 480 × 272 at 16 gives 522,240 and is raised to the minimum.
  return std::max<std::int64_t>(1'000'000, width * height * fps / 4);
}

VideoOutput::VideoOutput(const std::filesystem::path& file, std::int64_t width, std::int64_t height, int fps,
                         std::set<std::int64_t> indices)
    : writer_(std::make_unique<media::VideoWriter>(
          file, media::VideoWriterSettings{width, height, fps, videoBitRate(width, height, fps)})),
      width_(width),
      height_(height),
      indices_(std::move(indices)) {}

// Defined here because the header only forward-declares VideoWriter, and unique_ptr needs the
// complete type to delete it.
VideoOutput::~VideoOutput() = default;

void VideoOutput::append(const FrameChunk& chunk) {
  // An empty chunk returns before the size check, so its width and height do not matter.
  if (chunk.count == 0) return;
  if (chunk.width != width_ || chunk.height != height_)
    throw media::MediaError(media::MediaError::Kind::failed, "A chunk of another size was handed to the video writer");
  const auto frameBytes = static_cast<std::size_t>(width_ * height_ * 3);
  // This must run before writer_->append, while framesWritten() still counts only earlier chunks:
  // after 1 frame, a chunk of 4 covers positions 1 to 4.
  for (std::int64_t i = 0; i < chunk.count; ++i)
    if (indices_.contains(writer_->framesWritten() + i)) {
      const auto* begin = chunk.rgb.data() + static_cast<std::size_t>(i) * frameBytes;
      keyframes_.push_back({width_, height_, std::vector<std::uint8_t>(begin, begin + frameBytes)});
    }
  writer_->append(chunk.rgb);
}

void VideoOutput::finish() { writer_->finish(); }
std::int64_t VideoOutput::framesWritten() const { return writer_->framesWritten(); }

}  // namespace tolvane::wan
