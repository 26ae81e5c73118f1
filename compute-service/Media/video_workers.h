// The compute service's video workers on FFmpeg (platform/media): transcode,
// clip composition, thumbnails, and the frame sampler the video analysis
// workers look through. Stateless; each call owns its files until it hands
// the result to its handler. Every input is checked against the limits below
// from its header before a frame of it is decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/Execution/video_composition_contract.h"
#include "app/Execution/video_thumbnail_contract.h"
#include "app/Execution/video_transcode_contract.h"
#include "platform/media/video_frames.h"

namespace tolvane {
namespace exec {
class Clock;
class CancelToken;
}  // namespace exec

namespace video {

// What a job's video may state: 8192 pixels a side, a day long, 2 GiB (plus
// a bundle header), a stated bit rate of 2 Gbit/s. A clip of a composition
// may last 30 minutes.
media::MediaLimits jobLimits();

struct SystemVTTranscodeWorker {
  static constexpr char kOutputPrefix[] = "tv-xpc-vt-output-";
  struct Result {
    std::filesystem::path outputURL;  // 0600, in the service's private scratch directory
    std::int64_t outputBytes = 0;
    double outputSeconds = 0;
    double durationSeconds = 0;
  };
  // Raises XPCVTTranscodeContractError: unavailableHardware (codec or no
  // encoder), invalidInput (no video, unreadable, over the limits),
  // outputTooLarge, executionFailed (encoding failed, or no frame written for
  // 120 s). exec::CancellationError when cancelled. No output remains on failure.
  static Result execute(const XPCVTTranscodeRequest& request, const std::filesystem::path& input,
                        const exec::Clock& clock, const exec::CancelToken* cancel = nullptr);
};

struct SystemAVComposeWorker {
  // The method's response (the request's task id, clip count and preset,
  // the movie's figures) and where the movie is.
  struct Result : XPCAVComposeResponse {
    std::filesystem::path outputURL;   // "compose.mov" or "compose.mp4" in cleanupURL
    std::filesystem::path cleanupURL;  // the working directory; the caller removes it
  };
  // Unpacks the bounded file bundle of clips into a new 0700 working
  // directory in the private scratch directory, then executePrepared.
  static Result execute(const XPCAVComposeRequest& request, const std::filesystem::path& inputBundle,
                        const exec::Clock& clock, const exec::CancelToken* cancel = nullptr);
  // Raises XPCAVComposeContractError: malformedResponse (file count differs
  // from the clip count), invalidInput (no video, clip over 1,800 s or not
  // readable, range outside the clip), outputTooLarge, executionFailed.
  // The clip files are removed either way; on failure the working directory too.
  static Result executePrepared(const XPCAVComposeRequest& request, const std::vector<std::filesystem::path>& inputs,
                                const std::filesystem::path& workingDirectory, const exec::Clock& clock,
                                const exec::CancelToken* cancel = nullptr);
};

struct SystemAVThumbnailWorker {
  static constexpr std::int64_t kMaximumSide = 640;
  static constexpr double kJpegQuality = 0.8;
  struct Result {
    std::string inlineResultJSON;
    double durationSeconds = 0;
    std::int64_t thumbnailCount = 0;
  };
  // Raises XPCAVThumbnailContractError invalidInput (no usable duration, no
  // video, over the limits, no frame at a time) or malformedResponse.
  static Result execute(const XPCAVThumbnailRequest& request, const std::filesystem::path& input,
                        const exec::Clock& clock, const exec::CancelToken* cancel = nullptr);
};

// Still frames at a fixed interval, for the video analysis workers.
struct VisionVideoFrameSampler {
  static constexpr std::int64_t kMaximumSide = 480;
  // The stated duration in seconds (NaN when none); throws media::MediaError.
  static double duration(const std::filesystem::path& file, const exec::Clock& clock);
  // 0, interval, 2 x interval, ... (by repeated addition) while before the
  // end, at most maximumSampleIndex + 1 of them.
  static std::vector<double> sampleTimes(double duration, double interval, std::int64_t maximumSampleIndex);
  // `body(time, image)` for every sample time a frame exists for, in order;
  // a time without a frame is skipped. Cancellation ends the loop.
  static void forEachFrame(const std::filesystem::path& file, double duration, double interval,
                           std::int64_t maximumSampleIndex, const std::function<void(double, const media::Image&)>& body,
                           const exec::Clock& clock, const exec::CancelToken* cancel = nullptr);
};

}  // namespace video
}  // namespace tolvane
