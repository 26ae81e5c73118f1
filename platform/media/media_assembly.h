// One media file written from time ranges of others, end to end on one
// timeline: the transcode of a whole file (re-encoded), the composition of
// trimmed clips (copied or re-encoded), the chunks of a split and the join of
// a concat (copied). Free of FFmpeg's types.
//
// Copied samples are never decoded: a range then starts at the key frame at
// or before its start (the only frame a player can start from) and the clips
// must share codec, size and codec header. Re-encoded ranges are cut at the
// exact frame, scaled to the first clip's size, and clips without audio
// leave silence where the others have sound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media_file.h"

namespace tolvane::media {

struct Segment {
  std::filesystem::path file;
  double startSeconds = 0;
  std::optional<double> endSeconds;  // none: to the end of the file
};

struct VideoEncoding {
  std::string codec;         // "h264", "hevc", "prores"
  std::int64_t bitRate = 0;  // average bits per second; 0 for the encoder's own choice
  double frameRateHint = 30;  // when the source states no frame rate
  // Where VA-API render nodes are looked for: H.264 and HEVC are encoded on
  // the first one that opens with its encoder, in software otherwise. Empty:
  // software only.
  std::filesystem::path hardwareDevices = "/dev/dri";
};

struct AssemblyOptions {
  std::string container;                // "mov", "mp4" or "m4a"
  std::optional<VideoEncoding> encode;  // none: samples are copied
  bool withVideo = true;                // false: the video track is left out (audio files)
  bool withAudio = true;                // false: no audio track at all
  // Re-encoded audio: AAC at 44.1 kHz and 128 kb/s with the first audio
  // track's channel count, at least 1 and at most 2.
  bool optimiseForNetwork = false;      // the index ahead of the samples
  exec::Duration stallLimit = std::chrono::seconds(120);
};

struct AssemblyResult {
  double seconds = 0;                  // the timeline's length
  std::int64_t width = 0;              // display size of the video (rotation applied), 0 without video
  std::int64_t height = 0;
  int rotationDegrees = 0;             // carried from the first clip
  std::int64_t videoFrames = 0;        // frames written
  bool hasAudio = false;
  std::string videoEncoder;            // FFmpeg's encoder that wrote the video; empty when copied
};

// The ranges of `segments` written one after another into a new file at
// `output` (created 0600 here; an existing path is refused). On any failure
// the output is removed. Each input is checked against `limits` before it is
// decoded. Throws MediaError (noVideoTrack, unreadable, outsideLimits,
// encoderUnavailable, incompatible, failed, timedOut) or
// exec::CancellationError.
AssemblyResult assemble(const std::vector<Segment>& segments, const std::filesystem::path& output,
                        const AssemblyOptions& options, const MediaLimits& limits, const exec::Clock& clock,
                        const exec::CancelToken* cancel = nullptr);

// The FFmpeg encoder name for a codec of VideoEncoding, or empty when this
// build has none.
std::string videoEncoderName(const std::string& codec);

}  // namespace tolvane::media
