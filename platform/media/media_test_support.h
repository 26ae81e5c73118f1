// Media for tests, made and read by FFmpeg's own commands (ffmpeg, ffprobe),
// so what a test checks does not come from the code under test; and
// Matroska headers written byte by byte that state whatever size and length
// a test needs, with no frame behind them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::media::testing {

struct ClipSpec {
  double seconds = 2;
  int width = 160;
  int height = 120;
  int fps = 25;
  std::string video = "h264";  // "h264" or "vp9"
  std::string audio = "aac";   // "aac", "opus" or "" for none
  int audioChannels = 2;
  int keyFrameInterval = 25;   // frames
  int rotation = 0;            // clockwise degrees a player turns the picture by
  int pattern = 0;             // which test picture (different pictures, different frames)
};

// Writes `file` (its extension names the container) with the ffmpeg command.
void writeClip(const std::filesystem::path& file, const ClipSpec& spec);

struct Probed {
  std::string videoCodec;  // empty without video
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 0;  // frames decoded by ffprobe
  int rotation = 0;         // as ffprobe states it (counter-clockwise, negative for clockwise)
  std::string audioCodec;   // empty without audio
  int audioChannels = 0;
  double durationSeconds = 0;
  std::string formatName;
};
Probed ffprobe(const std::filesystem::path& file);

// The MD5 of every decoded video frame, in order (ffmpeg's framemd5).
std::vector<std::string> frameHashes(const std::filesystem::path& file);

// A Matroska file whose header states one MJPEG video track of this size and
// this length, and that holds no frame at all.
void writeMatroskaHeader(const std::filesystem::path& file, std::int64_t width, std::int64_t height, double seconds);

// Runs a command (PATH lookup), returns its standard output; throws with
// the command line when it cannot start or exits with a failure.
std::string run(const std::vector<std::string>& argv);

}  // namespace tolvane::media::testing
