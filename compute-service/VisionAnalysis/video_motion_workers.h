// The video motion analyses of the compute service on OpenCV, reading the
// video through FFmpeg (platform/media):
//
// - optical flow: frames sampled at an interval, the dense flow between each
//   two consecutive frames by OpenCV's DIS optical flow (a two-channel float
//   field per pixel, in pixels of the sampled frame, from the earlier frame
//   to the later one), reduced to a grid of mean vectors and the mean and
//   largest motion;
// - trajectories: every frame of a video from a stationary camera, moving
//   objects found as the contours of OpenCV's background subtraction,
//   followed from frame to frame, and each path fitted by a parabola in time
//   (the confidence says how well the centres lie on it).
//
// Stateless; each call reads its private video file and returns one inline
// JSON document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/Execution/video_analysis_contract.h"
#include "platform/json/strict_json.h"
#include "platform/media/video_frames.h"

namespace tolvane {
namespace exec {
class CancelToken;
class Clock;
}  // namespace exec

namespace vision {

// A value rounded to `decimals` places, halves away from zero; a value that
// is not finite becomes 0.
double roundedTo(double value, int decimals);

struct SystemVisionOpticalFlowWorker {
  static constexpr std::int64_t kMaximumSampleIndex = 120;
  static constexpr std::size_t kMaxResultBytes = 20'971'520;
  static constexpr char kEngine[] = "opencv-dis:xpc_v1";

  struct Result {
    std::string inlineResultJSON;
    double durationSeconds = 0;
    double videoSeconds = 0;
    std::int64_t framesAnalyzed = 0;
  };

  // Raises XPCVisionOpticalFlowContractError invalidInput (no usable
  // duration, no video, no frame) or malformedResponse (frames but no pair
  // summarised, a document over 20 MiB); exec::CancellationError.
  static Result execute(const XPCVisionOpticalFlowRequest& request, const std::filesystem::path& input,
                        const exec::Clock& clock, const exec::CancelToken* cancel = nullptr);

  // The dense flow from `from` to `to` (same size): two floats per pixel,
  // horizontal then vertical, rows top to bottom; none when the sizes differ.
  static std::optional<std::vector<float>> flow(const media::Image& from, const media::Image& to);
  // The summary of one flow field of width x height: none when no vector is finite.
  static std::optional<json::Json> summary(const std::vector<float>& field, std::int64_t width, std::int64_t height,
                                           double fromTime, double toTime, std::int64_t grid);
};

struct SystemVisionTrajectoryWorker {
  static constexpr std::int64_t kMaxFrames = 900;
  static constexpr std::size_t kMaxPoints = 50;
  static constexpr std::size_t kMaxResultBytes = 20'971'520;
  static constexpr std::int64_t kMaximumSide = 640;
  static constexpr char kEngine[] = "opencv-contours:xpc_v1";
  static constexpr char kNote[] = "trajectory detection assumes a stationary camera";

  struct Result {
    std::string inlineResultJSON;
    double durationSeconds = 0;
    double videoSeconds = 0;
    std::int64_t framesAnalyzed = 0;
  };

  // Raises XPCVisionTrajectoryContractError invalidInput (no usable
  // duration, no video track, unreadable) or malformedResponse (no frame
  // analysed, a document over 20 MiB); exec::CancellationError.
  static Result execute(const XPCVisionTrajectoryRequest& request, const std::filesystem::path& input,
                        const exec::Clock& clock, const exec::CancelToken* cancel = nullptr);

  // At most `cap` evenly spaced elements, first and last kept: indices
  // (c - 1) * i / (cap - 1) in integer division.
  template <class T>
  static std::vector<T> sampled(const std::vector<T>& items, std::size_t cap) {
    const std::size_t c = items.size();
    if (cap <= 1 || cap >= c) return items;
    std::vector<T> out;
    out.reserve(cap);
    for (std::size_t i = 0; i < cap; ++i) out.push_back(items[(c - 1) * i / (cap - 1)]);
    return out;
  }
};

}  // namespace vision
}  // namespace tolvane
