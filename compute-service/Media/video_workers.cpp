/*
 * Turns video files into transcoded movies, joined clips, thumbnails or sampled frames by driving
 * the media library. The three workers translate media failures into their own contract errors and
 * time themselves on the caller's clock; the frame sampler lets the failures it does not skip
 * through unchanged. Movies are written into the private scratch directory and handed to the
 * caller by path, while thumbnails come back inline as JSON and frames go to a callback.
 * Composition has two stages: execute unpacks a bundle into a new directory, and executePrepared
 * takes that directory over. Size limits shared by these jobs come from jobLimits.
 */
#include "compute-service/Media/video_workers.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "app/Execution/xpc_bounded_file_bundle.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/media/media_assembly.h"
#include "platform/posix/uuid.h"

namespace tolvane::video {
namespace {

namespace fs = std::filesystem;
using media::MediaError;

// The first three are 2 GiB, 4 GiB and 20 MiB. The output cap bounds finished movies and is also
// what the compose job passes when unpacking its bundle.
constexpr std::uint64_t kMaximumInputBytes = 2'147'483'648;
constexpr std::int64_t kMaximumOutputBytes = 4'294'967'296;
constexpr std::size_t kMaximumThumbnailJSONBytes = 20'971'520;
// Half an hour, tested against each source clip's full length, even when the request uses only a
// short piece of it.
constexpr double kMaximumClipSeconds = 1'800;

double secondsSince(const exec::Clock& clock, exec::MonotonicTime start) {
  return std::chrono::duration<double>(clock.monotonicNow() - start).count();
}

// Handles a file, a directory tree or a path that does not exist. Failures are dropped because
// callers are often already on their way out with an exception that must survive.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void checkCancelled(const exec::CancelToken* cancel) {
  if (cancel != nullptr && cancel->isCancelled()) throw exec::CancellationError();
}

// A regular file's size, or -1.
std::int64_t sizeOf(const fs::path& file) {
  // lstat does not follow links, so a symbolic link counts as not regular and gives -1. Callers
  // reject anything up to 0, which covers missing and empty outputs in one comparison.
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

// The output's own playing time, else `fallback`, else 0.
double playingTime(const fs::path& output, double fallback, const exec::Clock& clock) {
  // The movie is already complete here and only its reported length is open, so a media error
  // while probing leads to the fallback instead of failing the job.
  try {
    const double seconds = media::probe(output, jobLimits(), clock).durationSeconds;
    if (std::isfinite(seconds) && seconds > 0) return seconds;
  } catch (const MediaError&) {
  }
  return std::isfinite(fallback) && fallback > 0 ? fallback : 0.0;
}

// A media failure as the kind's contract case.
template <class Error>
[[noreturn]] void raiseFor(const MediaError& error, Error invalid, Error failed, Error noEncoder) {
  // Kinds not listed, such as timedOut, fall to `failed`. The last three parameters share one
  // type, so swapped arguments would still compile; a kind of job without a case for a missing
  // encoder passes its `failed` value twice, as composition does.
  switch (error.kind()) {
    case MediaError::Kind::unreadable:
    case MediaError::Kind::noVideoTrack:
    case MediaError::Kind::outsideLimits: contracts::raise(invalid);
    case MediaError::Kind::encoderUnavailable: contracts::raise(noEncoder);
    default: contracts::raise(failed);
  }
}

}  // namespace

// Allows 256 bytes more than the 2 GiB input cap and leaves the other limits at the library's
// defaults. The compose job tightens its own copy with a maximum length.
media::MediaLimits jobLimits() {
  media::MediaLimits limits;
  limits.maximumFileBytes = kMaximumInputBytes + 256;
  return limits;
}

// ---- transcode -------------------------------------------------------------------

SystemVTTranscodeWorker::Result SystemVTTranscodeWorker::execute(const XPCVTTranscodeRequest& request,
                                                                 const fs::path& input, const exec::Clock& clock,
                                                                 const exec::CancelToken* cancel) {
  using Error = XPCVTTranscodeContractError;
  // Checked before any path is made or file opened. An unknown codec name gets the same error as
  // an encoder that is not available.
  if (request.codec != "h264" && request.codec != "hevc" && request.codec != "prores")
    contracts::raise(Error::unavailableHardware);
  const exec::MonotonicTime started = clock.monotonicNow();
  const fs::path output =
      ComputeServicePrivateScratch::directory() / (std::string(kOutputPrefix) + Uuid::random().uppercase() + ".mov");
  // The requested rate is scaled by 1000, so 2,000 kb/s is passed on as 2,000,000.
  media::AssemblyOptions options;
  options.container = "mov";
  // ProRes has no average bit rate; the others aim at the requested one.
  options.encode = media::VideoEncoding{request.codec, request.codec == "prores" ? 0 : request.bitrateKbps * 1000, 30};
  double inputSeconds = std::numeric_limits<double>::quiet_NaN();
  media::AssemblyResult written;
  try {
    // Probing first refuses an unreadable input before any encoding starts, and gives the length
    // used if the output cannot be probed later.
    inputSeconds = media::probe(input, jobLimits(), clock, cancel).durationSeconds;
    written = media::assemble({{input}}, output, options, jobLimits(), clock, cancel);
  } catch (const MediaError& error) {
    raiseFor(error, Error::invalidInput, Error::executionFailed, Error::unavailableHardware);
  }
  const std::int64_t bytes = sizeOf(output);
  // A missing or empty output raises the same case as one over 4 GiB. Whatever was written is
  // removed first, since the caller never learns its path.
  if (bytes <= 0 || bytes > kMaximumOutputBytes) {
    removeQuietly(output);
    contracts::raise(Error::outputTooLarge);
  }
  Result result;
  result.outputURL = output;
  result.outputBytes = bytes;
  // Three steps: the length probed from the output, else the input's, else the one the assembler
  // reported when the input's is not finite.
  result.outputSeconds = playingTime(output, std::isfinite(inputSeconds) ? inputSeconds : written.seconds, clock);
  result.durationSeconds = secondsSince(clock, started);
  return result;
}

// ---- composition -----------------------------------------------------------------

SystemAVComposeWorker::Result SystemAVComposeWorker::execute(const XPCAVComposeRequest& request,
                                                             const fs::path& inputBundle, const exec::Clock& clock,
                                                             const exec::CancelToken* cancel) {
  using Error = XPCAVComposeContractError;
  const fs::path directory = ComputeServicePrivateScratch::directory() / ("tv-xpc-av-compose-" + Uuid::random().uppercase());
  fs::create_directory(directory);
  // Set before unpacking, so the clips are written into a directory that only its owner can enter,
  // whatever the umask left.
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
  std::vector<fs::path> clips;
  try {
    // executePrepared has not taken over yet, so both handlers below must remove the directory
    // themselves.
    clips = XPCBoundedFileBundle::unpack(inputBundle, directory, "mov", kMaxComposeClips, kMaximumOutputBytes, "av-compose");
  } catch (const XPCBoundedFileBundleError& error) {
    removeQuietly(directory);
    contracts::raise(error.kind() == XPCBoundedFileBundleError::Kind::tooLarge ? Error::inputTooLarge : Error::invalidInput);
  } catch (...) {
    removeQuietly(directory);
    throw;
  }
  // From here the directory is executePrepared's to clean up. Its clock starts there too, so the
  // reported duration leaves out the unpacking.
  return executePrepared(request, clips, directory, clock, cancel);
}

SystemAVComposeWorker::Result SystemAVComposeWorker::executePrepared(const XPCAVComposeRequest& request,
                                                                     const std::vector<fs::path>& inputs,
                                                                     const fs::path& workingDirectory,
                                                                     const exec::Clock& clock,
                                                                     const exec::CancelToken* cancel) {
  using Error = XPCAVComposeContractError;
  const exec::MonotonicTime started = clock.monotonicNow();
  // The clips are consumed whether the job succeeds or fails. The working directory goes only on
  // failure; on success it passes to the caller as cleanupURL.
  const auto removeClips = [&] {
    for (const fs::path& clip : inputs) removeQuietly(clip);
  };
  try {
    // Files and request entries are paired by index below, so unequal counts would read past the
    // end of one list or ignore part of the other.
    if (inputs.size() != request.clips.size()) contracts::raise(Error::malformedResponse);
    media::MediaLimits limits = jobLimits();
    limits.maximumSeconds = kMaximumClipSeconds;
    std::vector<media::Segment> segments;
    // Sums the selected lengths, not the full clips; used as the playing time if the finished
    // output cannot be probed.
    double cursor = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      checkCancelled(cancel);
      const XPCAVComposeRequest::Clip& clip = request.clips[i];
      media::MediaInfo info;
      try {
        info = media::probe(inputs[i], limits, clock, cancel);
      } catch (const MediaError&) {
        contracts::raise(Error::invalidInput);
      }
      const double duration = info.durationSeconds;
      if (!info.video || !std::isfinite(duration) || duration <= 0 || duration > kMaximumClipSeconds)
        contracts::raise(Error::invalidInput);
      // A missing end means the end of the clip, and an end beyond it is cut back. A 10 s clip
      // with start 4 and end 15 gives 4 to 10, adding 6 s to the cursor.
      const double end = std::min(duration, clip.endSeconds.value_or(duration));
      // Written as negated comparisons so that a NaN start is refused as well. A start equal to
      // the clip's length or to the end would leave an empty piece and is refused too.
      if (!(clip.startSeconds < duration) || !(clip.startSeconds < end)) contracts::raise(Error::invalidInput);
      segments.push_back({inputs[i], clip.startSeconds, end});
      cursor += end - clip.startSeconds;
    }
    // Passthrough leaves `encode` unset and keeps the QuickTime container. Every other preset name
    // gives the same H.264 settings in an MP4; the name itself is only echoed in the result.
    const bool passthrough = request.preset == "passthrough";
    const fs::path output = workingDirectory / (passthrough ? "compose.mov" : "compose.mp4");
    media::AssemblyOptions options;
    options.container = passthrough ? "mov" : "mp4";
    if (!passthrough) options.encode = media::VideoEncoding{"h264", 0, 30};
    options.withAudio = !request.mute;
    options.optimiseForNetwork = true;
    media::AssemblyResult written;
    try {
      written = media::assemble(segments, output, options, limits, clock, cancel);
    } catch (const MediaError& error) {
      raiseFor(error, Error::invalidInput, Error::executionFailed, Error::executionFailed);
    }
    const std::int64_t bytes = sizeOf(output);
    // Raised inside the outer try, so the handler at the end removes the output together with its
    // directory.
    if (bytes <= 0 || bytes > kMaximumOutputBytes) contracts::raise(Error::outputTooLarge);
    Result result;
    result.taskID = request.taskID;
    result.clipCount = static_cast<std::int64_t>(request.clips.size());
    result.preset = request.preset;
    result.outputURL = output;
    result.cleanupURL = workingDirectory;
    result.outputBytes = bytes;
    result.outputSeconds = playingTime(output, cursor, clock);
    result.width = written.width;
    result.height = written.height;
    // Frees the clips' disk space now instead of when the caller removes the directory. The
    // duration is read afterwards and includes this step.
    removeClips();
    result.durationSeconds = secondsSince(clock, started);
    return result;
  } catch (...) {
    // The clips are removed one by one because a direct caller may keep them outside the working
    // directory, where removing that directory would miss them.
    removeClips();
    removeQuietly(workingDirectory);
    throw;
  }
}

// ---- thumbnails ------------------------------------------------------------------

SystemAVThumbnailWorker::Result SystemAVThumbnailWorker::execute(const XPCAVThumbnailRequest& request,
                                                                 const fs::path& input, const exec::Clock& clock,
                                                                 const exec::CancelToken* cancel) {
  using Error = XPCAVThumbnailContractError;
  const exec::MonotonicTime started = clock.monotonicNow();
  try {
    // One reader serves all the thumbnails, so the file is opened once.
    media::FrameReader reader(input, jobLimits(), clock, cancel);
    const double duration = reader.info().durationSeconds;
    if (!std::isfinite(duration) || duration <= 0) contracts::raise(Error::invalidInput);
    // With a count of 0 the loop is skipped, along with its division by `count`, and the list
    // stays empty.
    const std::int64_t count = request.thumbnailCount;
    json::Json thumbnails = json::Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
      checkCancelled(cancel);
      // The middle of the i-th of `count` equal stretches.
      const double t = duration * (static_cast<double>(i) + 0.5) / static_cast<double>(count);
      // For 8 seconds and four thumbnails the times are 1, 3, 5 and 7 s. A single missing frame
      // fails the whole job, so a result holds as many images as were requested.
      const auto frame = reader.frameAt({t, 0.0, 0.5, kMaximumSide, kMaximumSide});
      if (!frame) contracts::raise(Error::invalidInput);
      std::string jpeg;
      try {
        // Caught on the spot, because the outer handler would report an encoding failure as a bad
        // input.
        jpeg = media::encodeJPEG(*frame, kJpegQuality);
      } catch (const MediaError&) {
        contracts::raise(Error::malformedResponse);
      }
      thumbnails.push_back(
          {{"t_seconds", t}, {"width", frame->width}, {"height", frame->height}, {"image_b64", json::base64Encode(jpeg)}});
    }
    const json::Json document = {{"object", "av.thumbnail.result"},
                                 {"engine", "avfoundation:xpc_v1"},
                                 {"thumbnails", thumbnails},
                                 {"usage", {{"images", count}}}};
    Result result;
    result.inlineResultJSON = json::dump(document);
    // Measured on the finished text, where base64 has made each JPEG about a third larger.
    if (result.inlineResultJSON.size() > kMaximumThumbnailJSONBytes) contracts::raise(Error::malformedResponse);
    result.thumbnailCount = count;
    result.durationSeconds = secondsSince(clock, started);
    return result;
  } catch (const MediaError&) {
    contracts::raise(Error::invalidInput);
  }
}

// ---- frame sampling --------------------------------------------------------------

double VisionVideoFrameSampler::duration(const fs::path& file, const exec::Clock& clock) {
  return media::probe(file, jobLimits(), clock).durationSeconds;
}

// Times start at 0 and stay below the duration: 1 s at an interval of 0.4 gives 0, 0.4 and 0.8.
// With a maximum index of 1 only the first two remain, and a negative one gives none.
std::vector<double> VisionVideoFrameSampler::sampleTimes(double duration, double interval, std::int64_t maximumSampleIndex) {
  std::vector<double> times;
  // The negated test also catches a NaN interval. The index cap is what bounds the list when the
  // interval is tiny.
  if (!(interval > 0) || !std::isfinite(duration)) return times;
  double t = 0;
  while (static_cast<std::int64_t>(times.size()) <= maximumSampleIndex) {
    times.push_back(t);
    t += interval;
    // Tested after the push, so a duration of 0 still gives the sample at time 0.
    if (!(t < duration)) break;
  }
  return times;
}

void VisionVideoFrameSampler::forEachFrame(const fs::path& file, double duration, double interval,
                                           std::int64_t maximumSampleIndex,
                                           const std::function<void(double, const media::Image&)>& body,
                                           const exec::Clock& clock, const exec::CancelToken* cancel) {
  media::FrameReader reader(file, jobLimits(), clock, cancel);
  for (const double t : sampleTimes(duration, interval, maximumSampleIndex)) {
    checkCancelled(cancel);
    std::optional<media::Image> frame;
    try {
      frame = reader.frameAt({t, interval * 0.5, interval * 0.5, kMaximumSide, kMaximumSide});
    } catch (const MediaError& error) {
      // Only a timeout ends the walk. Other media errors leave `frame` empty, so that time is
      // passed over and the callback may see gaps.
      if (error.kind() == MediaError::Kind::timedOut) throw;
    }
    // The callback gets the time that was asked for. It runs outside the try, so its own
    // exceptions reach the caller and stop the walk.
    if (frame) body(t, *frame);
  }
}

}  // namespace tolvane::video
