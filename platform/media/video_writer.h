// An H.264 MP4 written from raw RGB frames as they are made (generated video):
// libx264 in 4:2:0, a fixed frame rate, frame i shown at i / fps seconds, an
// average bit rate, High profile. The file is created 0600 before a byte is
// written and never over an existing name; a writer that is not finished
// removes it. Output is bit-exact: the same frames give the same file.
// Free of FFmpeg's types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace tolvane::media {

struct VideoWriterSettings {
  std::int64_t width = 0;   // even, at least 2
  std::int64_t height = 0;
  int fps = 24;
  std::int64_t bitRate = 0;  // average bits per second; 0 for the encoder's own choice
};

class VideoWriter {
 public:
  // Throws MediaError failed when the file cannot be created or the container
  // cannot start, encoderUnavailable when this build has no H.264 encoder.
  VideoWriter(const std::filesystem::path& file, const VideoWriterSettings& settings);
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // Frames of width × height × 3 bytes each, RGB, rows top to bottom; the
  // span holds a whole number of frames. MediaError failed when the encoder
  // refuses; a writer that failed takes nothing more.
  void append(std::span<const std::uint8_t> rgbFrames);
  // Flushes the encoder and completes the file. MediaError failed.
  void finish();

  std::int64_t framesWritten() const;
  const std::filesystem::path& file() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::media
